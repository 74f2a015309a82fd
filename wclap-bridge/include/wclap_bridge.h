/*
 * wclap_bridge.h: the exported interface of the WCLAP bridge.
 *
 * A WCLAP is a CLAP plug-in compiled to WebAssembly (a wasm32 or a memory64 module). The bridge
 * compiles it in one process-wide wasmtime engine, runs it under a call time limit and hands it out
 * as an ordinary native `clap_plugin_factory`. Everything after `wclap_get_factory` goes through
 * the CLAP tables that the factory hands out.
 *
 * This header is complete on its own: it needs only the CLAP headers (1.2.x) and a C or C++
 * compiler. Every function below is callable from C.
 *
 * Calling order
 *   1. `wclap_global_init` once, before any open. Calling it again with the same limit is harmless.
 *   2. `wclap_set_strings`, if wanted, before the first factory is asked for.
 *   3. `wclap_open` / `wclap_open_with_dirs` → handle; `wclap_get_error` tells whether the opened
 *      module failed while it was set up; `wclap_get_factory` gives the plug-in factory.
 *   4. Destroy every plug-in made from the factory, then `wclap_close` the handle, once.
 *   5. `wclap_global_deinit` (or `wclap_global_init` with another limit) only with no open handle.
 *
 * Misuse of the global state (reconfiguring or de-initialising while handles are open) and a null
 * handle given to `wclap_close`, `wclap_version` or `wclap_get_factory` print one line on standard
 * error and abort the process. Every other failure is a null or false result with a line on
 * standard error; nothing throws across this interface. Why an open gave no handle is kept for the
 * thread that called it: `wclap_get_error (NULL, ...)`.
 *
 * Threads: `wclap_global_init` / `wclap_global_deinit` are serialised with each other. Opens and
 * closes of different handles may run on any threads at the same time. `wclap_get_error` may run
 * while other threads call into the same module's plug-ins. `wclap_set_strings` takes no lock.
 */
#ifndef WCLAP_BRIDGE_H
#define WCLAP_BRIDGE_H

