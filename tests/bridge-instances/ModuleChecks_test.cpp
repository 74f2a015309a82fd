// What a module must export and import to be opened, checked when its group is built, its first
// instance set up and initialised: each fixture with the exact first error it produces.
#include "GuestModules.h"

#include <gtest/gtest.h>

namespace quorvane::test
{
namespace
{
// Most rows are tried at both widths. The two rows with a fixed memory width need only one:
// "(memory 1 2 shared)" contradicts a 64-bit clap_entry but fits a 32-bit one.
enum Widths
{
    both,
    only32,
    only64
};

// One row of the table: the module text, the error it must give first and, for a module that
// opens, whether it ends up initialised.
struct ModuleCase
{
    const char* behaviour;
    Widths widths;
    // "{A}" and "{M}" are filled in by wat(); "{B}" is the other width's address type and is
    // replaced by the test itself.
    const char* wat;
    const char* firstError; // "" for a module that opens
    bool substring = false; // the runtime's own message: only a part of it is ours to expect
    // Looked at only when firstError is empty.
    bool entryAfterInit = true;
};

// The fields every opening module needs; each case changes one thing.
#define MEMORY "(memory (export \"memory\") {M}1)"
// These macros are string literals, so a row joins them by writing them side by side. The address
// 16 only has to be non-zero, because an entry of 0 leaves the module uninitialised.
#define ENTRY "(global (export \"clap_entry\") {A} ({A}.const 16))"
// Gives the same block for each request, which is enough for tests that only open a module.
#define MALLOC "(func (export \"malloc\") (param {A}) (result {A}) ({A}.const 1024))"
// Has no maximum, so it can grow by the number of host functions the group wants to add.
#define TABLE "(table (export \"table\") 1 funcref)"
// Takes the place of MEMORY: the memory is imported instead of exported. Imports must come before
// the module's own definitions, so this stands first in a row.
#define SHARED_IMPORTS "(import \"env\" \"memory\" (memory {M}1 16 shared)) (import \"wasi\" \"thread-spawn\" (func (param {A}) (result i32)))"

// Rows that lack several fields also fix the order of the checks: "(module)" has no memory either,
// yet must name clap_entry. The table limits are tested on both sides: from 10 to 65546 leaves
// room for exactly 65536 more elements and opens, while 65545 leaves 65535 and is refused. Two
// rows start with a clap_entry of 0: the one whose _initialize sets it to 64 counts as
// initialised, the one that stays at 0 doesn't.
const ModuleCase moduleCases[] = {
    { "opens a module with memory, clap_entry, malloc and a growable table", both, "(module " MEMORY ENTRY MALLOC TABLE ")", "" },
    { "opens a shared-memory module", both, "(module " SHARED_IMPORTS ENTRY MALLOC TABLE ")", "" },
    { "refuses a module without exports", both, "(module)", "clap_entry not exported" },
    { "refuses a module without clap_entry", both, "(module " MEMORY MALLOC TABLE ")", "clap_entry not exported" },
    { "refuses a clap_entry that is a function", both, "(module (func (export \"clap_entry\")))",
      "clap_entry is not a global (value) export" },
    { "refuses a clap_entry that is a float", both, "(module (global (export \"clap_entry\") f32 (f32.const 1)))",
      "clap_entry must be 32-bit or 64-bit memory address" },
    { "refuses a memory import that is not shared", both, "(module (import \"env\" \"memory\" (memory {M}1 2)) " ENTRY ")",
      "imports non-shared memory" },
    { "refuses a 32-bit shared memory under a 64-bit clap_entry", only64,
      "(module (import \"env\" \"memory\" (memory 1 2 shared)) " ENTRY ")", "32-bit memory but 64-bit clap_entry" },
    { "refuses a 64-bit shared memory under a 32-bit clap_entry", only32,
      "(module (import \"env\" \"memory\" (memory i64 1 2 shared)) " ENTRY ")", "64-bit memory but 32-bit clap_entry" },
    { "refuses a second memory import", both,
      "(module (import \"env\" \"memory\" (memory {M}1 2 shared)) (import \"env\" \"more\" (memory {M}1 2 shared)) " ENTRY ")",
      "multiple memory imports" },
    { "refuses a module without any memory", both, "(module " ENTRY MALLOC TABLE ")",
      "must either export memory or import shared memory" },
    { "refuses a memory export that is not a memory", both,
      "(module (global (export \"memory\") i32 (i32.const 0)) " ENTRY MALLOC TABLE ")", "exported memory isn't a (Shared)Memory" },
    { "refuses an own shared memory it did not import", both, "(module (memory (export \"memory\") {M}1 2 shared) " ENTRY MALLOC TABLE ")",
      "exported shared memory, but didn't import it" },
    { "refuses a module without malloc", both, "(module " MEMORY ENTRY TABLE ")", "malloc not exported" },
    { "refuses a malloc that is not a function", both, "(module " MEMORY ENTRY "(global (export \"malloc\") i32 (i32.const 0)) " TABLE ")",
      "malloc isn't a Function" },
    { "refuses a malloc of the other width", both,
      "(module " MEMORY ENTRY "(func (export \"malloc\") (param {B}) (result {B}) ({B}.const 0)) " TABLE ")",
      "malloc() function signature mismatch" },
    { "refuses a malloc with two parameters", both,
      "(module " MEMORY ENTRY "(func (export \"malloc\") (param {A} {A}) (result {A}) ({A}.const 0)) " TABLE ")",
      "malloc() function signature mismatch" },
    { "refuses a module without a table", both, "(module " MEMORY ENTRY MALLOC ")", "couldn't find function table in WCLAP" },
    { "refuses a module whose only table holds externrefs", both, "(module " MEMORY ENTRY MALLOC "(table (export \"t\") 1 externref))",
      "couldn't find function table in WCLAP" },
    { "uses the function table after an externref table", both,
      "(module " MEMORY ENTRY MALLOC "(table (export \"t\") 1 externref) " TABLE ")", "" },
    { "refuses a table of at most 1000 elements", both, "(module " MEMORY ENTRY MALLOC "(table (export \"table\") 1 1000 funcref))",
      "exported function table can't grow enough for CLAP host functions" },
    { "accepts a table of 10 that may grow by exactly 65536", both,
      "(module " MEMORY ENTRY MALLOC "(table (export \"table\") 10 65546 funcref))", "" },
    { "refuses a table of 10 that may grow by 65535", both,
      "(module " MEMORY ENTRY MALLOC "(table (export \"table\") 10 65545 funcref))",
      "exported function table can't grow enough for CLAP host functions" },
    { "fails to instantiate a thread-spawn import without shared memory", both,
      "(module (import \"wasi\" \"thread-spawn\" (func (param {A}) (result i32))) " MEMORY ENTRY MALLOC TABLE ")", "thread-spawn",
      true },
    { "fails to instantiate an import nobody provides", both,
      "(module (import \"env\" \"nothing\" (func)) " MEMORY ENTRY MALLOC TABLE ")", "nothing", true },
    { "stops a start function that never returns", both, "(module " MEMORY ENTRY MALLOC TABLE "(func $s (loop (br 0))) (start $s))",
      "Failed to start instance (timeout)" },
    { "records a start function that traps", both, "(module " MEMORY ENTRY MALLOC TABLE "(func $s unreachable) (start $s))",
      "Failed to start instance (trap)" },
    { "refuses an _initialize that is not a function", both,
      "(module " MEMORY ENTRY MALLOC TABLE "(global (export \"_initialize\") i32 (i32.const 0)))", "_initialize isn't a function" },
    { "refuses an _initialize with parameters", both,
      "(module " MEMORY ENTRY MALLOC TABLE "(func (export \"_initialize\") (param i32)))", "_initialize() function signature mismatch" },
    { "records an _initialize that traps", both, "(module " MEMORY ENTRY MALLOC TABLE "(func (export \"_initialize\") unreachable))",
      "_initialize() threw (trapped)" },
    { "stops an _initialize that never returns", both,
      "(module " MEMORY ENTRY MALLOC TABLE "(func (export \"_initialize\") (loop (br 0))))", "_initialize() timeout" },
    { "reads clap_entry again after _initialize set it", both,
      "(module " MEMORY MALLOC TABLE "(global $e (export \"clap_entry\") (mut {A}) ({A}.const 0)) "
      "(func (export \"_initialize\") ({A}.const 64) (global.set $e)))",
      "" },
    { "opens a clap_entry of 0 without error but does not initialise", both,
      "(module " MEMORY MALLOC TABLE "(global (export \"clap_entry\") {A} ({A}.const 0)))", "", false, false },
};

// Points into moduleCases, which lives for the whole program, so the row isn't copied.
struct WidthCase
{
    const ModuleCase* module;
    bool is64;
};

// Turns each row into one test per width it applies to: a row for both widths gives two entries,
// the others one.
std::vector<WidthCase> widthCases()
{
    std::vector<WidthCase> cases;
    for (const auto& c : moduleCases)
    {
        if (c.widths != only64)
            cases.push_back ({ &c, false });
        if (c.widths != only32)
            cases.push_back ({ &c, true });
    }
    return cases;
}

// Adds nothing to its base; it only ties the test to its parameter type.
class ModuleChecks : public ::testing::TestWithParam<WidthCase>
{
};

TEST_P (ModuleChecks, GivesTheExactFirstError)
{
    const auto& c = *GetParam().module;
    const bool is64 = GetParam().is64;
    std::string text = c.wat;
    // "{B}" is the opposite of "{A}", so a malloc written with it has the wrong width for its
    // module. This happens before wat(), which doesn't know the placeholder and would fail on it
    // as a syntax error.
    for (size_t at = text.find ("{B}"); at != std::string::npos; at = text.find ("{B}"))
        text.replace (at, 3, is64 ? "i32" : "i64");
    const auto bytes = wat (text, is64);
    // A mistake in a row's text stops here; empty bytes would otherwise be opened and give an
    // unrelated error.
    ASSERT_FALSE (bytes.empty());

    // Opens with the default of initialising too, so the error may come from building the group,
    // starting the instance or running _initialize.
    OpenedModule module (bytes);
    if (c.substring)
        EXPECT_NE (module.error().find (c.firstError), std::string::npos) << module.error();
    else
        EXPECT_EQ (module.error(), c.firstError);
    // The width can be compared only for a module that opens, since some refused rows never get as
    // far as a usable clap_entry.
    if (std::string (c.firstError).empty())
    {
        EXPECT_EQ (module.group->is64, is64);
        EXPECT_EQ (module.initialised, c.entryAfterInit);
    }
}

// GoogleTest allows only letters, digits and underscores in names, and each name must be unique.
// "refuses a module without malloc" becomes "refuses_a_module_without_malloc_64", where the suffix
// keeps the two widths apart.
std::string caseName (const ::testing::TestParamInfo<WidthCase>& info)
{
    std::string name;
    // The cast matters where char is signed, because std::isalnum is undefined for negative
    // values.
    for (const char* p = info.param.module->behaviour; *p != 0; ++p)
        name += std::isalnum (static_cast<unsigned char> (*p)) ? *p : '_';
    return name + (info.param.is64 ? "_64" : "_32");
}

INSTANTIATE_TEST_SUITE_P (Fixtures, ModuleChecks, ::testing::ValuesIn (widthCases()), caseName);

//==================================================================================================
TEST (ModuleChecks, RefusesBytesThatAreNotAModule)
{
    const auto guest = readBinary (guestPath ("instances64.wasm"));
    ASSERT_FALSE (guest.empty());
    // Nothing at all, plain text, the right magic bytes with version 2 instead of 1, and a real
    // module cut in half.
    const std::vector<std::vector<uint8_t>> cases = {
        {},
        { 'n', 'o', 't', ' ', 'w', 'a', 's', 'm' },
        { 0, 'a', 's', 'm', 2, 0, 0, 0 },
        std::vector<uint8_t> (guest.begin(), guest.begin() + static_cast<long> (guest.size() / 2)),
    };
    for (const auto& bytes : cases)
    {
        OpenedModule module (bytes);
        EXPECT_TRUE (module.group->hasError());
        EXPECT_TRUE (module.group->moduleIsInvalid()) << "bytes that don't validate are the file's fault";
        EXPECT_FALSE (module.error().empty());
        // OpenedModule stops after a group error, so no instance is ever started.
        EXPECT_EQ (module.instance, nullptr);
    }
}

TEST (ModuleChecks, OpensTheCompiledGuestsAtBothWidths)
{
    for (const auto& [name, is64] : { std::pair { "instances32.wclap/module.wasm", false }, std::pair { "instances64.wasm", true } })
    {
        OpenedModule module (readBinary (guestPath (name)));
        EXPECT_EQ (module.error(), "") << name;
        EXPECT_EQ (module.group->is64, is64) << name;
        EXPECT_TRUE (module.initialised) << name;
        // Only the entry of the module's own width is checked; initialising must have set it.
        EXPECT_NE (is64 ? module.instance->entry64 : module.instance->entry32, 0u) << name;
    }
}

TEST (ModuleChecks, KeepsTheFirstErrorAndPrintsTheLaterOnes)
{
    // A module that opens, so that the place for the first error is still empty.
    OpenedModule module (wat ("(module " MEMORY ENTRY MALLOC TABLE ")", false));
    ASSERT_EQ (module.error(), "");
    module.group->setError ("first");
    ::testing::internal::CaptureStderr();
    // The group keeps "first" as its error and must send this one to stderr with its prefix.
    module.group->setError ("second");
    EXPECT_EQ (::testing::internal::GetCapturedStderr(), "WCLAP: second\n");
    EXPECT_EQ (module.error(), "first");
}

TEST (ModuleChecks, InitialisesOnlyOnce)
{
    OpenedModule module (wat ("(module " MEMORY ENTRY MALLOC TABLE ")", true));
    // The constructor has already called init() once, so the call below is the second.
    ASSERT_TRUE (module.initialised);
    EXPECT_FALSE (module.instance->init());
    EXPECT_EQ (module.error(), "Tried to `.init()` WCLAP twice");
    // The second call doesn't just fail: it also clears the entry address, so the module can't be
    // used as before.
    EXPECT_EQ (module.instance->entry64, 0u);
}

TEST (ModuleChecks, GivesAModuleWithoutSharedMemoryOneInstanceOnly)
{
    // The two modules differ only in where their memory comes from. Instances share a memory only
    // when it is imported, so only the second module may have more than one.
    for (const auto* text : { "(module " MEMORY ENTRY MALLOC TABLE ")", "(module " SHARED_IMPORTS ENTRY MALLOC TABLE ")" })
    {
        const bool shared = std::string (text).find ("shared") != std::string::npos;
        // Initialising is left out because only the starting of instances matters here.
        OpenedModule module (wat (text, false), false);
        ASSERT_NE (module.instance, nullptr);
        auto second = module.group->startInstance();
        EXPECT_EQ (second != nullptr, shared);
        // Refusing a second instance is a plain null result and must not mark the group as failed.
        EXPECT_EQ (module.error(), "");
    }
}

TEST (Engine, CountsDeadlineTicksFromTheLimit)
{
    // The environment already made an engine for the whole program; it is dropped first so that
    // each limit below starts without one.
    wclap_wasmtime::InstanceGroup::globalDeinit();
    wclap_wasmtime::InstanceGroup::globalDeinit(); // harmless without an engine
    // A limit of 250 ms gives 27 ticks. The short limit of 5 ms must still give 2 and not round
    // down to 0, which is the value for a limit of 0.
    for (const auto& [limit, ticks] : { std::pair { 250u, 27u }, std::pair { 5u, 2u }, std::pair { 0u, 0u } })
    {
        ASSERT_TRUE (wclap_wasmtime::InstanceGroup::globalInit (limit));
        EXPECT_EQ (wclap_wasmtime::timeLimitEpochs.load(), ticks) << limit;
        EXPECT_NE (wclap_wasmtime::globalWasmEngine.load(), nullptr);
        wclap_wasmtime::InstanceGroup::globalDeinit();
        EXPECT_EQ (wclap_wasmtime::globalWasmEngine.load(), nullptr);
    }
    // Puts back the engine and limit of the environment, because tests that run after this one
    // need them.
    ASSERT_TRUE (wclap_wasmtime::InstanceGroup::globalInit (250));
}
} // namespace
} // namespace quorvane::test

