// The plug-in index: numbers proxies, reuses freed numbers lowest first, owns what it holds.
#include "IndexLookup.h"

#include <gtest/gtest.h>

namespace quorvane::test
{
namespace
{
// Counts its deletions in the test's own variable. That variable is declared before the index, so
// it still exists when the index deletes what it holds.
struct Proxy
{
    explicit Proxy (int& deletions) : deleted (deletions) {}
    ~Proxy() { ++deleted; }
    int& deleted;
};

TEST (IndexLookup, ReusesReleasedIndicesLowestFirst)
{
    int deleted = 0;
    wclap::IndexLookup<Proxy> index;
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ (index.retain (new Proxy (deleted)), i);
    index.release (1);
    EXPECT_EQ (deleted, 1);
    EXPECT_EQ (index.get (1), nullptr);
    // Now 0 and 1 are free and 2 is held. The next three calls must give 0, 1 and then 3, so the
    // order of release (1 before 0) doesn't matter.
    index.release (0);
    EXPECT_EQ (index.retain (new Proxy (deleted)), 0u);
    EXPECT_EQ (index.retain (new Proxy (deleted)), 1u);
    EXPECT_EQ (index.retain (new Proxy (deleted)), 3u);
}

TEST (IndexLookup, FindsOnlyHeldProxies)
{
    int deleted = 0;
    wclap::IndexLookup<Proxy> index;
    auto* held = new Proxy (deleted);
    EXPECT_EQ (index.get (0), nullptr);
    EXPECT_EQ (index.retain (held), 0u);
    EXPECT_EQ (index.get (0), held);
    EXPECT_EQ (index.get (1), nullptr);
    // The largest number must be out of range like any other, without wrapping in the bounds
    // check.
    EXPECT_EQ (index.get (UINT32_MAX), nullptr);
    index.release (7); // nothing there: nothing happens
    EXPECT_EQ (deleted, 0);
}

TEST (IndexLookup, DeletesWhatItStillHoldsWhenDestroyed)
{
    int deleted = 0;
    {
        wclap::IndexLookup<Proxy> index;
        for (int i = 0; i < 4; ++i)
            index.retain (new Proxy (deleted));
        index.release (2);
    }
    // One deletion comes from release (2) and three from the destructor; deleting the released
    // proxy again would give 5.
    EXPECT_EQ (deleted, 4);
}
} // namespace
} // namespace quorvane::test
