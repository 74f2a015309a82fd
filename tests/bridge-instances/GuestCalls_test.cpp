// Calls into guests: results, the call deadline, function references that must never be called,
// and the bounds of guest memory access.
#include "GuestModules.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvane::test
{
namespace
{
// The same tests run on a 32-bit and a 64-bit guest, the first inside a bundle folder and the
// second as a bare file.
const char* const compiledGuests[] = { "instances32.wclap/module.wasm", "instances64.wasm" };

class CompiledGuest : public ::testing::TestWithParam<const char*>
{
};

// The label comes from the path: anything containing 64 becomes wasm64. A second guest of the same
// width would produce a duplicate test name, which GoogleTest does not accept.
INSTANTIATE_TEST_SUITE_P (Widths, CompiledGuest, ::testing::ValuesIn (compiledGuests),
                          [] (const auto& info) { return std::string (info.param).find ("64") != std::string::npos ? "wasm64" : "wasm32"; });

TEST_P (CompiledGuest, InterruptsAnEndlessCallAtTheDeadlineAndSkipsLaterCalls)
{
    OpenedModule module (readBinary (guestPath (GetParam())));
    ASSERT_TRUE (module.initialised) << module.error();
    const uint64_t add = module.entryFunction (0), spin = module.entryFunction (1);
    // An i32 result fills only the low half of the 64-bit raw value, so the upper half is masked
    // off. The call also shows that add works before the deadline is hit, which gives the later 0
    // its meaning.
    ASSERT_EQ (call (*module.instance, add, { i32v (2), i32v (3) }) & 0xffffffff, 5);

    // A steady clock is not moved by changes to the system time. The 27 ticks make 270 ms, and the
    // lower bound of 250 leaves room for a first tick that is already partly over.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ (call (*module.instance, spin, {}), 0);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Never before the deadline's 27 ticks of 10 ms; cut, not endless, however late a loaded
    // machine runs the ticks (their count is Engine.CountsDeadlineTicksFromTheLimit's).
    EXPECT_GE (elapsed, std::chrono::milliseconds (250));
    EXPECT_LT (elapsed, std::chrono::seconds (30));
    EXPECT_EQ (module.error(), "WCLAP function call timeout");

    EXPECT_EQ (call (*module.instance, add, { i32v (2), i32v (3) }), 0); // skipped: the module has failed
}

TEST_P (CompiledGuest, BoundsEveryMemoryAccess)
{
    OpenedModule module (readBinary (guestPath (GetParam())));
    ASSERT_TRUE (module.initialised) << module.error();
    auto& instance = *module.instance;
    const uint64_t size = instance.memorySize();
    ASSERT_GT (size, 65535u);
    auto* base = static_cast<uint8_t*> (instance.wasmMemory (0, 0));
    ASSERT_NE (base, nullptr);

    // A range is inside when the address is at most size and the count fits in what remains, so an
    // empty range at the very end counts but one byte further does not. The last row wraps: 1 +
    // UINT64_MAX is 0 and UINT64_MAX + 2 is 1, so a check on the plain sum would let them through.
    const struct
    {
        uint64_t address, count;
        bool inside;
    } cases[] = {
        { 0, 8, true },          { size - 8, 8, true },     { size - 4, 8, false }, { size, 0, true },
        { size, 1, false },      { size + 1, 0, false },    { 0, size, true },      { 0, size + 1, false },
        { 1, UINT64_MAX, false }, { UINT64_MAX, 2, false }, { UINT64_MAX - 1, 8, false },
    };
    for (const auto& c : cases)
    {
        void* p = instance.wasmMemory (c.address, c.count);
        EXPECT_EQ (p != nullptr, c.inside) << c.address << " + " << c.count;
        if (p != nullptr)
        {
            // Non-null is not enough: the pointer must lie exactly address bytes from the start of
            // memory.
            EXPECT_EQ (p, base + c.address);
        }
    }

    uint64_t value = 0;
    // Four of the eight bytes would still be inside, but an access that crosses the end is refused
    // as a whole.
    EXPECT_FALSE (instance.read (size - 4, value));
    EXPECT_FALSE (instance.write (size - 4, value));
    std::string text;
    ASSERT_TRUE (instance.writeBytes (size - 3, "abc", 3));
    ASSERT_TRUE (instance.readString (size - 3, 100, text)); // no NUL before the end: stops there
    EXPECT_EQ (text, "abc");
    // Reading a string needs at least one byte to start from, so size is refused here although
    // wasmMemory accepts it with a count of 0.
    EXPECT_FALSE (instance.readString (size, 100, text));
}

//==================================================================================================
// $f marks address 8 when called; the table holds it at 0 and 1, nulls at 2 and 3, a function of
// three parameters at 4 and one taking a reference at 5.
const char* const tableGuest = R"((module
  (memory (export "memory") {M}1)
  (global (export "clap_entry") {A} ({A}.const 16))
  (func (export "malloc") (param {A}) (result {A}) ({A}.const 1024))
  (table (export "table") 6 funcref)
  (func $f (result i32) ({A}.const 8) (i32.const 1) (i32.store) (i32.const 7))
  (func $three (param i32 i32 i32) (result i32) ({A}.const 8) (i32.const 1) (i32.store) (i32.const 7))
  (func $takesReference (param funcref) (result i32) ({A}.const 8) (i32.const 1) (i32.store) (i32.const 7))
  (elem (i32.const 0) $f $f)
  (elem (i32.const 4) $three $takesReference)))";