namespace quorvane::test
{
namespace
{
// A failed setup can still hand out an instance. Its methods must then do nothing and answer 0, so
// that a caller who missed the error doesn't run a half-built guest.
TEST (ModuleChecks, LeavesAnInstanceWhoseSetupFailedInert)
{
    // The three setups fail at different points: no function table, no memory, and a start
    // function that traps.
    for (const auto* text : { "(module " MEMORY ENTRY MALLOC ")", "(module " ENTRY MALLOC TABLE ")",
                              "(module " MEMORY ENTRY MALLOC TABLE "(func $s unreachable) (start $s))" })
    {
        // Asks for initialising, but OpenedModule skips it because the group already has an error.
        OpenedModule module (wat (text, false));
        ASSERT_NE (module.instance, nullptr);
        EXPECT_FALSE (module.instance->isReady());
        EXPECT_NE (module.error(), "");
        EXPECT_EQ (module.instance->wtMalloc (16), 0u);
        wasmtime_val_raw_t value[1];
        // Starts at -1 so that the 0 expected below proves that wtCall wrote the slot and didn't
        // just leave it alone.
        value[0].i64 = -1;
        module.instance->wtCall (1, value, 1);
        EXPECT_EQ (value[0].i64, 0);
        module.instance->runThread (1, 0); // returns at once
    }
}
} // namespace
} // namespace quorvane::test
