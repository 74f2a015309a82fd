// Robustness: truncated and bit-flipped fixture modules are refused with an error or run; none
// crashes the process. (fuzz/ holds the libFuzzer target for longer runs.)
#include "GuestModules.h"
#include "ModuleExercise.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvane::test
{
namespace
{
// Six seeds: the two compiled guests, then a small module and a shared-memory module at both
// widths. The shared one spawns a thread from _initialize, so its altered copies can also reach
// the thread code.
std::vector<std::vector<uint8_t>> seedModules()
{
    const char* const small = R"((module (memory (export "memory") {M}1) (global (export "clap_entry") {A} ({A}.const 16))
        (func (export "malloc") (param {A}) (result {A}) ({A}.const 1024)) (table (export "table") 2 funcref)
        (func $f (result i32) (i32.const 7)) (elem (i32.const 1) $f) (func (export "_initialize")))
    )";
    const char* const shared = R"((module (import "env" "memory" (memory {M}1 16 shared))
        (import "wasi" "thread-spawn" (func $spawn (param {A}) (result i32)))
        (global (export "clap_entry") {A} ({A}.const 16)) (func (export "malloc") (param {A}) (result {A}) ({A}.const 1024))
        (table (export "table") 1 funcref) (func (export "_initialize") (drop (call $spawn ({A}.const 0))))
        (func (export "wasi_thread_start") (param i32 {A})))
    )";
    return { readBinary (guestPath ("instances32.wclap/module.wasm")), readBinary (guestPath ("instances64.wasm")),
             wat (small, false), wat (small, true), wat (shared, false), wat (shared, true) };
}

TEST (MalformedModules, AreRefusedOrRunButNeverCrash)
{
    // The fixed seed repeats the same changes on each run with the same standard library, so a
    // crash can be reproduced.
    std::mt19937 random (20261221);
    int refused = 0, ran = 0;
    for (const auto& seed : seedModules())
    {
        ASSERT_GT (seed.size(), 8u);
        // The unchanged seed must run without error; otherwise refusals of its altered copies
        // would say nothing about the changes.
        ASSERT_EQ (exerciseModule (seed.data(), seed.size()).error, "");
        for (int i = 0; i < 54; ++i)
        {
            auto bytes = seed;
            std::uniform_int_distribution<size_t> position (0, bytes.size() - 1);
            // Each seed gets 18 copies of each kind: cut short, one bit flipped, and eight flips.
            // The new length is at most size - 1, so a cut loses at least one byte. Two of the
            // eight flips may hit the same bit and cancel out.
            if (i % 3 == 0)
                bytes.resize (position (random)); // truncated
            else
                for (int flips = 0; flips < 1 + (i % 3 == 2 ? 7 : 0); ++flips)
                    bytes[position (random)] ^= static_cast<uint8_t> (1u << (random() % 8));
            const auto outcome = exerciseModule (bytes.data(), bytes.size());
            if (! outcome.error.empty())
                ++refused;
            else
            {
                // A module that reports no error must really have been started.
                EXPECT_TRUE (outcome.hasInstance);
                ++ran;
            }
        }
    }
    // Only refusals are required. A flipped bit can leave a valid module, for example in a
    // constant, so the number that ran is printed but not checked.
    EXPECT_GT (refused, 0);
    std::printf ("%d malformed modules refused, %d ran\n", refused, ran);
}
} // namespace
} // namespace quorvane::test
