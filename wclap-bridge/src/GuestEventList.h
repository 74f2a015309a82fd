#pragma once
// The guest's input event list as WebAssembly of the bridge's own: its size and get run inside the
// guest's store, over an array the bridge lays out in guest memory, so reading an event costs the
// guest an indirect call and a load instead of a crossing into the host.

#include <wasmtime.h>

#include <cstdint>
#include <string>

namespace wclap_wasmtime
{
/**
    Layout of the event array in guest memory (8-byte aligned), for both widths: a 32-bit event count
    at offset 0, then from offset `eventListAddressesOffset` one guest address per event (4 bytes on
    wasm32, 8 on memory64), in order. The list's ctx holds the array's address.

    The helper module imports the guest's memory as "bridge" "memory" and exports
    "input_events_size" (list) → i32 and "input_events_get" (list, i32 index) → address, with the
    guest's address type for the list and the event: the signatures of `clap_input_events.size` and
    `.get`. An index at or beyond the count answers 0. Everything it reads lies in the guest's own
    memory, so a guest that damages its list can only trap or misread its own events.
*/
inline constexpr uint32_t eventListAddressesOffset = 8;

/** The helper module's text for a guest of the given width: importing a memory of its own kind
    (`sharedMaximumPages` < 0), or a shared memory with that maximum. */
std::string inputEventListText (bool is64, int64_t sharedMaximumPages);

/** Compiles the helper with the engine; null with the runtime's error (owned by the caller) in
    `error` when that fails. */
wasmtime_module_t* compileInputEventList (wasm_engine_t* engine, bool is64, int64_t sharedMaximumPages,
                                          wasmtime_error_t*& error);

} // namespace wclap_wasmtime