#include <clap/factory/plugin-factory.h>
#include <clap/version.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
namespace wclap_bridge
{
class WclapModule;
}
/* An opened WCLAP bundle. Opaque; made by `wclap_open*`, ended by `wclap_close`. */
typedef wclap_bridge::WclapModule wclap_module;
extern "C" {
#else
typedef struct wclap_module wclap_module;
#endif

/*
 * Configures the shared engine with a time limit per guest call, in milliseconds (0 = no limit:
 * a guest call that never returns then blocks its caller for good). Returns true when the engine
 * is configured. Calling it again with the same limit returns true and changes nothing; with
 * another limit and no open handle it rebuilds the engine; with another limit while handles are
 * open it aborts the process. A failure leaves the bridge unconfigured, so the next call tries
 * again. [thread-safe]
 */
bool wclap_global_init (uint32_t time_limit_ms);

/*
 * Tears the engine down. Does nothing when not configured; aborts the process while handles are
 * open. After it, opens fail until `wclap_global_init` succeeds again. [thread-safe]
 */
void wclap_global_deinit (void);

/*
 * Opens a WCLAP bundle: a folder holding "module.wasm" (the folder is then shown to the guest,
 * read-only, as "/plugin.wclap/"), or a module file given directly (no "/plugin.wclap/").
 * Same as `wclap_open_with_dirs (path, NULL, NULL, NULL)`.
 */
wclap_module* wclap_open (const char* path);

/*
 * Opens a WCLAP bundle as `wclap_open` does and shows the guest three more host folders, read and
 * write: `presets` as "/presets/", `cache` as "/cache/", `var` as "/var/". Each argument is a
 * zero-terminated host path, or NULL for "not shown"; the strings are copied, the caller keeps
 * ownership of them.
 *
 * Returns a new handle owned by the caller (end it with `wclap_close`), or NULL when the bridge is
 * not configured, `path` is NULL, no file can be opened or read, or the module fails to compile or
 * is not a WCLAP. The reason is printed on standard error and kept for the calling thread, where
 * `wclap_get_error (NULL, ...)` reads it until the thread's next open. A module that compiles but
 * then fails while it is set up (host functions, initialisation, its entry's init) still gives a
 * handle: ask `wclap_get_error` with it. [thread-safe]
 */
wclap_module* wclap_open_with_dirs (const char* path, const char* presets, const char* cache, const char* var);

/*
 * Tells whether the module has an error, and copies its text. Returns false, and leaves `buffer`
 * untouched, when there is none. Returns true when there is one: at most `size` - 1 bytes of the
 * text are copied and the rest of the buffer up to `buffer[size - 1]` is filled with zero bytes,
 * so the buffer always holds a NUL-terminated string; with `size` 0 nothing is written (and
 * `buffer` may be NULL). The text is the module's first error, or the last one latched by the
 * module host side. The caller owns `buffer`. [thread-safe]
 *
 * With `module` NULL it tells, in the same way, why the calling thread's last `wclap_open` or
 * `wclap_open_with_dirs` gave no handle: true with the text when that open returned NULL; false
 * when it returned a handle (whose own errors are read with the handle) or the thread has not
 * opened anything. Each thread has its own text (at most 511 bytes), which only its next open
 * replaces or clears; other threads' opens never touch it.
 *
 * That text is the line the open printed on standard error, followed, when the system said why a
 * file couldn't be opened or read, by its reason in parentheses ("Couldn't open ?.wclap/module.wasm
 * or ?.wclap (Too many open files)"). `WCLAP_INVALID_MODULE` comes before it exactly when the
 * failure is the file's own: its bytes are empty or don't validate as WebAssembly, or it lacks or
 * misdeclares what every WCLAP has (a `clap_entry` global of the memory's width, a shared memory
 * import). Any other failure (the engine not configured, a file that couldn't be opened or read, a
 * compile of valid bytes that failed for want of memory, a shared memory the runtime couldn't
 * make) says nothing against the file: the same file may open later.
 */
bool wclap_get_error (wclap_module* module, char* buffer, uint32_t size);

/* How the text of an open that failed because of the file itself begins (see `wclap_get_error`). */
#define WCLAP_INVALID_MODULE "invalid module: "

/*
 * The module's native plug-in factory for the id "clap.plugin-factory" (CLAP_PLUGIN_FACTORY_ID);
 * NULL for any other id or when the guest offers no plug-in factory. The first call asks the guest
 * and copies every plug-in descriptor; later calls answer the same table. The table, its
 * descriptors and their strings belong to the handle and stay valid until `wclap_close`.
 * [thread-safe after the first call]
 */
const clap_plugin_factory_t* wclap_get_factory (wclap_module* module, const char* factory_id);

/*
 * The CLAP version that the guest's `clap_entry` reports (0.0.0 when it could not be read). The
 * record belongs to the handle and stays valid until `wclap_close`. [thread-safe]
 */
const clap_version_t* wclap_version (wclap_module* module);

/*
 * Closes the handle: stops the module's guest threads and releases everything the open made. Every
 * plug-in made from its factory must have been destroyed before (a plug-in left alive aborts the
 * process). A running guest thread is asked to stop and is seen to stop at its next call-deadline
 * check; one that has not stopped within twice the call limit plus 2 seconds (parked in an atomic
 * wait, or running with no limit at all) is left running, and the module's runtime objects are
 * then deliberately leaked instead of freed under it, with a line on standard error saying so.
 * After the call the handle and everything obtained from it (factory, descriptors, version) are
 * invalid. Always returns true.
 */
bool wclap_close (wclap_module* module);

/*
 * Sets the strings that factories put around their plug-ins' descriptors: `id_prefix` before every
 * id, `name_prefix` before and `name_suffix` after every name. NULL counts as "". The strings are
 * copied. Call it before the first factory is asked for; it takes no lock.
 */
void wclap_set_strings (const char* id_prefix, const char* name_prefix, const char* name_suffix);

/*
 * Input events that one process (or params flush) call of a bridged plug-in carries without
 * allocating on the calling thread: the plug-in's native event list is reserved for this many when
 * the plug-in is made, and its guest memory when it is activated. A call with more still works, but
 * grows them there. A host that must not allocate on its audio thread sends at most this many
 * events per block.
 */
#define WCLAP_INPUT_EVENTS_RESERVED 2048

/* The CLAP version the bridge speaks (1.2.7). A static record; never freed. [thread-safe] */
const clap_version_t* wclap_bridge_version (void);

#ifdef __cplusplus
} /* extern "C" */

/*
 * Entry points to the bridge's instance layer, in C++ linkage (not plain C symbols). They work
 * without any handle and bypass the C interface's global state: do not mix them with
 * `wclap_global_init` / `wclap_global_deinit`.
 */
namespace wclap_wasmtime
{
class InstanceGroup;
}

/*
 * Compiles and checks a module from `bytes` (copied; the caller keeps them) and returns a new
 * group owned by the caller (delete it, after every instance started from it). Never null; its
 * failure is read through `wclap_wasmtime::InstanceGroup::error`. Folders as for
 * `wclap_open_with_dirs`, plus `plugin_dir` for "/plugin.wclap/".
 */
wclap_wasmtime::InstanceGroup* createInstanceGroup (const unsigned char* bytes, size_t count, const char* plugin_dir,
                                                    const char* presets, const char* cache, const char* var);

/* Creates the shared engine with the given call time limit; the engine must not exist yet. */
bool instanceGlobalInit (uint32_t time_limit_ms);

/* Stops the epoch ticker and deletes the shared engine; harmless when none exists. */
void instanceGlobalDeinit();
#endif

#endif /* WCLAP_BRIDGE_H */
