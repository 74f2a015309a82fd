// The bridge's exported C interface: the process-wide engine configuration and the handles of
// opened WCLAP bundles.
#include "wclap_bridge.h"

#include "BridgeSettings.h"
#include "InstanceGroup.h"
#include "WclapModule.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace wclap_bridge
{
/**
    One opened bundle, as the C interface hands it out: exactly one of the two modules is set, chosen
    by the group's memory width. Owned by the caller of `wclap_open*` until `wclap_close`.
*/
class WclapModule
{
public:
    std::unique_ptr<wclap_bridge32::WclapModule> module32;
    std::unique_ptr<wclap_bridge64::WclapModule> module64;
};
} // namespace wclap_bridge

namespace
{
std::mutex globalInitMutex;
std::atomic<bool> globalInitOK { false };
std::atomic<uint64_t> globalInitMs { 0 };
std::atomic<uint64_t> activeWclapCount { 0 };
constexpr clap_version_t bridgeVersion { 1, 2, 7 };

[[noreturn]] void fail (const char* message)
{
    std::fprintf (stderr, "%s\n", message);
    std::fflush (stderr);
    std::abort();
}

wclap_bridge::WclapModule& checked (wclap_module* handle)
{
    if (handle == nullptr)
        fail ("null WCLAP pointer");
    return *handle;
}

/** Why the last open of this thread gave no handle (`wclap_get_error` without a handle). Plain
    bytes, so that the thread's copy needs no destructor. */
struct OpenFailure
{
    bool failed = false;
    char text[512] = {};
};
thread_local OpenFailure lastOpenFailure;

/** A system error number as text, whichever strerror_r the C library has. */
[[maybe_unused]] const char* describe (int result, const char* buffer) { return result == 0 ? buffer : "unknown error"; }
[[maybe_unused]] const char* describe (const char* result, const char*) { return result; }
std::string systemReason (int number)
{
    char buffer[128] = {};
    return describe (strerror_r (number, buffer, sizeof (buffer)), buffer);
}

/** Ends an open that gives no handle: `message` (the line on standard error) and, when known,
    the system's `reason` after it in parentheses, marked as a module the bridge refuses when
    `invalid`, becomes this thread's open failure. Answers null. */
wclap_module* openFailed (const std::string& message, const std::string& reason = {}, bool invalid = false)
{
    std::fprintf (stderr, "%s\n", message.c_str());
    std::fflush (stderr);
    std::string text = invalid ? WCLAP_INVALID_MODULE : "";
    text += message;
    if (! reason.empty())
        text += " (" + reason + ")";
    auto& failure = lastOpenFailure;
    const size_t count = std::min (text.size(), sizeof (failure.text) - 1);
    std::memcpy (failure.text, text.data(), count);
    failure.text[count] = 0;
    failure.failed = true;
    return nullptr;
}

/** Reads an opened file to its end and closes it; false, with `reason` set, when a read fails or
    the bytes don't fit in memory. */
bool readWhole (std::FILE* file, std::vector<unsigned char>& bytes, std::string& reason)
{
    unsigned char buffer[65536];
    try
    {
        for (;;)
        {
            const size_t count = std::fread (buffer, 1, sizeof (buffer), file);
            if (count == 0)
                break;
            bytes.insert (bytes.end(), buffer, buffer + count);
        }
        if (std::ferror (file))
            reason = systemReason (errno);
    }
    catch (const std::bad_alloc&)
    {
        reason = systemReason (ENOMEM);
    }
    std::fclose (file);
    return reason.empty();
}

/** Shuts a module down and destroys it, or leaves it (and its runtime objects) alive for good when
    a guest thread could not be stopped: freeing them under a running thread is never safe. */
template <class Module>
void closeModule (std::unique_ptr<Module>& module)
{
    if (module == nullptr)
        return;
    if (module->shutdown())
    {
        module.reset();
        return;
    }
    std::fprintf (stderr,
                  "WCLAP: guest threads did not stop on close; leaking the module's runtime objects (instances, "
                  "store, compiled module) instead of freeing them under a running thread\n");
    std::fflush (stderr);
    (void) module.release();
}
} // namespace

