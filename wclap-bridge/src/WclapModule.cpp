/*
 * Brings a guest module up, runs its threads, finds its plug-in factory and takes it all down
 * again. The constructor registers the host functions, starts the main instance, writes the host's
 * extension tables into guest memory and then calls the entry's init, in that order, because each
 * step uses what the one before left. Guest threads get an instance of their own, with the same
 * functions at the same indices, and live in `threads` under `threadsMutex`. shutdown asks them to
 * stop and must succeed before the module may be destroyed.
 */
#include "WclapModule.h"

#include "HostCallbacks.h"
#include "Plugin.h"
#include "PluginFactory.h"
#if __has_include("PluginState.h")
#include "PluginState.h"
#endif
#include "WrappedFn.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace wclap_bridge
{
namespace
{
// Writes as many bytes as the value's type has, so callers must pass a guest-width address: 4
// bytes for a 32-bit guest, 8 for a 64-bit one.
template <class Address>
void putAddress (unsigned char* bytes, uint32_t offset, Address value)
{
    std::memcpy (bytes + offset, &value, sizeof (value));
}

/** One raw guest value holding a guest address of the module's width. */
template <bool is64>
wasmtime_val_raw_t addressValue (uint64_t address)
{
    wasmtime_val_raw_t value;
    // The value is a union, and a 32-bit address fills only part of it; clearing it first leaves
    // no indeterminate bytes.
    std::memset (&value, 0, sizeof (value));
    if constexpr (is64)
        value.i64 = static_cast<int64_t> (address);
    else
        value.i32 = static_cast<int32_t> (static_cast<uint32_t> (address));
    return value;
}

/** The guest stream functions: the proxy's state support once it has streams, else functions that
    answer -1 (no stream in progress). */
template <class P>
struct StreamFunctions
{
    using Address = typename P::Address;
    // Tests for the members themselves, so the choice is made at compile time and all three must
    // exist before the real stream functions are used.
    static constexpr bool proxyHasStreams = requires (P& p) {
        p.streamMutex;
        p.currentIstream;
        p.currentOstream;
    };

    static auto read()
    {
        // The unary plus turns the lambda into a plain function pointer, the form from which
        // registerHost can deduce the result and argument types.
        if constexpr (proxyHasStreams)
            return &PluginState<P>::istreamTemplate_read;
        else
            return +[] (void*, Address, Address, uint64_t) -> int64_t { return -1; };
    }
    static auto write()
    {
        if constexpr (proxyHasStreams)
            return &PluginState<P>::ostreamTemplate_write;
        else
            return +[] (void*, Address, Address, uint64_t) -> int64_t { return -1; };
    }
};

// Widens a guest address without sign extension. A 32-bit address 0xFFFFFFF0 arrives as the i32
// value -16; going through uint32_t gives 0xFFFFFFF0 again, where a direct cast to 64 bits would
// give 0xFFFFFFFFFFFFFFF0.
template <bool is64>
uint64_t addressResult (const wasmtime_val_raw_t& value)
{
    if constexpr (is64)
        return static_cast<uint64_t> (value.i64);
    else
        return static_cast<uint32_t> (value.i32);
}
} // namespace

//==================================================================================================
template <bool is64>
ModuleHost<is64>::ModuleHost (wclap_wasmtime::InstanceGroup* ownedGroup) : Base (ownedGroup)
{
    auto& group = *this->group;
    if (auto groupError = group.error())
        this->setError (*groupError);
    if (this->failed() || this->mainInstance == nullptr)
    {
        // Used only when no reason has been recorded yet, so a missing instance is not left
        // without an error.
        if (this->mainInstance == nullptr && ! this->failed())
            this->setError ("failed to start the main instance");
        return;
    }

    // The main instance registers first, while no guest thread can be started through this module:
    // its indices become the ones that later instances must match.
    if (! addHostFunctions (*this->mainInstance))
        return;

    // From here guest code may start threads (also while the entry's init runs).
    group.setThreadSpawn (this, &ModuleHost::staticWasiThreadSpawn);

    // A start that failed (_initialize trapped, say) leaves no entry either, and reads as such (the
    // runtime's trap message has gone to standard output).
    const bool initialised = this->mainInstance->init();
    this->clapEntry = ! initialised ? Address (0)
                      : is64        ? static_cast<Address> (this->mainInstance->entry64)
                                    : static_cast<Address> (this->mainInstance->entry32);
    if (this->clapEntry == 0)
    {
        this->setError ("clap_entry is NULL");
        return;
    }

    // Needs the function indices that fillTemplates stored, and has to come before the entry's
    // init, so that the tables are in place when the plug-in's own code starts.
    bindGlobalArena();

    // An unreadable version becomes 0.0.0, so the pointer that wclap_version hands out still
    // refers to defined numbers.
    if (! this->readGuest (this->clapEntry, this->clapVersion))
        this->clapVersion = { 0, 0, 0 };

    if (! callEntryInit())
        this->setError ("clap_entry::init() returned false");
}

// Calls the guest entry's init with the bundle's path as the guest sees it. False when the
// function pointer cannot be read or init answers false.
template <bool is64>
bool ModuleHost<is64>::callEntryInit()
{
    auto arena = this->arenaPool->scoped();
    const uint64_t path = arena.copyString ("/plugin.wclap");

    Address init = 0;
    // init follows the version's three 32-bit numbers, 12 bytes in all. A 64-bit pointer must be
    // aligned to 8, which moves it from 12 to 16.
    if (! this->readGuest (uint64_t (this->clapEntry) + (is64 ? 16 : 12), init))
        return false;
    // One slot serves both ways: it carries the path in, and the call leaves the result in it. A
    // guest bool comes back as an i32.
    wasmtime_val_raw_t values[1] = { addressValue<is64> (path) };
    this->mainInstance->wtCall (init, values, 1);
    if (values[0].i32 == 0)
        return false;
    // A true init forgives what this module latched while it ran (a thread that could not start);
    // the group's own errors still show through getError.
    this->hasError.store (false, std::memory_order_release);
    return true;
}

template <bool is64>
ModuleHost<is64>::~ModuleHost()
{
    // Does nothing more after a successful shutdown; otherwise this is the last attempt to stop
    // the threads.
    if (! isShutDown && ! shutdown())
    {
        // The owner ignored shutdown's answer: destroying the instances under a running guest
        // thread would free what it is using. Ending the process is the only safe way out.
        std::fprintf (stderr, "WCLAP: module destroyed while its guest threads still run\n");
        std::abort();
    }
}

//==================================================================================================
template <bool is64>
template <class Result, class... Args>
bool ModuleHost<is64>::registerHost (wclap::Instance& instance, Address& slot, Result (*function) (void*, Args...))
{
    // The context is the module's base: the host functions of the proxy side know only that.
    return confirmSlot (slot, instance.registerHostGeneric (static_cast<void*> (static_cast<Base*> (this)), function));
}

// Stores or checks one function index, with 0 meaning not set yet. If the main instance got 57,
// the slot becomes 57; a thread's instance must then also get 57, and 58 would be a mismatch.
// Guest structures in shared memory hold these numbers, so one number has to mean the same
// function in every instance.
template <bool is64>
bool ModuleHost<is64>::confirmSlot (Address& slot, uint64_t index)
{
    const Address previous = slot;
    // The largest 64-bit value marks a failed registration and needs its own test, since a 64-bit
    // Address could hold it. The second test refuses an index that a 32-bit guest could not store.
    if (index == std::numeric_limits<uint64_t>::max() || index > std::numeric_limits<Address>::max())
    {
        this->setError ("failed to register function");
        return false;
    }
    // Later instances only confirm the main instance's index (they may register on other threads
    // while the indices are read, so the stored value is never rewritten).
    if (previous == 0)
        slot = static_cast<Address> (index);
    else if (previous != index)
    {
        this->setError ("function index mismatch");
        return false;
    }
    return true;
}

template <bool is64>
bool ModuleHost<is64>::addHostFunctions (wclap::Instance& instance)
{
    using H = HostCallbacks<is64>;
    using P = Plugin<is64>;
    auto& f = functionIndices;
    // The input list runs inside the instance; the proxy's output-list function takes the module.
    static constexpr bool (*outputEventsTryPush) (void*, Address, Address) = [] (void* context, Address list, Address event)
    { return P::outputEventsTemplate_try_push (*static_cast<Base*> (context), list, event); };
    // The chain stops at the first failure. Slots 0 to 3 are the host's own functions, 4 to 6 the
    // event lists, 7 and 8 the streams, and the extensions follow from 9. Every instance must
    // register in this same order to arrive at the same indices.
    const bool ok = registerHost (instance, f[0], &H::hostTemplate_get_extension)
                    && registerHost (instance, f[1], &H::hostTemplate_request_restart)
                    && registerHost (instance, f[2], &H::hostTemplate_request_process)
                    && registerHost (instance, f[3], &H::hostTemplate_request_callback)
                    && confirmSlot (f[4], instance.addEventListFunction ("input_events_size"))
                    && confirmSlot (f[5], instance.addEventListFunction ("input_events_get"))
                    && registerHost (instance, f[6], outputEventsTryPush)
                    && registerHost (instance, f[7], StreamFunctions<P>::read())
                    && registerHost (instance, f[8], StreamFunctions<P>::write())
                    && registerHost (instance, f[9], &H::hostAmbisonic_changed)
                    && registerHost (instance, f[10], &H::hostAudioPortsConfig_rescan)
                    && registerHost (instance, f[11], &H::hostAudioPorts_is_rescan_flag_supported)
                    && registerHost (instance, f[12], &H::hostAudioPorts_rescan)
                    && registerHost (instance, f[13], &H::hostGui_resize_hints_changed)
                    && registerHost (instance, f[14], &H::hostGui_request_resize)
                    && registerHost (instance, f[15], &H::hostGui_request_show)
                    && registerHost (instance, f[16], &H::hostGui_request_hide)
                    && registerHost (instance, f[17], &H::hostGui_closed)
                    && registerHost (instance, f[18], &H::hostLatency_changed)
                    && registerHost (instance, f[19], &H::hostLog_log)
                    && registerHost (instance, f[20], &H::hostNoteName_changed)
                    && registerHost (instance, f[21], &H::hostNotePorts_supported_dialects)
                    && registerHost (instance, f[22], &H::hostNotePorts_rescan)
                    && registerHost (instance, f[23], &H::hostParams_rescan)
                    && registerHost (instance, f[24], &H::hostParams_clear)
                    && registerHost (instance, f[25], &H::hostParams_request_flush)
                    && registerHost (instance, f[26], &H::hostPresetLoad_on_error)
                    && registerHost (instance, f[27], &H::hostPresetLoad_loaded)
                    && registerHost (instance, f[28], &H::hostRemoteControls_changed)
                    && registerHost (instance, f[29], &H::hostRemoteControls_suggest_page)
                    && registerHost (instance, f[30], &H::hostState_mark_dirty)
                    && registerHost (instance, f[31], &H::hostSurround_changed)
                    && registerHost (instance, f[32], &H::hostTail_changed)
                    && registerHost (instance, f[33], &H::hostThreadCheck_is_main_thread)
                    && registerHost (instance, f[34], &H::hostThreadCheck_is_audio_thread)
                    && registerHost (instance, f[35], &H::hostThreadPool_request_exec)
                    && registerHost (instance, f[36], &H::hostTimerSupport_register_timer)
                    && registerHost (instance, f[37], &H::hostTimerSupport_unregister_timer)
                    && registerHost (instance, f[38], &H::hostTrackInfo_get)
                    && registerHost (instance, f[39], &H::hostVoiceInfo_changed)
                    && registerHost (instance, f[40], &H::hostWebview_send);
    // The templates are shared by the whole module and filled once; a thread's instance only
    // confirms the indices they were made from.
    if (ok && &instance == this->mainInstance.get())
        fillTemplates();
    return ok;
}

template <bool is64>
void ModuleHost<is64>::fillTemplates()
{
    // Prepares native copies of the guest's structures with the function indices in place.
    const auto& f = functionIndices;
    constexpr uint32_t w = Base::pointerSize;

    const uint32_t version[3] = { 1, 2, 7 };
    std::memcpy (this->hostTemplate.data(), version, sizeof (version));
    for (uint32_t i = 0; i < 4; ++i)
        putAddress (this->hostTemplate.data(), Base::hostFunctionsOffset + i * w, f[i]);
    // The first pointer-sized field of the event lists and streams is the context, which is not
    // written here. The functions start one pointer later: for the input list, size at 4 and get
    // at 8 in a 32-bit guest, 8 and 16 in a 64-bit one.
    putAddress (this->inputEventsTemplate.data(), w, f[4]);
    putAddress (this->inputEventsTemplate.data(), 2 * w, f[5]);
    putAddress (this->outputEventsTemplate.data(), w, f[6]);
    putAddress (this->istreamTemplate.data(), w, f[7]);
    putAddress (this->ostreamTemplate.data(), w, f[8]);

    // Deals out the remaining indices in sequence, so the registration order, the order of
    // `hostExtensions` and the member counts must agree. One function added or moved in only one
    // of these places would shift all later ones into the wrong tables.
    uint32_t next = firstExtensionFunction;
    for (size_t e = 0; e < hostExtensions.size(); ++e)
        for (uint32_t m = 0; m < hostExtensionMembers[e]; ++m)
            hostExtensions[e].functions[m] = f[next++];
}

// Writes the extension tables and port-type strings into guest memory once, and keeps their
// addresses for the module's lifetime.
template <bool is64>
bool ModuleHost<is64>::bindGlobalArena()
{
    constexpr uint32_t w = Base::pointerSize;
    auto& instance = *this->mainInstance;
    auto arena = this->arenaPool->scoped();

    auto structure = [&] (HostExtension which)
    {
        auto& table = hostExtensions[static_cast<size_t> (which)];
        const uint32_t members = hostExtensionMembers[static_cast<size_t> (which)];
        // Function pointers lie side by side, aligned to their own width: five functions take 20
        // bytes in a 32-bit guest and 40 in a 64-bit one. When no room is found the address stays
        // 0 and nothing is written.
        table.address = static_cast<Address> (arena.reserve (members * w, w));
        for (uint32_t m = 0; m < members; ++m)
            if (table.address != 0)
                instance.write (uint64_t (table.address) + m * w, table.functions[m]);
    };
    auto string = [&] (const char* text) { return static_cast<Address> (arena.copyString (text)); };

    for (auto which : { HostExtension::ambisonic, HostExtension::audioPortsConfig, HostExtension::audioPorts,
                        HostExtension::gui, HostExtension::latency, HostExtension::log, HostExtension::noteName,
                        HostExtension::notePorts, HostExtension::params, HostExtension::presetLoad,
                        HostExtension::remoteControls, HostExtension::state, HostExtension::surround,
                        HostExtension::tail, HostExtension::threadCheck, HostExtension::threadPool,
                        HostExtension::timerSupport })
        structure (which);
    this->portMono = string ("mono");
    this->portStereo = string ("stereo");
    this->portSurround = string ("surround");
    this->portAmbisonic = string ("ambisonic");
    this->portUnknown = string ("(unknown host port type)");
    structure (HostExtension::trackInfo);
    structure (HostExtension::voiceInfo);
    structure (HostExtension::webview);

    // Detaching keeps the arena past the end of this scope; the addresses stored above would
    // otherwise refer to memory that can be reused.
    this->globalArena = arena.detach();
    return true;
}

//==================================================================================================
template <bool is64>
int32_t ModuleHost<is64>::staticWasiThreadSpawn (void* context, uint64_t startArg)
{
    // The context was given as a ModuleHost pointer, unlike that of the host functions, which is
    // the Base pointer. Each must be cast back to the type it was stored as.
    return static_cast<ModuleHost*> (context)->wasiThreadSpawn (startArg);
}

// Starts a native thread for the guest and answers its id, which is its slot in `threads`, or -1
// on failure.
template <bool is64>
int32_t ModuleHost<is64>::wasiThreadSpawn (uint64_t startArg)
{
    if (this->hasError.load (std::memory_order_acquire))
        return -1;
    // Held until the new thread is in its slot, so two spawns cannot choose the same one.
    std::lock_guard lock (this->threadsMutex);

    auto instance = this->group->startInstance();
    if (instance == nullptr)
    {
        this->setError ("failed to start instance for new WCLAP thread");
        return -1;
    }
    // Must be done before the thread runs, because its guest code may call a host function at
    // once.
    if (! addHostFunctions (*instance))
    {
        this->setError ("failed to register host functions for new WCLAP thread");
        return -1;
    }

    auto& threads = this->threads;
    // Takes the lowest free slot from 1 up, as WASI thread ids must be positive. With 1 and 3 in
    // use the new thread gets 2; with none free the list grows by one.
    size_t slot = 1;
    while (slot < threads.size() && threads[slot] != nullptr)
        ++slot;
    if (slot == threads.size())
        threads.emplace_back();
    if (slot > size_t (std::numeric_limits<int32_t>::max()))
        return -1;

    auto thread = std::make_unique<Thread> (static_cast<uint32_t> (slot), startArg, std::move (instance));
    try
    {
        // The native thread may start running before its slot is filled below, but it first waits
        // for `threadsMutex`, which this method still holds.
        thread->thread = std::thread (&ModuleHost::runThread, this, static_cast<uint32_t> (slot));
    }
    catch (const std::system_error&)
    {
        this->setError ("failed to start native thread for new WCLAP thread");
        // The unique pointer frees the unused instance, and the slot stays empty for a later
        // spawn.
        return -1;
    }
    threads[slot] = std::move (thread);
    return static_cast<int32_t> (slot);
}

template <bool is64>
void ModuleHost<is64>::runThread (ModuleHost* module, uint32_t slot)
{
    Thread* thread = nullptr;
    {
        std::lock_guard lock (module->threadsMutex);
        // The pointer stays good without the lock: the list may grow and move its entries, but the
        // Thread object itself stays where it is until this function clears the slot.
        thread = module->threads[slot].get();
    }
    std::printf ("\"WCLAP thread starting\" = WCLAP thread starting\n");
    std::fflush (stdout);

    thread->instance->runThread (thread->id, thread->startArg);

    std::printf ("\"WCLAP thread finished\" = WCLAP thread finished\n");
    std::fflush (stdout);

    std::lock_guard lock (module->threadsMutex);
    // A thread cannot join itself, and destroying a joinable std::thread ends the process, so it
    // detaches first. Clearing the slot then frees the instance and tells shutdown that this
    // thread is done.
    module->threads[slot]->thread.detach();
    module->threads[slot].reset();
}

//==================================================================================================
template <bool is64>
const clap_plugin_factory_t* ModuleHost<is64>::getFactory (const char* factoryId)
{
    if (factoryId == nullptr || std::strcmp (factoryId, CLAP_PLUGIN_FACTORY_ID) != 0)
        return nullptr;

    // Two callers at once must not both ask the guest or build two factories.
    std::lock_guard lock (factoryMutex);
    if (! factoryAsked && this->clapEntry != 0)
    {
        // Set before the call, so the guest is asked at most once, even when it has no factory or
        // the pointer cannot be read.
        factoryAsked = true;
        auto arena = this->arenaPool->scoped();
        const uint64_t id = arena.copyString (CLAP_PLUGIN_FACTORY_ID);

        uint64_t guestFactory = 0;
        Address getFactoryFn = 0;
        // get_factory comes after init and deinit: 12 + 4 + 4 = 20 in a 32-bit guest, 16 + 8 + 8 =
        // 32 in a 64-bit one.
        if (id != 0 && this->readGuest (uint64_t (this->clapEntry) + (is64 ? 32 : 20), getFactoryFn))
        {
            wasmtime_val_raw_t values[1] = { addressValue<is64> (id) };
            this->mainInstance->wtCall (getFactoryFn, values, 1);
            guestFactory = addressResult<is64> (values[0]);
        }
        if (guestFactory != 0)
            factory = std::make_unique<Factory> (this, static_cast<Address> (guestFactory));
    }
    return factory != nullptr ? factory->table() : nullptr;
}

//==================================================================================================
template <bool is64>
bool ModuleHost<is64>::shutdown()
{
    if (isShutDown)
        return true;
    {
        // Waits for a spawn that is under way to store its thread, then stops the group from
        // calling this module for new ones.
        std::lock_guard lock (this->threadsMutex);
        this->group->setThreadSpawn (nullptr, nullptr);
    }
    {
        std::lock_guard lock (factoryMutex);
        factory.reset();
    }

    // A guest thread sees its stop request at its next epoch deadline check; one that never reaches
    // one (parked in an atomic wait, or with no call limit configured) cannot be stopped at all.
    const auto deadlinePeriod = std::chrono::milliseconds (10 * wclap_wasmtime::timeLimitEpochs.load());
    // Allows two deadline periods plus the grace time. With timeLimitEpochs at 50, a period is 500
    // ms and the wait lasts one second plus the grace.
    const auto giveUp = std::chrono::steady_clock::now() + deadlinePeriod * 2 + threadStopGrace;
    for (int pass = 0;; ++pass)
    {
        bool anyLive = false;
        {
            // Taken anew in each pass and released before waiting, because a finishing thread
            // needs this lock to clear its slot; holding it throughout would keep every thread
            // alive until the time ran out.
            std::lock_guard lock (this->threadsMutex);
            for (auto& thread : this->threads)
                if (thread != nullptr)
                {
                    thread->instance->stopRequested = true;
                    anyLive = true;
                }
        }
        if (! anyLive)
            break;
        // `isShutDown` stays false, so the caller must keep the module alive or call again.
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        // Threads that end quickly are noticed at once by yielding; after 100 passes the loop
        // sleeps so as not to keep a core busy.
        if (pass < 100)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    isShutDown = true;
    return true;
}

// The member functions are defined only here, so both widths have to be instantiated here for
// other source files to link.
template class ModuleHost<false>;
template class ModuleHost<true>;

} // namespace wclap_bridge
