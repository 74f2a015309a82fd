#pragma once
// The per-module state of the bridge that the factory, the plug-in proxies and the host callbacks
// share: the group and its main instance, the arenas, the plug-in index, the guest-side templates
// of the CLAP host structures, the guest threads and the module's error latch.

#include "IndexLookup.h"
#include "Instance.h"
#include "InstanceGroup.h"
#include "MemoryArena.h"

#include <clap/version.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace wclap_bridge
{
template <bool is64>
class Plugin;

/**
    The module host side of one opened module, for guests of one address width (`is64` true:
    memory64, 8-byte guest addresses and function indices; false: wasm32, 4-byte).

    Owned by the bridge handle (`wclap_bridge::WclapModule`) through its width's `WclapModule`;
    built and torn down on the thread that opens and closes the handle. The error latch may be used
    from any thread; `threads` is guarded by `threadsMutex`; the plug-in index by its own lock. The
    templates, the host extension structures and the port-type strings are written while the module
    is built (before the guest's entry init runs) and only read afterwards.

    Lock order of a module and its plug-ins, outermost first; a thread holding one of these takes
    only locks further down the list:
      1. an arena's lock: a plug-in's own arena (process, params flush), a pooled arena (every other
         extension call, plug-in creation), the global arena (while the module is built);
      2. the main instance's call lock, then a plug-in's own instance's (`Plugin::onPluginInstance`);
      3. a plug-in's event lock (`Plugin::EventCall`) or stream lock (`PluginState::StreamCall`);
      4. the plug-in index's lock: shared for the length of a host function (`PluginUse`, which a
         guest call reaches holding 2), exclusive in `retain` and `release`, which take nothing
         while they hold it (a released proxy is deleted after it);
      5. a plug-in's web-view send lock (the guest's send, inside a host function), then its gui's
         window lock (`ClapWebviewGui`); inside a process or params flush both are only tried, and
         a send that finds either held is dropped;
      6. the arena pool's lock, under which nothing is taken (a new arena's guest memory is had
         after it was let go).
    One exception is the native host's to keep safe: a call it makes back into the plug-in from
    inside a host function takes 1 to 3 again under 4. On the thread of a guest call on the main
    instance that finds the call lock already held; from a guest thread it would wait for it while
    holding 4, so a host should post such work rather than call back at once.
*/
template <bool is64>
class ModuleHostBase
{
public:
    using Address = std::conditional_t<is64, uint64_t, uint32_t>;
    using Arena = wclap::MemoryArena<wclap::Instance, is64>;
    using ArenaPool = wclap::MemoryArenaPool<wclap::Instance, is64>;
    using PluginType = Plugin<is64>;

    /** Size in bytes of a guest address or function index. */
    static constexpr uint32_t pointerSize = is64 ? 8 : 4;

    //==============================================================================================
    // Guest-side layouts of the structures whose images the module keeps.
    static constexpr uint32_t hostDataOffset = is64 ? 16 : 12;
    static constexpr uint32_t hostSize = is64 ? 88 : 48;
    /** Offset of get_extension; request_restart, request_process, request_callback follow. */
    static constexpr uint32_t hostFunctionsOffset = hostDataOffset + 5 * pointerSize;
    static constexpr uint32_t inputEventsSize = 3 * pointerSize;  // ctx, size, get
    static constexpr uint32_t outputEventsSize = 2 * pointerSize; // ctx, try_push
    static constexpr uint32_t streamSize = 2 * pointerSize;       // ctx, read or write

    /** One running guest thread; `id` is its slot in `threads`. */
    struct Thread
    {
        Thread (uint32_t threadId, uint64_t arg, std::unique_ptr<wclap::Instance> ownInstance)
            : id (threadId), startArg (arg), instance (std::move (ownInstance))
        {
        }

        /** A thread still running here is asked to stop and joined before its instance goes. */
        ~Thread()
        {
            if (thread.joinable())
            {
                instance->stopRequested = true;
                thread.join();
            }
        }

        const uint32_t id;
        const uint64_t startArg;
        std::thread thread;
        std::unique_ptr<wclap::Instance> instance;
    };

    //==============================================================================================
    /** Takes the group over and starts its main instance; see the derived `ModuleHost`. */
    explicit ModuleHostBase (wclap_wasmtime::InstanceGroup* ownedGroup)
        : group (ownedGroup), mainInstance (group->startInstance())
    {
        arenaPool = std::make_unique<ArenaPool> (mainInstance.get());
        threads.emplace_back(); // thread ids start at 1
    }

    virtual ~ModuleHostBase() = default;

    ModuleHostBase (const ModuleHostBase&) = delete;
    ModuleHostBase& operator= (const ModuleHostBase&) = delete;

    //==============================================================================================
    /** Registers the module's host functions into `instance`, in the fixed order that gives every
        instance of the module the same function indices. False (error latched) on a failure or an
        index that differs from the main instance's. [any thread; one registration per instance] */
    virtual bool addHostFunctions (wclap::Instance& instance) = 0;

    /** Latches `text` as the module's error (the last one latched wins). [thread-safe] */
    void setError (const std::string& text)
    {
        std::lock_guard lock (errorMutex);
        errorMessage = text;
        hasError.store (true, std::memory_order_release);
    }

    /** Copies the module's error into `buffer` (at most size − 1 bytes, the rest up to
        buffer[size − 1] zeroed, nothing written for size 0) and answers true; false, with the
        buffer untouched, when the module has no error. A group error is taken over while the
        module's own flag is clear. [thread-safe] */
    bool getError (char* buffer, uint32_t size)
    {
        if (! hasError.load (std::memory_order_acquire))
        {
            auto groupError = group->error();
            if (! groupError)
                return false;
            setError (*groupError);
        }
        std::lock_guard lock (errorMutex);
        if (size == 0)
            return true;
        const size_t count = std::min<size_t> (errorMessage.size(), size - 1);
        std::memcpy (buffer, errorMessage.data(), count);
        std::memset (buffer + count, 0, size - count);
        return true;
    }

    /** True when the module or its group has an error. [thread-safe] */
    bool failed() const noexcept { return hasError.load (std::memory_order_acquire) || group->hasError(); }

    //==============================================================================================
    // Guest memory through the main instance: false or 0 when the bytes are outside memory.
    template <class T>
    bool readGuest (uint64_t address, T& value) const
    {
        return mainInstance->read (address, value);
    }
    Address readAddress (uint64_t address) const
    {
        Address value = 0;
        return readGuest (address, value) ? value : 0;
    }

    /** Stands for "no plug-in": no slot of the index has this number. */
    static constexpr uint32_t noPluginIndex = 0xffffffffu;

    /** The plug-in index a guest host structure, event list or stream names: the low 32 bits of
        its host_data or ctx field, or `noPluginIndex` when the field lies outside guest memory
        (reading it as 0 would name another plug-in). */
    uint32_t indexAt (uint64_t address) const
    {
        uint32_t index = 0;
        return readGuest (address, index) ? index : noPluginIndex;
    }

    //==============================================================================================
    std::unique_ptr<wclap_wasmtime::InstanceGroup> group;
    std::unique_ptr<wclap::Instance> mainInstance;
    std::unique_ptr<ArenaPool> arenaPool;
    std::unique_ptr<Arena> globalArena;

    std::atomic<bool> hasError { false };
    std::string errorMessage;
    std::mutex errorMutex;

    clap_version_t clapVersion { 0, 0, 0 };
    Address clapEntry = 0;

    wclap::IndexLookup<PluginType> plugins;

    /** Byte images of the guest structures; function indices filled by `addHostFunctions`, ctx and
        host_data zero. */
    std::array<unsigned char, hostSize> hostTemplate {};
    std::array<unsigned char, inputEventsSize> inputEventsTemplate {};
    std::array<unsigned char, outputEventsSize> outputEventsTemplate {};
    std::array<unsigned char, streamSize> istreamTemplate {};
    std::array<unsigned char, streamSize> ostreamTemplate {};

    /** Guest addresses of "mono", "stereo", "surround", "ambisonic", "(unknown host port type)". */
    Address portMono = 0, portStereo = 0, portSurround = 0, portAmbisonic = 0, portUnknown = 0;

    std::mutex threadsMutex;
    std::vector<std::unique_ptr<Thread>> threads;
};

} // namespace wclap_bridge
