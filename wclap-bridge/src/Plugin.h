#pragma once
// The native CLAP plug-in that stands for one plug-in living inside a guest module: lifecycle calls,
// processing (events and audio in, the guest's process, audio and events out) and the guest's event
// lists.

#include "ClapPluginMethodHelper.h"
#include "PluginGuestExtensions.h"
#include "WclapModuleBase.h"

#include <wclap_bridge.h>
#include <wclap_mirrors.h>
#include <webview_gui/ClapWebviewGui.h>

#include <clap/clap.h>
#include <clap/ext/draft/webview.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace wclap_bridge
{
/**
    The proxy of one guest plug-in, for guests of one address width (`wclap_bridge32::Plugin`,
    `wclap_bridge64::Plugin`).

    Made by the module's `PluginFactory` when the guest's create_plugin succeeds, and owned from then
    on by the module's plug-in index (`ModuleHostBase::plugins`), whose slot number is its `index`.
    It ends only through the native host's destroy, which empties that slot; a proxy deleted in any
    other way aborts the process. The native host reaches it only through `clapPlugin`.

    Threads, as CLAP prescribes for the native host: init, destroy, activate, deactivate,
    on_main_thread and get_extension [main-thread]; start_processing, stop_processing, reset and
    process [audio-thread]. The event-list host functions run inside the guest's process (or params
    flush) on that same thread. Processing uses the proxy's own arena and allocates nothing
    (up to `inputEventsCapacity` input events); it waits only for its own arena and the main
    instance's call lock, which a main-thread call into the same plug-in (a flush) or module holds
    while it runs; its `eventsMutex` (taken after them, `EventCall`) is never held by anyone else
    then. A page message the guest sends from inside process neither allocates nor waits either
    (`PluginWebview::sendWithoutWaiting`).
*/
template <bool is64>
class Plugin
{
public:
    using Module = ModuleHostBase<is64>;
    using Address = typename Module::Address;
    using Arena = typename Module::Arena;
    using Scoped = typename Arena::Scoped;
    using Layout = wclap::GuestLayout<Address>;
    using Helper = ClapPluginMethodHelper<Plugin>;

    /** Native host extensions forwarded to the guest, in `HostExtension` order (ambisonic …
        voice-info); webview is kept apart in `hostWebviewExtension`. */
    static constexpr size_t hostExtensionCount = 19;
    static const std::array<const char*, hostExtensionCount> hostExtensionIds;

    /** Input events a block may carry before the list has to grow (allocate). */
    static constexpr size_t inputEventsCapacity = WCLAP_INPUT_EVENTS_RESERVED;
    /** Largest SysEx message a guest may push to the native host. */
    static constexpr uint32_t maxOutputSysexSize = 1024;
    /** Output samples of this magnitude or more (and infinities, NaNs) are replaced by 0. */
    static constexpr double sampleLimit = 100.0;
    /** Audio channels (inputs and outputs together) that activate makes room for, for blocks of the
        announced largest size in 64-bit samples, so that processing needs no larger arena. */
    static constexpr uint64_t reservedChannels = 16;
    /** Guest bytes that activate makes room for per input event, beyond the samples. */
    static constexpr uint64_t reservedBytesPerEvent = 64;

    //==============================================================================================
    /** Registers the proxy in the module's plug-in index (which owns it from here) and writes its
        index into the guest host structure's host_data. Takes `ownArena`, which holds the guest id
        and the guest host structure at its start. [main-thread] */
    Plugin (Module* owner, const clap_host_t* nativeHost, Address guestHostAddress, Address guestPluginAddress,
            std::unique_ptr<Arena> ownArena, const clap_plugin_descriptor_t* descriptor);

    /** Aborts unless destroy ran; gives the own arena back to the module's pool. */
    ~Plugin();

    Plugin (const Plugin&) = delete;
    Plugin& operator= (const Plugin&) = delete;

    //==============================================================================================
    // The native clap_plugin, one member per function (reached through `Helper::callMethod`).
    bool pluginInit();                                                               // [main-thread]
    void pluginDestroy();                                                            // [main-thread]
    bool pluginActivate (double sampleRate, uint32_t minFrames, uint32_t maxFrames); // [main-thread]
    /** Grows the plug-in's arena now, on the main thread, to what a block of `maxFrames` needs, so
        that the first process calls neither the guest's allocator nor print from the audio thread. */
    void reserveForProcessing (uint32_t maxFrames); // [main-thread]
    void pluginDeactivate();                                                         // [main-thread]
    bool pluginStartProcessing();                                                    // [audio-thread]
    void pluginStopProcessing();                                                     // [audio-thread]
    void pluginReset();                                                              // [audio-thread]
    clap_process_status pluginProcess (const clap_process_t* process);               // [audio-thread]
    const void* pluginGetExtension (const char* id);                                 // [main-thread]
    void pluginOnMainThread();                                                       // [main-thread]

    //==============================================================================================
    /**
        The frame of a call that carries events into the guest (process, params flush), on the
        calling thread, over a use of the plug-in's own arena.

        Locks, in the one order every such call takes them: the plug-in's own arena (`use`, held
        by the caller), then the main instance's call lock, then `eventsMutex`. A guest call holds
        the call lock when the guest's try_push comes back to the plug-in, so the event lock always
        comes after it; a flush that took the event lock first would wait for the call lock while
        a process (or any other guest call) holding it waited for the event lock.

        Lays the guest's event lists out in `use` (the host's input events translated into the
        input list), and makes `out` the current output list. Only this thread's guest pushes reach
        it (`outputEventsTryPush`): a push from any other thread is refused at once, without
        waiting for the call to end.
    */
    class EventCall
    {
    public:
        EventCall (Plugin& plugin, Scoped& use, const clap_input_events_t* in, const clap_output_events_t* out);
        ~EventCall();
        EventCall (const EventCall&) = delete;
        EventCall& operator= (const EventCall&) = delete;

        /** Guest addresses of the lists to hand the guest. */
        Address inputList = 0, outputList = 0;

    private:
        Plugin& plugin;
        const wclap_wasmtime::InstanceImpl::CallLock callLock;
        Plugin* const outerCall;
        const std::lock_guard<std::recursive_mutex> events;
    };

    /** True while this thread runs an `EventCall` of this plug-in (the innermost one). */
    bool inEventCallHere() const noexcept;
    /** True while this thread runs an `EventCall` of any plug-in of this width: it must not wait or
        allocate (the audio thread, processing). */
    static bool inAnyEventCallHere() noexcept;

    //==============================================================================================
    // Event translation, shared by process and params flush (inside an `EventCall`).

    /** Copies one native input event into the arena use in the guest's layout and appends its
        guest address to `inputEvents`; false when it is dropped (outside the core space, an unknown
        type, or no guest memory to hold it). [audio-thread, or main-thread for a flush] */
    bool tryCopyInputEvent (Scoped& use, const clap_event_header_t* event);

    /** Translates the guest output event at `event` into a native one on the stack and pushes it to
        `currentOutputEvents`; false outside a process or flush of this thread (a push from another
        thread, or from any other guest call), for an unknown or unreadable event, for SysEx data
        above `maxOutputSysexSize`, or when the native host refuses it. Takes no lock: the thread
        running the `EventCall` holds `eventsMutex` already. */
    bool outputEventsTryPush (Address event);

    /** Fills the guest event lists from the module's images: the input list at `inputList`, the
        output list at `outputList` (its `ctx` = `index`). */
    void writeEventLists (Address inputList, Address outputList);

    /** Translates the native input events into the use (`tryCopyInputEvent`, in order), lays out
        the guest's event array after them and points the `ctx` of the guest input list at
        `inputList` to it, where the list's size and get, running in the guest, find it. */
    void copyInputEvents (Scoped& use, const clap_input_events_t* in, Address inputList);

    //==============================================================================================
    /** Host function behind the guest's clap_output_events.try_push. The module registers it (with
        itself as context) and forwards here; `list` is the guest address of the list the guest
        called through, whose ctx names the plug-in. */
    static bool outputEventsTemplate_try_push (Module& module, Address list, Address event);

    //==============================================================================================
    Module* const module;
    wclap::Instance* const mainInstance;
    /** The plug-in's gui over its web page (400 × 250 until sized), initialised by `pluginInit`;
        its window, if one is open, is the last thing the proxy releases. */
    webview_gui::ClapWebviewGui webviewGui;
    const Address guestPlugin;
    const Address guestHost;
    std::unique_ptr<Arena> arena;
    /** An instance of its own for a module with shared memory; empty otherwise. */
    std::unique_ptr<wclap::Instance> ownInstance;
    /** `ownInstance` when there is one, else `mainInstance`: runs activate, deactivate,
        start/stop_processing and reset. */
    wclap::Instance* const pluginInstance;
    uint32_t index = 0;
    std::atomic<bool> destroyed { false };
    const clap_host_t* const host;
    /** The native host's tables for `hostExtensionIds`, filled by `pluginInit` (null before it and
        for extensions the host lacks). */
    std::array<const void*, hostExtensionCount> hostExt {};
    /** Where guest webview sends go: `webviewGui`'s own host-side table (its window, else the native
        host's "clap.webview/3"); null before `pluginInit`. */
    const clap_host_webview_t* hostWebviewExtension = nullptr;
    clap_plugin_t clapPlugin {};

    /** The event lock: guards `inputEvents` and `currentOutputEvents`, held by an `EventCall` (after
        the plug-in's own arena and the main instance's call lock) for the whole guest call. */
    std::recursive_mutex eventsMutex;
    /** Guest addresses of the input events of the call in progress, in order, until they are laid
        out in guest memory. */
    std::vector<Address> inputEvents;
    /** The native output list of the process or params flush in progress, else null. */
    const clap_output_events_t* currentOutputEvents = nullptr;
    WCLAP_PLUGIN_EXTENSION_MEMBERS (Address) // guestExt, streamMutex, currentIstream, currentOstream

    /** The guest's "clap.webview/3" send (`PluginWebview::send`). [any thread] */
    bool webviewSend (Address data, uint64_t size);
    /** Whether the page URI the guest last answered is a "file:" one, whose files the bridge serves. */
    std::atomic<bool> fileServedUi { false };
    /** Guards `webviewSendBuffer`: each guest message is copied there while it is sent. */
    std::mutex webviewSendMutex;
    std::vector<unsigned char> webviewSendBuffer;
    /** Room that init reserves in `webviewSendBuffer`: the largest page message a guest may send from
        inside its process or a params flush, where the buffer cannot grow; the gui's queue, and the
        host's, hold one such message whole. */
    static constexpr size_t eventCallSendBytes = webview_gui::WebviewGui::maxQueuedMessageBytes;

private:
    using GuestPlugin = typename Layout::wclap_plugin;

    /** The guest function index at `offset` in the guest `clap_plugin`, read through `instance`;
        false when the guest plug-in does not lie in guest memory. */
    bool guestFunction (wclap::Instance& instance, size_t offset, Address& function) const;

    /** Runs `call` on `pluginInstance`. With an own instance the main instance's call lock is held
        as well: both instances run on the same guest memory and stack, so the guest never runs on
        both at once. */
    template <class Call>
    auto onPluginInstance (Call&& call);

    void copyBuffersIn (Scoped& use, const clap_audio_buffer_t* buffers, uint32_t count, uint32_t frames,
                        Address& guestBuffers);
    void copyOutputsBack (const clap_process_t& process, Address guestBuffers);

    /** The plug-in whose process or flush runs on this thread, when the event list at `list` (its
        ctx) names it; null otherwise (no other plug-in takes pushes). */
    static Plugin* fromList (Module& module, Address list);
};

} // namespace wclap_bridge

namespace wclap_bridge32
{
using Plugin = wclap_bridge::Plugin<false>;
using ClapPluginMethodHelper = wclap_bridge::ClapPluginMethodHelper<Plugin>;
} // namespace wclap_bridge32

namespace wclap_bridge64
{
using Plugin = wclap_bridge::Plugin<true>;
using ClapPluginMethodHelper = wclap_bridge::ClapPluginMethodHelper<Plugin>;
} // namespace wclap_bridge64
