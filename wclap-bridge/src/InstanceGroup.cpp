/*
 * Compiles one WebAssembly module on a process-wide engine, checks its `clap_entry` export and
 * memory imports, and holds what the module's instances share. `globalInit` has to run before a
 * group is constructed, because `setup` reads the engine once and latches an error when there is
 * none. The first error is latched for the group's lifetime and later ones are only printed, so
 * callers ask `hasError` or `error` after a step. The rest starts instances, maps guest paths to
 * host folders, passes on thread spawns and lets guest threads wait for the module's
 * initialisation.
 */
#include "InstanceGroup.h"

#include "GuestEventList.h"
#include "Instance.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace wclap_wasmtime
{
// Atomic because the ticker thread loads it while `globalInit` and `globalDeinit` replace it.
std::atomic<wasm_engine_t*> globalWasmEngine { nullptr };
std::atomic<uint64_t> timeLimitEpochs { 0 };

namespace
{
std::atomic<bool> globalEpochRunning { false };
std::thread globalEpochThread;

/** Stops the ticker at process exit (constructed after the thread object, so it runs first). */
struct EpochThreadStopper
{
    // Destroying a `std::thread` that is still joinable calls `std::terminate`, so a process that
    // exits without `globalDeinit` needs this join.
    ~EpochThreadStopper()
    {
        globalEpochRunning = false;
        if (globalEpochThread.joinable())
            globalEpochThread.join();
    }
} epochThreadStopper;

// Advances the engine's epoch about every 10 ms, which is what makes guest deadlines expire. The
// flag is read once a round, so a join waits for at most the current sleep and increment.
void epochThreadFunction()
{
    while (globalEpochRunning)
    {
        if (auto* engine = globalWasmEngine.load())
            wasmtime_engine_increment_epoch (engine);
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

// Wasm names carry a length and no terminating NUL, so the size has to be passed along.
std::string nameOf (const wasm_name_t* name)
{
    return name != nullptr && name->size > 0 ? std::string (name->data, name->size) : std::string();
}
} // namespace

void logMessage (const wasm_byte_vec_t& message)
{
    for (size_t i = 0; i < message.size; ++i)
        std::fputc (message.data[i], stdout);
    std::fputc ('\n', stdout);
    std::fflush (stdout);
}

//==================================================================================================
bool InstanceGroup::globalInit (uint32_t timeLimitMs)
{
    wasm_config_t* config = wasm_config_new();
    if (config == nullptr)
    {
        std::fputs ("couldn't create Wasmtime config\n", stderr);
        return false;
    }
    // A null path makes Wasmtime load its default cache configuration. No engine has taken the
    // config over yet, so the failure path deletes it here.
    if (wasmtime_error_t* error = wasmtime_config_cache_config_load (config, nullptr))
    {
        wasm_byte_vec_t text;
        wasmtime_error_message (error, &text);
        logMessage (text);
        wasm_byte_vec_delete (&text);
        wasmtime_error_delete (error);
        wasm_config_delete (config);
        return false;
    }
    if (timeLimitMs != 0)
    {
        // Has to be set before the engine is created, since it decides whether compiled code
        // contains epoch checks.
        wasmtime_config_epoch_interruption_set (config, true);
        // The division drops up to 9 ms and the first tick may come at once, hence the 2 extra
        // ticks. A limit of 25 ms gives 4 ticks, and the fourth comes at least 30 ms after the
        // first could.
        timeLimitEpochs = timeLimitMs / 10 + 2;
    }
    else
        timeLimitEpochs = 0;

    // The engine takes ownership of the config, so it isn't deleted after this call.
    wasm_engine_t* engine = wasm_engine_new_with_config (config);
    if (engine == nullptr)
    {
        std::fputs ("couldn't create Wasmtime engine\n", stderr);
        return false;
    }
    globalWasmEngine = engine;

    if (timeLimitMs != 0)
    {
        // Set before the thread starts, or its loop could end on the first check.
        globalEpochRunning = true;
        globalEpochThread = std::thread (epochThreadFunction);
    }
    return true;
}

void InstanceGroup::globalDeinit()
{
    // The ticker is joined before the engine is deleted, because it may be using the pointer it
    // loaded. The exchange below leaves null behind, so a second call does nothing.
    if (globalEpochThread.joinable())
    {
        globalEpochRunning = false;
        globalEpochThread.join();
    }
    if (auto* engine = globalWasmEngine.exchange (nullptr))
        wasm_engine_delete (engine);
}

//==================================================================================================
InstanceGroup::InstanceGroup (const unsigned char* bytes, size_t count, const char* plugin, const char* presets,
                              const char* cache, const char* var)
{
    // A null folder leaves its optional empty, and `mapPathInFolder` then maps nothing under that
    // prefix.
    if (plugin != nullptr)
        pluginDir = plugin;
    if (presets != nullptr)
        presetsDir = presets;
    if (cache != nullptr)
        cacheDir = cache;
    if (var != nullptr)
        varDir = var;
    setup (bytes, count);
}

InstanceGroup::~InstanceGroup()
{
    if (sharedMemory != nullptr)
        wasmtime_sharedmemory_delete (sharedMemory);
    if (runtimeError != nullptr)
        wasmtime_error_delete (runtimeError);
    if (eventListModule != nullptr)
        wasmtime_module_delete (eventListModule);
    if (wasmModule != nullptr)
        wasmtime_module_delete (wasmModule);
}

// The order matters: the `clap_entry` type settles `is64`, which the memory check and the event
// list module both depend on. Each failure latches an error and ends the set-up, leaving the
// destructor to free what was already made.
void InstanceGroup::setup (const unsigned char* bytes, size_t count)
{
    wasm_engine_t* engine = globalWasmEngine.load();
    if (engine == nullptr)
    {
        setError ("WASM engine not configured");
        return;
    }
    if (wasmtime_error_t* error = wasmtime_module_new (engine, bytes, count, &wasmModule))
    {
        // Only bytes that don't validate make the module itself bad: a compile of valid bytes fails
        // for want of memory or another resource of the machine, which a later open may have.
        if (wasmtime_error_t* invalid = wasmtime_module_validate (engine, bytes, count))
        {
            invalidModule = true;
            wasmtime_error_delete (invalid);
        }
        setError (error);
        return;
    }

    wasm_exporttype_vec_t exports;
    wasmtime_module_exports (wasmModule, &exports);
    // Counts as missing until the loop finds it. An i32 global clears the problem, an i64 global
    // also sets `is64`, and a global of another type, such as f32, is refused.
    const char* exportProblem = "clap_entry not exported";
    for (size_t i = 0; i < exports.size; ++i)
    {
        if (nameOf (wasm_exporttype_name (exports.data[i])) != "clap_entry")
            continue;
        const wasm_externtype_t* type = wasm_exporttype_type (exports.data[i]);
        if (wasm_externtype_kind (type) != WASM_EXTERN_GLOBAL)
        {
            exportProblem = "clap_entry is not a global (value) export";
            break;
        }
        const auto kind = wasm_valtype_kind (wasm_globaltype_content (wasm_externtype_as_globaltype_const (type)));
        if (kind == WASM_I32)
        {
            exportProblem = nullptr;
            continue;
        }
        if (kind == WASM_I64)
        {
            exportProblem = nullptr;
            is64 = true;
            break;
        }
        exportProblem = "clap_entry must be 32-bit or 64-bit memory address";
        break;
    }
    // The names and types read in the loop belong to this vector, so it is deleted only after
    // their last use. The problem texts are literals and outlive it.
    wasm_exporttype_vec_delete (&exports);
    if (exportProblem != nullptr)
    {
        refuse (exportProblem);
        return;
    }

    wasm_importtype_vec_t imports;
    wasmtime_module_imports (wasmModule, &imports);
    for (size_t i = 0; i < imports.size && ! hasError(); ++i)
    {
        const wasm_externtype_t* type = wasm_importtype_type (imports.data[i]);
        if (wasm_externtype_kind (type) != WASM_EXTERN_MEMORY)
            continue;
        const wasm_memorytype_t* memoryType = wasm_externtype_as_memorytype_const (type);
        // The last branch both creates the memory and tests the result: `setError` answers false
        // for a null error, so its body runs on success. A second memory import finds
        // `sharedMemory` set and is refused.
        if (! wasmtime_memorytype_isshared (memoryType))
            refuse ("imports non-shared memory");
        else if (wasmtime_memorytype_is64 (memoryType) != is64)
            refuse (wasmtime_memorytype_is64 (memoryType) ? "64-bit memory but 32-bit clap_entry"
                                                            : "32-bit memory but 64-bit clap_entry");
        else if (sharedMemory != nullptr)
            refuse ("multiple memory imports");
        else if (! setError (wasmtime_sharedmemory_new (engine, memoryType, &sharedMemory)))
        {
            if (sharedMemory == nullptr)
                setError ("Shared memory wasn't created");
            sharedMemoryModule = nameOf (wasm_importtype_module (imports.data[i]));
            sharedMemoryName = nameOf (wasm_importtype_name (imports.data[i]));
        }
    }
    wasm_importtype_vec_delete (&imports);
    if (hasError())
        return;

    // Stays -1 when there is no shared memory or its type states no maximum.
    int64_t sharedMaximumPages = -1;
    if (sharedMemory != nullptr)
    {
        wasm_memorytype_t* type = wasmtime_sharedmemory_type (sharedMemory);
        uint64_t maximum = 0;
        if (wasmtime_memorytype_maximum (type, &maximum))
            sharedMaximumPages = static_cast<int64_t> (maximum);
        wasm_memorytype_delete (type);
    }
    wasmtime_error_t* error = nullptr;
    eventListModule = compileInputEventList (engine, is64, sharedMaximumPages, error);
    if (eventListModule == nullptr)
    {
        // With an error object, this call latches it and the next text is only printed. With a
        // null one, this call does nothing and the text below becomes the group's error.
        setError (error);
        setError ("couldn't compile the input event list");
    }
}

// For faults in the module's own bytes, which opening it again can't cure, unlike a failure for
// want of resources.
void InstanceGroup::refuse (const char* text)
{
    invalidModule = true;
    setError (text);
}

//==================================================================================================
std::optional<std::string> InstanceGroup::error() const
{
    // At most one of the two sources is set, since both are written only while nothing is latched.
    // The answer is a copy, with a runtime message cut to 255 bytes.
    std::lock_guard lock (groupMutex);
    if (errorMessage != nullptr)
        return std::string (errorMessage);
    if (runtimeError != nullptr)
    {
        wasm_byte_vec_t text;
        wasmtime_error_message (runtimeError, &text);
        std::string result (text.data, std::min<size_t> (text.size, 255));
        wasm_byte_vec_delete (&text);
        return result;
    }
    return std::nullopt;
}

// Keeps the pointer and not a copy, so the text has to outlive the group, as string literals do.
// The result is true even when an earlier error stays in place.
bool InstanceGroup::setError (const char* text)
{
    std::lock_guard lock (groupMutex);
    if (! errorLatched)
    {
        errorMessage = text;
        // Stored after the message with release order, so a thread that sees the flag through an
        // acquire load also sees the message.
        errorLatched.store (true, std::memory_order_release);
    }
    else
    {
        std::fprintf (stderr, "WCLAP: %s\n", text);
        std::fflush (stderr);
    }
    return true;
}

// Takes ownership of the error: a latched one is kept until the destructor, a later one is logged
// and deleted here. Null means success and answers false, so a Wasmtime call can be wrapped
// directly.
bool InstanceGroup::setError (wasmtime_error_t* error)
{
    if (error == nullptr)
        return false;
    std::lock_guard lock (groupMutex);
    if (! errorLatched)
    {
        runtimeError = error;
        errorLatched.store (true, std::memory_order_release);
    }
    else
    {
        wasm_byte_vec_t text;
        wasmtime_error_message (error, &text);
        logMessage (text);
        wasm_byte_vec_delete (&text);
        wasmtime_error_delete (error);
    }
    return true;
}

// Takes ownership of the trap; null means the call ended normally. The full trap message goes to
// the log, because the latch keeps only one of the two fixed texts.
bool InstanceGroup::setError (wasm_trap_t* trap, const char* timeoutText, const char* trapText)
{
    if (trap == nullptr)
        return false;
    wasm_byte_vec_t text;
    wasm_trap_message (trap, &text);
    logMessage (text);
    wasm_byte_vec_delete (&text);
    wasmtime_trap_code_t code = 0;
    // Passing the epoch deadline raises the interrupt code. A trap without a code makes the first
    // call answer false and counts as an ordinary trap.
    const bool timedOut = wasmtime_trap_code (trap, &code) && code == WASMTIME_TRAP_CODE_INTERRUPT;
    setError (timedOut ? timeoutText : trapText);
    wasm_trap_delete (trap);
    return true;
}

//==================================================================================================
std::unique_ptr<wclap::Instance> InstanceGroup::startInstance()
{
    // Without shared memory the module gets a single instance, and later calls answer null. That
    // one is set up with the lock held, and the result of `setup` isn't passed on, so callers have
    // to look at the group's error.
    std::unique_lock lock (groupMutex);
    if (soleInstance != nullptr)
        return nullptr;
    auto instance = std::make_unique<wclap::Instance> (this);
    if (sharedMemory == nullptr)
        soleInstance = instance.get();
    else
        lock.unlock(); // instances of a shared-memory module may be set up in parallel
    instance->setup();
    return instance;
}

std::optional<std::string> InstanceGroup::mapPath (const std::string& guestPath) const
{
    const auto mapped = mapPathInFolder (guestPath);
    if (! mapped)
        return std::nullopt;
    return (std::filesystem::path (mapped->folder) / mapped->rest).string();
}

std::optional<InstanceGroup::MappedPath> InstanceGroup::mapPathInFolder (const std::string& guestPath) const
{
    const std::pair<const char*, const std::optional<std::string>*> folders[] = {
        { "/plugin.wclap/", &pluginDir }, { "/presets/", &presetsDir }, { "/cache/", &cacheDir }, { "/var/", &varDir }
    };
    if (guestPath.find ('\0') != std::string::npos)
        return std::nullopt; // a host path would end at the NUL, after the ".." checks below
    for (const auto& [prefix, folder] : folders)
    {
        const std::string_view p (prefix);
        // The prefixes end in a slash, so neither "/var" nor "/various/x" matches "/var/".
        if (! folder->has_value() || guestPath.compare (0, p.size(), p) != 0)
            continue;
        const std::string rest = guestPath.substr (p.size());
        // Joining a `std::filesystem::path` with an absolute path drops the left side, so
        // "/cache//tmp" would otherwise map to "/tmp".
        if (! rest.empty() && rest.front() == '/')
            return std::nullopt;
        // Resolve "." and ".." within the rest alone: climbing above the folder is refused.
        int depth = 0;
        // Counts how far below the folder each component leads. "a/../b" goes 1, 0, 1 and passes;
        // "a/../../b" goes 1, 0, -1 and is refused. The accepted rest is returned as written, dots
        // included.
        size_t begin = 0;
        while (begin <= rest.size())
        {
            size_t slash = rest.find ('/', begin);
            if (slash == std::string::npos)
                slash = rest.size();
            const std::string_view component (rest.data() + begin, slash - begin);
            if (component == "..")
            {
                if (--depth < 0)
                    return std::nullopt;
            }
            else if (! component.empty() && component != ".")
                ++depth;
            begin = slash + 1;
        }
        return MappedPath { **folder, rest };
    }
    return std::nullopt;
}

// The first value is both the argument coming in and the result going out. The guest gets -1 when
// no spawn function is set.
wasm_trap_t* InstanceGroup::wtWasiThreadSpawn (void* env, wasmtime_caller_t*, wasmtime_val_raw_t* values, size_t count)
{
    auto* group = static_cast<InstanceGroup*> (env);
    if (count == 0)
        return nullptr;
    void* context;
    ThreadSpawnFn spawn;
    {
        // Context and function are copied as a pair under the lock that `setThreadSpawn` takes,
        // and the call is made after letting it go, so a slow spawn doesn't block that method.
        std::lock_guard lock (group->threadSpawnMutex);
        context = group->threadSpawnContext;
        spawn = group->threadSpawn;
    }
    int32_t result = -1;
    if (spawn != nullptr)
    {
        // The cast through `uint32_t` keeps a high 32-bit address from being sign-extended:
        // 0x80000000 stays that value and doesn't become 0xFFFFFFFF80000000.
        const uint64_t startArg = group->is64 ? static_cast<uint64_t> (values[0].i64) : static_cast<uint32_t> (values[0].i32);
        result = spawn (context, startArg);
    }
    // Clears the whole 64-bit slot first, since the i32 write covers only four bytes of it.
    values[0].i64 = 0;
    values[0].i32 = result;
    return nullptr;
}

void InstanceGroup::setThreadSpawn (void* context, ThreadSpawnFn spawn)
{
    std::lock_guard lock (threadSpawnMutex);
    threadSpawnContext = context;
    threadSpawn = spawn;
}

//==================================================================================================
void InstanceGroup::markInitialised()
{
    {
        // Storing under the mutex keeps the change from falling between a waiter's check and its
        // wait, where the notification would be missed.
        std::lock_guard lock (initialisedMutex);
        isInitialised.store (true, std::memory_order_release);
    }
    initialisedChanged.notify_all();
}

// Answers true once the module is initialised, even if an error was latched as well, because the
// loop condition is tested first.
bool InstanceGroup::waitUntilInitialised (const std::atomic<bool>& stopRequested)
{
    std::unique_lock lock (initialisedMutex);
    while (! isInitialised.load (std::memory_order_acquire))
    {
        if (hasError() || stopRequested.load())
            return false;
        // Neither an error nor a stop request notifies this condition variable, so the wait is cut
        // into 10 ms pieces to notice them.
        initialisedChanged.wait_for (lock, std::chrono::milliseconds (10));
    }
    return true;
}

} // namespace wclap_wasmtime
