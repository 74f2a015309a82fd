// Proves the tool chain end to end: guests compiled by clang at every width are compiled by
// wasmtime through its C API, instantiated with WASI (and a shared memory where the guest imports
// one), and an exported function answers.
#include <gtest/gtest.h>
#include <wasi.h>
#include <wasmtime.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Reads raw bytes: binary mode and stream-buffer iterators leave line ends and white space alone.
// A file that cannot be opened gives an empty vector, which the test checks for.
std::vector<uint8_t> readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// Turns the outcome of a wasmtime call into text: empty for success, otherwise the message. It
// takes over the error or trap it reads and deletes it, so callers must not use that again.
// Comparing the result with "" makes a failing test print wasmtime's own words.
std::string message (wasmtime_error_t* error, wasm_trap_t* trap)
{
    wasm_byte_vec_t text;
    if (error != nullptr)
    {
        wasmtime_error_message (error, &text);
        wasmtime_error_delete (error);
    }
    else if (trap != nullptr)
    {
        wasm_trap_message (trap, &text);
        wasm_trap_delete (trap);
    }
    else
        return {};
    std::string result (text.data, text.size);
    wasm_byte_vec_delete (&text);
    return result;
}

// `guest` is both the file name without `.wasm` and the name of the test. `is64` sets the expected
// width of an address, and `sharedMemory` tells whether the imports for threads must be supplied.
struct Case
{
    const char* guest;
    bool is64;
    bool sharedMemory;
};

class SmokeTest : public ::testing::TestWithParam<Case>
{
};

