/*
 * Generates a small WebAssembly module as text for one address width and memory kind, and compiles
 * it. Wasmtime first converts the text to binary, then compiles that for the given engine. Both
 * steps report through the same error slot, and the first failure yields null.
 */
#include "GuestEventList.h"

#include <cstring>

namespace wclap_wasmtime
{
std::string inputEventListText (bool is64, int64_t sharedMaximumPages)
{
    // A = the guest's address type; the array's entries are A-sized, 1 << shift bytes.
    const std::string a = is64 ? "i64" : "i32";
    // Scales the index to bytes: index 3 becomes 24 on memory64, 12 on wasm32. The index is
    // widened unsigned first, since i64.add takes no i32.
    const std::string index = is64 ? "local.get $index\n    i64.extend_i32_u\n    i64.const 3\n    i64.shl"
                                   : "local.get $index\n    i32.const 2\n    i32.shl";
    // Minimum 0 accepts a memory of any current size; a shared memory type must state a maximum.
    const std::string memory = std::string (is64 ? "i64 " : "")
                               + (sharedMaximumPages < 0 ? "0" : "0 " + std::to_string (sharedMaximumPages) + " shared");
    const std::string offset = std::to_string (eventListAddressesOffset);
    // The get function tests count <= index unsigned, so with 2 events, index 2 answers 0 before
    // any address is loaded.
    return "(module\n"
           "  (import \"bridge\" \"memory\" (memory " + memory + "))\n"
           "  (func (export \"input_events_size\") (param $list " + a + ") (result i32)\n"
           "    local.get $list\n"
           "    " + a + ".load\n"
           "    i32.load)\n"
           "  (func (export \"input_events_get\") (param $list " + a + ") (param $index i32) (result " + a + ")\n"
           "    (local $array " + a + ")\n"
           "    local.get $list\n"
           "    " + a + ".load\n"
           "    local.tee $array\n"
           "    i32.load\n"
           "    local.get $index\n"
           "    i32.le_u\n"
           "    if\n"
           "      " + a + ".const 0\n"
           "      return\n"
           "    end\n"
           "    local.get $array\n"
           "    " + index + "\n"
           "    " + a + ".add\n"
           "    " + a + ".load offset=" + offset + "))\n";
}

wasmtime_module_t* compileInputEventList (wasm_engine_t* engine, bool is64, int64_t sharedMaximumPages,
                                          wasmtime_error_t*& error)
{
    const std::string text = inputEventListText (is64, sharedMaximumPages);
    wasm_byte_vec_t bytes;
    error = wasmtime_wat2wasm (text.data(), text.size(), &bytes);
    if (error != nullptr)
        return nullptr;
    wasmtime_module_t* module = nullptr;
    error = wasmtime_module_new (engine, reinterpret_cast<const uint8_t*> (bytes.data), bytes.size, &module);
    // Freed before the result is examined, so a failed compile releases it too.
    wasm_byte_vec_delete (&bytes);
    return error != nullptr ? nullptr : module;
}

} // namespace wclap_wasmtime