extern "C" {

bool wclap_global_init (uint32_t timeLimitMs)
{
    std::lock_guard lock (globalInitMutex);
    if (globalInitOK)
    {
        if (globalInitMs == timeLimitMs)
            return true;
        if (activeWclapCount != 0)
            fail ("Tried to reconfigure WCLAP bridge while WCLAPs are still active");
        wclap_wasmtime::InstanceGroup::globalDeinit();
        globalInitOK = false;
    }
    globalInitMs = timeLimitMs;
    globalInitOK = wclap_wasmtime::InstanceGroup::globalInit (timeLimitMs);
    return globalInitOK;
}

void wclap_global_deinit (void)
{
    std::lock_guard lock (globalInitMutex);
    if (! globalInitOK)
        return;
    if (activeWclapCount != 0)
        fail ("Tried to de-init WCLAP bridge while WCLAPs are still active");
    wclap_wasmtime::InstanceGroup::globalDeinit();
    globalInitOK = false;
}

wclap_module* wclap_open (const char* path) { return wclap_open_with_dirs (path, nullptr, nullptr, nullptr); }

wclap_module* wclap_open_with_dirs (const char* path, const char* presets, const char* cache, const char* var)
{
    lastOpenFailure.failed = false;
    if (! globalInitOK)
        return openFailed ("WASM engine not configured - did wclap_global_init() succeed?");
    if (path == nullptr)
        return openFailed ("WCLAP path was null");

    std::string candidate = path;
    if (candidate.empty() || candidate.back() != '/')
        candidate += candidate.empty() ? "" : "/";
    candidate += "module.wasm";

    const char* pluginDir = path;
    std::FILE* file = std::fopen (candidate.c_str(), "rb");
    if (file == nullptr)
    {
        file = std::fopen (path, "rb");
        if (file == nullptr)
            return openFailed ("Couldn't open ?.wclap/module.wasm or ?.wclap", systemReason (errno));
        pluginDir = nullptr;
    }
    std::vector<unsigned char> bytes;
    std::string reason;
    if (! readWhole (file, bytes, reason))
        return openFailed ("Couldn't read WASM file", reason);
    if (bytes.empty())
        return openFailed ("Couldn't read WASM file", "the file is empty", true);

    auto group = std::make_unique<wclap_wasmtime::InstanceGroup> (bytes.data(), bytes.size(), pluginDir, presets,
                                                                   cache, var);
    bytes = {};
    if (auto text = group->error())
        return openFailed (*text, {}, group->moduleIsInvalid());

    ++activeWclapCount;
    auto handle = std::make_unique<wclap_bridge::WclapModule>();
    if (group->is64)
        handle->module64 = std::make_unique<wclap_bridge64::WclapModule> (group.release());
    else
        handle->module32 = std::make_unique<wclap_bridge32::WclapModule> (group.release());
    return handle.release();
}

bool wclap_get_error (wclap_module* module, char* buffer, uint32_t size)
{
    if (module == nullptr)
    {
        const auto& failure = lastOpenFailure;
        if (! failure.failed)
            return false;
        if (size != 0)
        {
            const size_t count = std::min<size_t> (std::strlen (failure.text), size - 1);
            std::memcpy (buffer, failure.text, count);
            std::memset (buffer + count, 0, size - count);
        }
        return true;
    }
    auto& handle = *module;
    if (handle.module32 != nullptr)
        return handle.module32->getError (buffer, size);
    return handle.module64->getError (buffer, size);
}

const clap_plugin_factory_t* wclap_get_factory (wclap_module* module, const char* factoryId)
{
    auto& handle = checked (module);
    if (handle.module32 != nullptr)
        return handle.module32->getFactory (factoryId);
    return handle.module64->getFactory (factoryId);
}

const clap_version_t* wclap_version (wclap_module* module)
{
    auto& handle = checked (module);
    if (handle.module32 != nullptr)
        return &handle.module32->clapVersion;
    return &handle.module64->clapVersion;
}

bool wclap_close (wclap_module* module)
{
    std::unique_ptr<wclap_bridge::WclapModule> handle (&checked (module));
    --activeWclapCount;
    closeModule (handle->module32);
    closeModule (handle->module64);
    return true;
}

void wclap_set_strings (const char* idPrefix, const char* namePrefix, const char* nameSuffix)
{
    wclap_bridge::pluginIdPrefix = idPrefix != nullptr ? idPrefix : "";
    wclap_bridge::pluginNamePrefix = namePrefix != nullptr ? namePrefix : "";
    wclap_bridge::pluginNameSuffix = nameSuffix != nullptr ? nameSuffix : "";
}

const clap_version_t* wclap_bridge_version (void) { return &bridgeVersion; }

} // extern "C"

wclap_wasmtime::InstanceGroup* createInstanceGroup (const unsigned char* bytes, size_t count, const char* pluginDir,
                                                    const char* presets, const char* cache, const char* var)
{
    return new wclap_wasmtime::InstanceGroup (bytes, count, pluginDir, presets, cache, var);
}

bool instanceGlobalInit (uint32_t timeLimitMs) { return wclap_wasmtime::InstanceGroup::globalInit (timeLimitMs); }

void instanceGlobalDeinit() { wclap_wasmtime::InstanceGroup::globalDeinit(); }
