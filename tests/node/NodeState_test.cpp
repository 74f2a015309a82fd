// A hosted effect's state: exactly the plug-in's bytes, both ways.
#include "NodeFixture.h"

namespace
{
using namespace quorvane::test;

class NodeState : public ::testing::TestWithParam<std::string>
{
protected:
    ScopedTemporaryHome home;
};

TEST_P (NodeState, SavedBytesLoadIntoAFreshNodeExactly)
{
    auto first = openNode (GetParam());
    ASSERT_NE (first, nullptr);
    first->prepareToPlay (48000.0, 64);
    for (int i = 0; i < 40; ++i)
        processOnce (*first, 64);
    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    ASSERT_GT (saved.getSize(), 2048u) << "several pieces of the bridge's 1024-byte stream";

    auto second = openNode (GetParam());
    ASSERT_NE (second, nullptr);
    juce::MemoryBlock empty ("old", 3);
    second->getStateInformation (empty);
    EXPECT_EQ (empty.getSize(), 0u) << "a fresh recorder saves no byte, replacing what the block held";

    second->setStateInformation (saved.getData(), (int) saved.getSize());
    juce::MemoryBlock again;
    second->getStateInformation (again);
    EXPECT_EQ (again, saved);
}

INSTANTIATE_TEST_SUITE_P (Widths, NodeState, ::testing::Values ("node_recorder32", "node_recorder64"),
                          [] (const auto& info) { return std::string (info.param).substr (5); });
} // namespace