struct ReferenceCase
{
    const char* behaviour;
    uint64_t index;
    size_t count; // raw elements the caller gives
    // The full text the module must report. A row without one is a call that must go through; the
    // test derives shouldCall from that.
    const char* firstError;
};

// The table has six elements, so 6 is the first index past it. Index 0 holds a real function,
// which shows that it is refused for being the null pointer and not for being empty. $three needs
// three elements; with two it would read beyond what the caller gave.
const ReferenceCase referenceCases[] = {
    { "calls a function element", 1, 1, "" },
    { "calls a function given all the elements it needs", 4, 3, "" },
    { "never calls index 0, the null function pointer", 0, 1, "function pointer doesn't resolve to a function" },
    { "never calls a null element", 2, 1, "function pointer doesn't resolve to a function" },
    { "refuses an index past the table", 6, 1, "function pointer doesn't resolve" },
    { "refuses a huge index", UINT64_MAX, 1, "function pointer doesn't resolve" },
    { "never lets a function read past the elements given", 4, 2, "function signature doesn't fit the call" },
    { "never passes a number as a reference", 5, 1, "function signature doesn't fit the call" },
};

TEST (GuestCalls, CallsOnlyFunctionReferencesThatResolve)
{
    for (const bool is64 : { false, true })
    {
        for (const auto& c : referenceCases)
        {
            SCOPED_TRACE (std::string (c.behaviour) + (is64 ? " (64)" : " (32)"));
            // Each case opens a fresh module, because an error makes a module skip its later calls
            // and the marker in memory would carry over.
            OpenedModule module (wat (tableGuest, is64));
            ASSERT_TRUE (module.initialised) << module.error();
            wasmtime_val_raw_t result[3] {};
            // Starting from -1 shows that a refused call really clears the result instead of
            // leaving it as it was.
            result[0].i64 = -1;
            module.instance->wtCall (c.index, result, c.count);
            const bool shouldCall = std::string (c.firstError).empty();
            EXPECT_EQ (result[0].i64 & 0xffffffff, shouldCall ? 7 : 0);
            if (! shouldCall)
            {
                EXPECT_EQ (result[0].i64, 0); // all of the low 8 bytes
            }
            EXPECT_EQ (module.error(), c.firstError);
            // The marker tells a function that never ran from one that ran and had its result
            // thrown away; the zero result alone could not.
            uint32_t marker = 0;
            ASSERT_TRUE (module.instance->read (8, marker));
            EXPECT_EQ (marker, shouldCall ? 1u : 0u);
        }
    }
}
} // namespace
} // namespace quorvane::test
