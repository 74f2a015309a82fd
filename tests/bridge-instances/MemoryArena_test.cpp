// Guest memory arenas at both widths: alignment, growth with its message, nesting, detaching, pool
// reuse, and a guest malloc that fails or would pass the end of the address space.
#include "GuestModules.h"
#include "MemoryArena.h"

#include <gtest/gtest.h>

namespace quorvane::test
{
namespace
{
// A guest whose malloc is the body given: "bump" hands out fresh bytes from 64 KiB upward and counts
// its calls at address 0; the others answer fixed addresses.
std::string arenaGuest (const std::string& mallocBody)
{
    return R"((module
  (memory (export "memory") {M}16)
  (global (export "clap_entry") {A} ({A}.const 16))
  (table (export "table") 1 funcref)
  (global $top (mut {A}) ({A}.const 65536))
  (func (export "malloc") (param $n {A}) (result {A}) (local $r {A})
    ({A}.const 0) ({A}.const 0) (i32.load) (i32.const 1) (i32.add) (i32.store) )"
           + mallocBody + "))";
}
const std::string bumpMalloc = "(local.set $r (global.get $top)) (global.set $top ({A}.add (global.get $top) (local.get $n))) (local.get $r)";
const std::string onceMalloc = "(if (result {A}) (i32.eq ({A}.const 0) (i32.load) (i32.const 1)) (then ({A}.const 65536)) (else ({A}.const 0)))";

template <class Width>
class MemoryArenaTest : public ::testing::Test
{
protected:
    static constexpr bool is64 = Width::value;
    using Pool = wclap::MemoryArenaPool<wclap::Instance, is64>;
    using Arena = typename Pool::Arena;
    using Scoped = typename Pool::Scoped;

    void open (const std::string& mallocBody)
    {
        module = std::make_unique<OpenedModule> (wat (arenaGuest (mallocBody), is64));
        ASSERT_TRUE (module->initialised) << module->error();
        pool = std::make_unique<Pool> (module->instance.get());
    }

    void SetUp() override { open (bumpMalloc); }
    void TearDown() override
    {
        pool.reset();
        module.reset();
    }

    uint32_t mallocCalls()
    {
        uint32_t calls = 0;
        module->instance->read (0, calls);
        return calls;
    }

