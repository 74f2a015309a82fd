#pragma once
// One opened WCLAP module in the shared wasmtime engine: its compiled code, what its imports and
// exports say about it (memory width, shared memory), the host folders the guest may see, the
// module's first-error latch, and the instances started from it.

#include <wasmtime.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wclap
{
class Instance;
}

namespace wclap_wasmtime
{
/** The one engine of the process, null while none is configured. [thread-safe] */
extern std::atomic<wasm_engine_t*> globalWasmEngine;
/** Epoch ticks each guest call may run (limit in ms / 10 + 2); 0 means no deadline. [thread-safe] */
extern std::atomic<uint64_t> timeLimitEpochs;

/** Writes a runtime message (bytes without terminator) and a newline to standard output. */
void logMessage (const wasm_byte_vec_t& message);

/**
    A compiled WCLAP module and its first-error latch.

    Owned by the module host side (one per opened bundle); the instances it hands out are owned by
    their caller and must all be destroyed before the group. Construction and destruction happen on
    the thread that opens and closes the bundle; the latch, `mapPath` and `startInstance` may be used
    from any thread.
*/
class InstanceGroup
{
public:
    /** Starts a guest thread: answers the new thread id (positive) or a negative failure. */
    using ThreadSpawnFn = int32_t (*) (void* context, uint64_t startArg);

    //==============================================================================================
    /** Creates the shared engine (compiled-code cache on; epoch interruption and the 10 ms ticker
        thread when `timeLimitMs` is not 0). No engine may exist yet. [main-thread] */
    static bool globalInit (uint32_t timeLimitMs);
    /** Stops the ticker and deletes the engine; harmless when none exists. [main-thread] */
    static void globalDeinit();

    //==============================================================================================
    /** Compiles and checks the module. Never throws: the outcome is read through `error`. Each
        folder is a zero-terminated host path or null (not shown to the guest). */
    InstanceGroup (const unsigned char* bytes, size_t count, const char* pluginDir, const char* presetsDir,
                   const char* cacheDir, const char* varDir);
    ~InstanceGroup();

    InstanceGroup (const InstanceGroup&) = delete;
    InstanceGroup& operator= (const InstanceGroup&) = delete;

    //==============================================================================================
    /** The first error as text (a runtime error's message is cut to 255 bytes), or none. [thread-safe] */
    std::optional<std::string> error() const;
    /** Fast test of the latch, without its lock; the latch itself decides under the lock. [thread-safe] */
    bool hasError() const noexcept { return errorLatched.load (std::memory_order_acquire); }
    /** True when construction failed because of the module itself: its bytes don't validate, or it
        lacks or misdeclares what every WCLAP has (its clap_entry, its memory import). False for a
        failure of the machine or runtime (a compile that ran out of memory while the bytes validate,
        a shared memory that couldn't be made). Read-only after construction. */
    bool moduleIsInvalid() const noexcept { return invalidModule; }

    /** Latches a static text as the first error, or prints it ("WCLAP: " on standard error) when
        the group already has one. Always true. [thread-safe] */
    bool setError (const char* text);
    /** Takes over a runtime error (first error) or prints and deletes it. False for null. [thread-safe] */
    bool setError (wasmtime_error_t* error);
    /** Prints the trap's message (standard output) and latches `timeoutText` for an epoch interrupt,
        else `trapText`; deletes the trap. False for null. [thread-safe] */
    bool setError (wasm_trap_t* trap, const char* timeoutText, const char* trapText);

    //==============================================================================================
    /** A new instance set up against this group (owned by the caller), or null for a second instance
        of a module without shared memory. A failed setup still returns the instance: the failure is
        in the latch. [thread-safe] */
    std::unique_ptr<wclap::Instance> startInstance();

    /** The host path of a guest path under "/plugin.wclap/", "/presets/", "/cache/" or "/var/", or
        none: unmapped prefixes, relative paths, absolute rests, ".." that climbs above the folder and
        embedded NUL bytes all answer none. Touches nothing on disk. [thread-safe] */
    std::optional<std::string> mapPath (const std::string& guestPath) const;

    /** A guest path as `mapPath` maps it, before the two parts are joined. */
    struct MappedPath
    {
        std::string folder; ///< the host folder of the guest folder the path is under
        std::string rest;   ///< the path inside it, as the guest wrote it
    };
    /** `mapPath` in its two parts (same rules, same answers). [thread-safe] */
    std::optional<MappedPath> mapPathInFolder (const std::string& guestPath) const;

    /** The guest import "wasi" "thread-spawn": forwards to the installed callback, −1 without one. */
    static wasm_trap_t* wtWasiThreadSpawn (void* env, wasmtime_caller_t* caller, wasmtime_val_raw_t* values, size_t count);

    /** Installs (or, with nulls, clears) the thread-spawn callback of the module host side. The pair
        is swapped under a lock of its own, so a spawn never sees half of it. [thread-safe] */
    void setThreadSpawn (void* context, ThreadSpawnFn spawn);

    //==============================================================================================
    /** True once the module's one-time initialisation succeeded. [thread-safe] */
    bool initialised() const noexcept { return isInitialised.load (std::memory_order_acquire); }
    /** Sets the initialised flag and wakes the guest threads waiting for it. [thread-safe] */
    void markInitialised();
    /** Blocks a guest thread until the module is initialised. Gives up (false) when the group gets an
        error or `stopRequested` is set; polls those every 10 ms. [thread-safe] */
    bool waitUntilInitialised (const std::atomic<bool>& stopRequested);

    //==============================================================================================
    // Read-only after construction.
    wasmtime_module_t* wasmModule = nullptr;
    /** The bridge's input event list for this module's memory (`GuestEventList.h`), instantiated
        into every instance's store. */
    wasmtime_module_t* eventListModule = nullptr;
    wasmtime_sharedmemory_t* sharedMemory = nullptr;
    std::string sharedMemoryModule, sharedMemoryName;
    std::optional<std::string> pluginDir, presetsDir, cacheDir, varDir;
    bool is64 = false;

    /** Guards the latch and the one-time initialisation (recursive: init runs guest code that may
        latch errors). */
    mutable std::recursive_mutex groupMutex;

private:
    void setup (const unsigned char* bytes, size_t count);

    std::atomic<bool> isInitialised { false };
    std::mutex initialisedMutex;
    std::condition_variable initialisedChanged;

    /** Latches `text` as a failure of the module itself (see `moduleIsInvalid`). [construction] */
    void refuse (const char* text);

    std::atomic<bool> errorLatched { false };
    bool invalidModule = false;
    wasmtime_error_t* runtimeError = nullptr;
    const char* errorMessage = nullptr;

    std::atomic<wclap::Instance*> soleInstance { nullptr };

    std::mutex threadSpawnMutex;
    void* threadSpawnContext = nullptr;
    ThreadSpawnFn threadSpawn = nullptr;
};

} // namespace wclap_wasmtime