TEST_P (SmokeTest, CompilesInstantiatesAndCallsAnExport)
{
    const auto& c = GetParam();
    auto bytes = readFile (std::string (WASM_GUEST_DIR) + "/" + c.guest + ".wasm");
    ASSERT_FALSE (bytes.empty()) << c.guest;

    wasm_engine_t* engine = wasm_engine_new();
    ASSERT_NE (engine, nullptr);

    wasmtime_module_t* module = nullptr;
    ASSERT_EQ (message (wasmtime_module_new (engine, bytes.data(), bytes.size(), &module), nullptr), "");

    wasmtime_store_t* store = wasmtime_store_new (engine, nullptr, nullptr);
    wasmtime_context_t* context = wasmtime_store_context (store);
    wasmtime_linker_t* linker = wasmtime_linker_new (engine);
    ASSERT_EQ (message (wasmtime_linker_define_wasi (linker), nullptr), "");

    wasi_config_t* wasi = wasi_config_new();
    wasi_config_inherit_stdout (wasi);
    wasi_config_inherit_stderr (wasi);
    // The context takes over the configuration, which is why nothing deletes `wasi` later. It must
    // be set before any guest code makes a WASI call.
    ASSERT_EQ (message (wasmtime_context_set_wasi (context, wasi), nullptr), "");

    // Stays null for guests without shared memory, and the clean-up at the end relies on that.
    wasmtime_sharedmemory_t* shared = nullptr;
    if (c.sharedMemory)
    {
        // The guest imports "env" "memory" as a shared memory and "wasi" "thread-spawn".
        wasm_importtype_vec_t imports;
        wasmtime_module_imports (module, &imports);
        for (size_t i = 0; i < imports.size; ++i)
        {
            const wasm_externtype_t* type = wasm_importtype_type (imports.data[i]);
            if (wasm_externtype_kind (type) == WASM_EXTERN_MEMORY)
            {
                const wasm_memorytype_t* memoryType = wasm_externtype_as_memorytype_const (type);
                EXPECT_TRUE (wasmtime_memorytype_isshared (memoryType));
                // The memory is made from the module's own import type, so its limits fit what the
                // guest declares.
                ASSERT_EQ (message (wasmtime_sharedmemory_new (engine, memoryType, &shared), nullptr), "");
                wasmtime_extern_t item;
                item.kind = WASMTIME_EXTERN_SHAREDMEMORY;
                item.of.sharedmemory = shared;
                ASSERT_EQ (message (wasmtime_linker_define (linker, context, "env", 3, "memory", 6, &item), nullptr), "");
            }
        }
        // `type` and `memoryType` point into this vector, so it can go only after the loop.
        wasm_importtype_vec_delete (&imports);

        wasm_valtype_vec_t params, results;
        wasm_valtype_t* p[1] = { wasm_valtype_new (WASM_I32) };
        wasm_valtype_t* r[1] = { wasm_valtype_new (WASM_I32) };
        // Ownership moves along: the vectors take the value types, and the function type takes the
        // vectors. Deleting `spawnType` frees them all.
        wasm_valtype_vec_new (&params, 1, p);
        wasm_valtype_vec_new (&results, 1, r);
        wasm_functype_t* spawnType = wasm_functype_new (&params, &results);
        // Starts no thread and returns -1. In the WASI threads convention a negative result means
        // failure, so a guest that tried to spawn would be told it could not.
        auto spawn = [] (void*, wasmtime_caller_t*, const wasmtime_val_t*, size_t, wasmtime_val_t* out, size_t) -> wasm_trap_t*
        {
            out[0].kind = WASMTIME_I32;
            out[0].of.i32 = -1;
            return nullptr;
        };
        ASSERT_EQ (message (wasmtime_linker_define_func (linker, "wasi", 4, "thread-spawn", 12, spawnType, spawn, nullptr, nullptr), nullptr), "");
        wasm_functype_delete (spawnType);
    }

    wasmtime_instance_t instance;
    wasm_trap_t* trap = nullptr;
    // Every import must be in the linker by now, or instantiation fails with an error naming the
    // missing one.
    wasmtime_error_t* error = wasmtime_linker_instantiate (linker, context, module, &instance, &trap);
    ASSERT_EQ (message (error, trap), "");

    wasmtime_extern_t item;
    // Optional: a guest without `_initialize` skips this. Where it exists it has to run before
    // other exports, since it sets up the guest's runtime and static objects.
    if (wasmtime_instance_export_get (context, &instance, "_initialize", 11, &item))
    {
        ASSERT_EQ (item.kind, WASMTIME_EXTERN_FUNC);
        trap = nullptr;
        ASSERT_EQ (message (wasmtime_func_call (context, &item.of.func, nullptr, 0, nullptr, 0, &trap), trap), "");
    }

    ASSERT_TRUE (wasmtime_instance_export_get (context, &instance, "clap_entry", 10, &item));
    ASSERT_EQ (item.kind, WASMTIME_EXTERN_GLOBAL);
    wasmtime_val_t entry;
    wasmtime_global_get (context, &item.of.global, &entry);
    // The exported global holds an address in the guest's memory, so its type shows the pointer
    // width the guest was built with: i64 for `smoke64`, i32 for the other two.
    EXPECT_EQ (entry.kind, c.is64 ? WASMTIME_I64 : WASMTIME_I32);

    ASSERT_TRUE (wasmtime_instance_export_get (context, &instance, "answer", 6, &item));
    ASSERT_EQ (item.kind, WASMTIME_EXTERN_FUNC);
    wasmtime_val_t arg, result;
    arg.kind = WASMTIME_I32;
    // The guest's `answer` must turn 20 into 41, which shows that the argument goes in and the
    // result comes out.
    arg.of.i32 = 20;
    trap = nullptr;
    ASSERT_EQ (message (wasmtime_func_call (context, &item.of.func, &arg, 1, &result, 1, &trap), trap), "");
    EXPECT_EQ (result.kind, WASMTIME_I32);
    EXPECT_EQ (result.of.i32, 41);

    wasmtime_linker_delete (linker);
    wasmtime_store_delete (store);
    if (shared != nullptr)
        wasmtime_sharedmemory_delete (shared);
    wasmtime_module_delete (module);
    wasm_engine_delete (engine);
}

// The guest's name becomes the end of the test's name, as in `.../smoke_shared32`, so it may hold
// only letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P (Widths, SmokeTest,
                          ::testing::Values (Case { "smoke32", false, false },
                                             Case { "smoke64", true, false },
                                             Case { "smoke_shared32", false, true }),
                          [] (const auto& info) { return std::string (info.param.guest); });
} // namespace