    std::unique_ptr<OpenedModule> module;
    std::unique_ptr<Pool> pool;
};

using Widths = ::testing::Types<std::false_type, std::true_type>;
struct WidthNames
{
    template <class T>
    static std::string GetName (int) { return T::value ? "wasm64" : "wasm32"; }
};
TYPED_TEST_SUITE (MemoryArenaTest, Widths, WidthNames);

TYPED_TEST (MemoryArenaTest, AlignsEachReservationAndBumpsThePosition)
{
    auto use = this->pool->scoped();
    const uint64_t start = use.arena->start;
    EXPECT_EQ (start, 65536u);
    EXPECT_EQ (use.arena->end - start, 16384u);
    EXPECT_EQ (use.reserve (13, 1), start);
    EXPECT_EQ (use.reserve (8, 8), start + 16);
    EXPECT_EQ (use.arena->position, start + 24);
    EXPECT_EQ (use.reserve (3, 1), start + 24);
    EXPECT_EQ (use.reserve (0, 64), start + 64); // an empty reservation is the aligned position
    EXPECT_EQ (use.reserve (5, 0), start + 64);  // alignment 0 counts as 1
    EXPECT_EQ (use.reserve (16384 - 69, 1), start + 69); // exactly fills the block
    EXPECT_EQ (use.arena->position, use.arena->end);
    EXPECT_EQ (this->mallocCalls(), 1u);
}

TYPED_TEST (MemoryArenaTest, GrowsByFourTimesTheBlockWithAMessagePerGrowth)
{
    ::testing::internal::CaptureStderr();
    uint64_t grown;
    {
        auto use = this->pool->scoped();
        use.reserve (10, 1);
        grown = use.reserve (100000, 8);
    }
    EXPECT_EQ (::testing::internal::GetCapturedStderr(),
               "WCLAP: growing host arena (malloc) mid-call to 65536\nWCLAP: growing host arena (malloc) mid-call to 262144\n");
    EXPECT_EQ (this->mallocCalls(), 3u);
    EXPECT_EQ (grown, 65536u + 16384 + 65536); // the start of the third block

    ::testing::internal::CaptureStderr();
    {
        auto use = this->pool->scoped(); // the same arena, back at the start of its larger block
        EXPECT_EQ (use.reserve (200000, 1), grown);
        EXPECT_EQ (use.arena->end - use.arena->start, 262144u);
    }
    EXPECT_EQ (::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ (this->mallocCalls(), 3u);
}

TYPED_TEST (MemoryArenaTest, ReusesTheArenaReturnedLast)
{
    const void* first;
    {
        auto use = this->pool->scoped();
        first = use.arena;
    }
    {
        auto use = this->pool->scoped();
        EXPECT_EQ (use.arena, first);
        auto inner = this->pool->scoped(); // a second use at the same time gets its own arena
        EXPECT_NE (inner.arena, first);
    }
    EXPECT_EQ (this->mallocCalls(), 2u);
}

TYPED_TEST (MemoryArenaTest, GivesBackWhatANestedUseReserved)
{
    auto owner = this->pool->getOrCreate();
    const uint64_t start = owner->start;
    {
        typename TestFixture::Scoped outer (*owner);
        EXPECT_EQ (outer.reserve (8, 8), start);
        {
            typename TestFixture::Scoped inner (*owner);
            EXPECT_EQ (inner.reserve (8, 8), start + 8);
        }
        EXPECT_EQ (outer.reserve (8, 8), start + 8);

        ::testing::internal::CaptureStderr();
        {
            typename TestFixture::Scoped inner (*owner);
            inner.reserve (20000, 1); // grows: the outer use's addresses stay in the old block
        }
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ (owner->position, owner->start);
        EXPECT_NE (owner->start, start);
    }
    EXPECT_EQ (owner->position, owner->start); // the outer's saved position is outside the new block
    this->pool->returnToPool (owner);
    EXPECT_EQ (owner, nullptr);
}

TYPED_TEST (MemoryArenaTest, KeepsWhatWasReservedBeforeADetach)
{
    std::unique_ptr<typename TestFixture::Arena> kept;
    uint64_t text;
    {
        auto use = this->pool->scoped();
        text = use.copyString ("keep");
        kept = use.detach();
    }
    ASSERT_NE (kept, nullptr);
    std::string read;
    ASSERT_TRUE (this->module->instance->readString (text, 100, read));
    EXPECT_EQ (read, "keep");
    {
        typename TestFixture::Scoped later (*kept);
        EXPECT_EQ (later.reserve (1, 1), text + 5);
        EXPECT_EQ (later.detach(), nullptr); // it was never this use's to give away
    }
    {
        auto use = this->pool->scoped(); // the pool had nothing waiting: a new arena
        EXPECT_NE (use.arena, kept.get());
    }

    struct Pair
    {
        uint32_t a;
        uint64_t b;
    };
    typename TestFixture::Scoped use (*kept);
    const uint64_t at = use.copyAcross (Pair { 7, 9 });
    EXPECT_EQ (at % 8, 0u);
    Pair back {};
    ASSERT_TRUE (this->module->instance->read (at, back));
    EXPECT_EQ (back.a, 7u);
    EXPECT_EQ (back.b, 9u);
}

TYPED_TEST (MemoryArenaTest, FailsCleanlyWhenMallocGivesNothing)
{
    constexpr bool is64 = TestFixture::is64;
    const std::string highest = is64 ? "0xffffffffffffc000" : "0xffffc000";
    const struct
    {
        const char* behaviour;
        std::string mallocBody;
        uint64_t request; // 0: the arena's creation already fails
        const char* firstError;
    } cases[] = {
        { "malloc answers 0 for a new arena", "({A}.const 0)", 0, "host arena malloc() returned null" },
        { "malloc answers 0 when the arena grows", onceMalloc, 100000, "host arena malloc() returned null" },
        { "malloc answers a block at the end of the address space", "({A}.const " + highest + ")", 0,
          "host arena can't grow beyond the guest address space" },
        { "growth would wrap the address width", "({A}.const 65536)", is64 ? (uint64_t (1) << 63) : (uint64_t (3) << 30),
          "host arena can't grow beyond the guest address space" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.behaviour);
        this->open (c.mallocBody);
        const uint64_t zeroes = 0;
        ASSERT_TRUE (this->module->instance->write (8, zeroes));
        ::testing::internal::CaptureStderr();
        {
            auto use = this->pool->scoped();
            EXPECT_EQ (use.arena->hasBlock(), c.request != 0);
            if (c.request != 0)
            {
                EXPECT_EQ (use.reserve (c.request, 1), 0u);
            }
            // Without a block nothing is handed out; after a failed growth the old block still serves.
            const uint64_t text = use.copyString ("overwrite?");
            if (use.arena->hasBlock())
            {
                EXPECT_GE (text, use.arena->start);
                EXPECT_LT (text, use.arena->end);
            }
            else
            {
                EXPECT_EQ (text, 0u);
            }
        }
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ (this->module->error(), c.firstError);
        uint64_t low = 1;
        ASSERT_TRUE (this->module->instance->read (8, low));
        EXPECT_EQ (low, 0u); // nothing was written from address 0
    }
}
} // namespace
} // namespace quorvane::test
