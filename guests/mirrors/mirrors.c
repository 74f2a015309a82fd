/* Checks, at compile time, that clang lays out the CLAP structures in guest memory exactly as the
 * bridge's mirrors do: the same layout table (wclap_mirror_layouts.h) that pins the bridge's
 * wclap32:: / wclap64:: mirrors is asserted here against the real CLAP headers, once compiled for
 * wasm32 and once for memory64. Building this guest is the test; it does nothing when loaded. */
#include <clap/clap.h>
#include <clap/ext/draft/webview.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__wasm64__)
#define GUEST_IS_64 1
#elif defined(__wasm32__)
#define GUEST_IS_64 0
#else
#error "a WebAssembly guest is expected"
#endif

#define GUEST_PICK(v64, v32) (GUEST_IS_64 ? (v64) : (v32))

_Static_assert(sizeof(void*) == GUEST_PICK(8, 4), "data pointer width");
_Static_assert(sizeof(void (*)(void)) == GUEST_PICK(8, 4), "function pointer width");
_Static_assert(sizeof(bool) == 1 && sizeof(double) == 8 && _Alignof(int64_t) == 8 && _Alignof(double) == 8,
               "scalar widths and alignments");

#define WCLAP_MIRROR_SIZE(name, size64, size32)                                                   \
    _Static_assert(sizeof(struct clap_##name) == GUEST_PICK(size64, size32), "size of clap_" #name);
#define WCLAP_MIRROR_FIELD(name, field, offset64, offset32)                                        \
    _Static_assert(offsetof(struct clap_##name, field) == GUEST_PICK(offset64, offset32),         \
                   "offset of clap_" #name "." #field);
#include "wclap_mirror_layouts.h"

/* Event sizes the bridge writes into guest headers (the whole event in the guest's layout). */
_Static_assert(sizeof(clap_event_param_value_t) == GUEST_PICK(56, 48), "param value event");
_Static_assert(sizeof(clap_event_midi_sysex_t) == GUEST_PICK(40, 28), "SysEx event");

/* A module the bridge could open, so that the build is a real guest. */
const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, 0, 0, 0 };
