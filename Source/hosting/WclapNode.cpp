// Opening a hosted effect, the host services its plug-in may call, and its destruction.
#include "hosting/WclapNode.h"

#include "hosting/BridgeReady.h"
#include "hosting/CallTimer.h"
#include "hosting/WclapNodeThread.h"
#include "hosting/WclapParameter.h"

#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/log.h>
#include <clap/ext/state.h>
#include <clap/ext/tail.h>
#include <clap/ext/thread-check.h>

#include <sched.h>

#include <cmath>
#include <cstring>
#include <limits>

#ifndef QUORVANE_MAKER_URL
// Becomes the host's `url` in the constructor; a definition given by the build takes precedence
// over this one.
#define QUORVANE_MAKER_URL "https://www.quorvane.com"
#endif

namespace
{
// Next `pageId` to give out, starting at 1. It is atomic and only counts up, so two nodes of one
// process don't get the same id.
std::atomic<int> nextPageId { 1 };

// Valid because the constructor points `host_data` at the node, and the node stays at one address
// for its whole life.
WclapNode& nodeOf (const clap_host_t* host) { return *static_cast<WclapNode*> (host->host_data); }
} // namespace

// Each thread has its own copy, false at first. The host functions below read it to choose between
// posting a call, which allocates, and just leaving a note for the timer.
thread_local bool rack::onAudioThread = false;

/** The host extension tables, shared by every node. */
struct WclapNodeHost
{
    // Null data counts as an empty message whatever `size` says, so neither path reads through a
    // null pointer.
    static bool webviewSend (const clap_host_t* h, const void* data, uint32_t size)
    {
        auto& node = nodeOf (h);
        if (rack::onAudioThread)
        {
            node.queuePageMessage (data, data != nullptr ? size : 0); // posting would allocate
            return true;
        }
        // The posted call runs after this function has returned, when the plug-in may have reused
        // its buffer, so the bytes must be copied now.
        juce::MemoryBlock copy (data, data != nullptr ? size : 0);
        node.post ([bytes = std::move (copy)] (WclapNode& n) {
            static const char none = 0; // an empty message still points somewhere
            if (n.pageSink)
                n.pageSink (bytes.getSize() != 0 ? bytes.getData() : &none, bytes.getSize());
        });
        return true;
    }

    /** Runs `call` on the message thread: posted, or, asked on the audio thread (which must not
        allocate), noted in `pending` for the node's next timer tick. */
    template <class Call>
    static void later (WclapNode& node, std::atomic<bool>& pending, Call call)
    {
        // The flag holds no count: several requests between two ticks lead to a single call, which
        // is enough because each of these calls reads the plug-in's current state afresh.
        if (rack::onAudioThread)
            pending.store (true);
        else
            node.post (call);
    }

    static void paramsRescan (const clap_host_t* h, clap_param_rescan_flags flags)
    {
        auto& node = nodeOf (h);
        // Values, text and "all" are served by the same full re-read, so the flags needn't be told
        // apart further.
        if ((flags & (CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_ALL)) != 0)
            later (node, node.pendingRescan, [] (WclapNode& n) { n.refreshValues(); });
    }
    static void paramsClear (const clap_host_t*, clap_id, clap_param_clear_flags) {}
    static void paramsRequestFlush (const clap_host_t* h) { nodeOf (h).flushRequested.store (true); }

    static void latencyChanged (const clap_host_t* h)
    {
        auto& node = nodeOf (h);
        later (node, node.pendingLatency, [] (WclapNode& n) { n.latencyChanged(); });
    }
    static void tailChanged (const clap_host_t* h)
    {
        auto& node = nodeOf (h);
        later (node, node.pendingTail, [] (WclapNode& n) { n.tailChanged(); });
    }

    static void guiResizeHintsChanged (const clap_host_t*) {}
    static bool guiRequestResize (const clap_host_t* h, uint32_t width, uint32_t height)
    {
        // The editor is looked up when the posted call runs, since it may have closed by then.
        // Extents are clamped: a width of 0 becomes 1, and 20000 becomes 16384.
        nodeOf (h).post ([width, height] (WclapNode& n) {
            if (n.nativeEditor != nullptr)
                n.nativeEditor->setSize (WclapNode::editorExtent (width), WclapNode::editorExtent (height));
        });
        // True means that the request was accepted; the resize itself happens later on the message
        // thread.
        return true;
    }
    static bool guiRequestShow (const clap_host_t*) { return true; }
    static bool guiRequestHide (const clap_host_t*) { return true; }
    static void guiClosed (const clap_host_t*, bool) {}

    static void stateMarkDirty (const clap_host_t*) {}
    static void log (const clap_host_t*, clap_log_severity, const char*) {}

    static bool isMainThread (const clap_host_t*)
    {
        // Asks without creating, so that a plug-in's thread check can't bring a message manager
        // into being on the wrong thread. Without one, no thread counts as the main thread.
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        return mm != nullptr && mm->isThisTheMessageThread();
    }
    static bool isAudioThread (const clap_host_t*) { return rack::onAudioThread; }

    // The tables have static storage because plug-ins keep the pointers they get from
    // `hostGetExtension`. Entries are matched to the CLAP struct fields by position, so their
    // order must follow the CLAP headers.
    static constexpr clap_host_webview_t webview { webviewSend };
    static constexpr clap_host_params_t params { paramsRescan, paramsClear, paramsRequestFlush };
    static constexpr clap_host_latency_t latency { latencyChanged };
    static constexpr clap_host_tail_t tail { tailChanged };
    static constexpr clap_host_gui_t gui { guiResizeHintsChanged, guiRequestResize, guiRequestShow, guiRequestHide, guiClosed };
    static constexpr clap_host_state_t state { stateMarkDirty };
    static constexpr clap_host_log_t logTable { log };
    static constexpr clap_host_thread_check_t threadCheck { isMainThread, isAudioThread };
};

//==================================================================================================
std::unique_ptr<WclapNode> WclapNode::open (const juce::File& bundle, const juce::String& moduleUrl, juce::String& error,
                                            const Folders& folders)
{
    if (! rack::bridgeReady())
    {
        error = "wclap-bridge failed to start";
        return nullptr;
    }

    // These strings are named locals because the `c_str()` pointers passed below must stay valid
    // during the call. An empty path is passed as null, meaning no such folder.
    const auto presets = folders.presets.getFullPathName().toStdString();
    const auto data = folders.data.getFullPathName().toStdString();
    wclap_module* handle = wclap_open_with_dirs (bundle.getFullPathName().toRawUTF8(),
                                                 presets.empty() ? nullptr : presets.c_str(), nullptr,
                                                 data.empty() ? nullptr : data.c_str());
    // A handle can be non-null and still carry an error. No node owns it yet, so it has to be
    // closed here.
    if (const auto failure = rack::openError (handle); failure.isNotEmpty())
    {
        error = failure;
        if (handle != nullptr)
            wclap_close (handle);
        return nullptr;
    }

    // From here on the node owns the handle, so the early returns below need no clean-up: the
    // destructor destroys any plug-in and closes the module. It must also exist before
    // `create_plugin`, which receives the address of its `host`.
    std::unique_ptr<WclapNode> node (new WclapNode (handle, bundle, moduleUrl));

    const clap_plugin_factory_t* factory = wclap_get_factory (handle, CLAP_PLUGIN_FACTORY_ID);
    if (factory == nullptr || factory->get_plugin_count == nullptr || factory->get_plugin_count (factory) == 0)
    {
        error = "WCLAP has no plugins";
        return nullptr;
    }

    const clap_plugin_descriptor_t* descriptor =
        factory->get_plugin_descriptor != nullptr ? factory->get_plugin_descriptor (factory, 0) : nullptr;
    if (descriptor != nullptr && descriptor->id != nullptr && factory->create_plugin != nullptr)
        node->plugin = factory->create_plugin (factory, &node->host, descriptor->id);
    // A plug-in whose `init` answers false must still be destroyed; since `node->plugin` is
    // already set, the node's destructor does it.
    if (node->plugin == nullptr || node->plugin->init == nullptr || ! node->plugin->init (node->plugin))
    {
        error = "WCLAP plugin failed to start";
        return nullptr;
    }

    auto text = [] (const char* s) { return s != nullptr ? juce::String::fromUTF8 (s) : juce::String(); };
    // `descriptor` can't be null here: without one no plug-in would have been created, and the
    // check above would have returned. Its individual strings may be null and then become empty.
    node->name = text (descriptor->name);
    node->vendor = text (descriptor->vendor);
    node->version = text (descriptor->version);
    node->pluginId = text (descriptor->id);

    const clap_plugin_t* p = node->plugin;
    // CLAP forbids `get_extension` before `init`, so these lookups have to stay below it. A
    // missing extension leaves a null pointer, which users of these members must check.
    auto extension = [p] (const char* id) { return p->get_extension != nullptr ? p->get_extension (p, id) : nullptr; };
    node->params = static_cast<const clap_plugin_params_t*> (extension (CLAP_EXT_PARAMS));
    node->latency = static_cast<const clap_plugin_latency_t*> (extension (CLAP_EXT_LATENCY));
    node->tail = static_cast<const clap_plugin_tail_t*> (extension (CLAP_EXT_TAIL));
    node->state = static_cast<const clap_plugin_state_t*> (extension (CLAP_EXT_STATE));
    // Kept in a local first, because `node->gui` is set only if the embedded window type is
    // supported.
    auto* gui = static_cast<const clap_plugin_gui_t*> (extension (CLAP_EXT_GUI));
    node->webview = static_cast<const clap_plugin_webview_t*> (extension (CLAP_EXT_WEBVIEW));
    auto* audioPorts = static_cast<const clap_plugin_audio_ports_t*> (extension (CLAP_EXT_AUDIO_PORTS));
    auto* notePorts = static_cast<const clap_plugin_note_ports_t*> (extension (CLAP_EXT_NOTE_PORTS));

    // The embedded window of this platform stands where a native view would.
    if (gui != nullptr && gui->is_api_supported != nullptr && gui->is_api_supported (p, CLAP_WINDOW_API_X11, false))
        node->gui = gui;

    if (audioPorts != nullptr && audioPorts->count != nullptr)
    {
        const uint32_t inputs = audioPorts->count (p, true);
        // Without the audio ports extension this stays false, so the plug-in is taken to have an
        // input.
        node->noAudioInput = inputs == 0;
        if (inputs >= 2 && audioPorts->get != nullptr)
        {
            clap_audio_port_info_t info {};
            // The second input port becomes the sidechain only if it has exactly two channels; a
            // mono one is ignored. Further ports aren't looked at.
            if (audioPorts->get (p, 1, true, &info) && info.channel_count == 2)
            {
                // Set before `addBus`, which consults the node's own `canAddBus` and
                // `canApplyBusCountChange`.
                node->hasSidechain = true;
                node->addBus (true);
            }
        }
    }

    if (notePorts != nullptr && notePorts->count != nullptr && notePorts->get != nullptr && notePorts->count (p, true) != 0)
    {
        clap_note_port_info_t info {};
        if (notePorts->get (p, 0, true, &info))
        {
            node->notePort = 0;
            // Notes go as CLAP events unless the port can't take them, or prefers MIDI and
            // supports it. With both supported and CLAP preferred this is false; with both
            // supported and MIDI preferred, or MIDI alone, it is true.
            node->midiDialect = (info.supported_dialects & CLAP_NOTE_DIALECT_CLAP) == 0
                                || (info.preferred_dialect == CLAP_NOTE_DIALECT_MIDI
                                    && (info.supported_dialects & CLAP_NOTE_DIALECT_MIDI) != 0);
        }
    }

    node->buildParameters();
    return node;
}

// Fills in the host side completely before any plug-in exists, because `create_plugin` gets `host`
// and the plug-in may call back at once.
WclapNode::WclapNode (wclap_module* handle, const juce::File& b, const juce::String& url)
    : juce::AudioPluginInstance (BusesProperties()
                                     .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                     .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      pageId (nextPageId.fetch_add (1)),
      bundle (b),
      moduleUrl (url),
      module (handle),
      alive (std::make_shared<std::atomic<bool>> (true))
{
    host.clap_version = CLAP_VERSION;
    host.host_data = this;
    host.name = "Quorvane Console";
    host.vendor = "Quorvane";
    host.url = QUORVANE_MAKER_URL;
    host.version = "0.1.0";
    host.get_extension = hostGetExtension;
    host.request_restart = hostRequestRestart;
    host.request_process = hostRequestProcess;
    host.request_callback = hostRequestCallback;

    // Points to the vector, not to its elements, so it stays right even if the vector's storage
    // changes.
    chunkInput.events = &events;
    outputEvents.ctx = this;
    // CLAP takes a plain function pointer, so the lambda captures nothing and finds the node
    // through `ctx`.
    outputEvents.try_push = [] (const clap_output_events_t* list, const clap_event_header_t* event) {
        static_cast<WclapNode*> (list->ctx)->pushOut (event);
        return true;
    };

    // A full block allocates nothing in the bridge either: it reserves as many input events.
    static_assert (maxEvents <= WCLAP_INPUT_EVENTS_RESERVED);
    // Reserved up front so that filling these lists up to their limit during processing doesn't
    // allocate.
    events.reserve (maxEvents);
    flushEvents.reserve (maxEvents);
    gestures.reserve (16);
    paramById.max_load_factor (1.0f);
    // Ticks about 60 times a second on the message thread. As `open` runs there too, no tick can
    // find the node half opened.
    startTimer (16);
}

WclapNode::~WclapNode()
{
    // The order matters. Posted calls are disabled first, then the timer and the sink, so nothing
    // reaches a page while it closes. Processing ends before the plug-in is destroyed, and the
    // module that holds the plug-in's code is closed last.
    alive->store (false);
    stopTimer();
    pageSink = nullptr;
    closePage();
    releaseResources();
    if (plugin != nullptr && plugin->destroy != nullptr)
        plugin->destroy (plugin);
    plugin = nullptr;
    if (module != nullptr)
        wclap_close (module);
}

// Presents `count` events of the vector, from `first` on, as a CLAP list. With `first` 10 and
// `count` 3, index 2 gives element 12 and index 3 gives null. Returning `header` works for each
// event kind, because the union's members all begin with it.
WclapNode::InputList::InputList()
{
    list.ctx = this;
    list.size = [] (const clap_input_events_t* l) -> uint32_t { return (uint32_t) static_cast<const InputList*> (l->ctx)->count; };
    list.get = [] (const clap_input_events_t* l, uint32_t index) -> const clap_event_header_t* {
        auto* in = static_cast<const InputList*> (l->ctx);
        return index < in->count ? &(*in->events)[in->first + index].header : nullptr;
    };
}

//==================================================================================================
const void* WclapNode::hostGetExtension (const clap_host_t*, const char* id)
{
    if (id == nullptr)
        return nullptr;
    // Ids are compared by content, since the plug-in's string is a different pointer from the
    // host's constant. An unknown id gives null, which tells the plug-in that the extension isn't
    // offered.
    const std::pair<const char*, const void*> tables[] = {
        { CLAP_EXT_WEBVIEW, &WclapNodeHost::webview },   { CLAP_EXT_PARAMS, &WclapNodeHost::params },
        { CLAP_EXT_LATENCY, &WclapNodeHost::latency },   { CLAP_EXT_TAIL, &WclapNodeHost::tail },
        { CLAP_EXT_GUI, &WclapNodeHost::gui },           { CLAP_EXT_STATE, &WclapNodeHost::state },
        { CLAP_EXT_LOG, &WclapNodeHost::logTable },      { CLAP_EXT_THREAD_CHECK, &WclapNodeHost::threadCheck },
    };
    for (const auto& [name, table] : tables)
        if (std::strcmp (id, name) == 0)
            return table;
    return nullptr;
}

void WclapNode::hostRequestRestart (const clap_host_t*) {}

void WclapNode::hostRequestProcess (const clap_host_t*) {}

void WclapNode::hostRequestCallback (const clap_host_t* h)
{
    auto& node = nodeOf (h);
    // Counted rather than flagged, so that three requests from the audio thread lead to three
    // `on_main_thread` calls.
    if (rack::onAudioThread)
        node.pendingCallbacks.fetch_add (1);
    else
        node.post ([] (WclapNode& n) { n.mainThreadCallback(); });
}

void WclapNode::mainThreadCallback()
{
    if (plugin == nullptr || plugin->on_main_thread == nullptr)
        return;
    // Keeps the callback from overlapping `process` where a short wait can achieve it; the wait is
    // bounded, so the call goes ahead after it either way.
    waitForProcess();
    CallTimer timer ("on_main_thread");
    plugin->on_main_thread (plugin);
}

void WclapNode::serviceAudioThreadRequests()
{
    // `exchange` clears each request before it is served, so one that arrives during the call
    // isn't lost but is seen at the next tick.
    if (pendingLatency.exchange (false))
        latencyChanged();
    if (pendingTail.exchange (false))
        tailChanged();
    if (pendingRescan.exchange (false))
        refreshValues();
    for (int n = pendingCallbacks.exchange (0); n > 0; --n)
        mainThreadCallback();
    deliverPageMessages();
}

void WclapNode::queuePageMessage (const void* data, uint32_t size) noexcept
{
    auto& box = pageOutbox;
    if (! box.ring.push (static_cast<const unsigned char*> (data), size))
    {
        box.dropped.fetch_add (1);
        box.droppedBytes.fetch_add (size);
    }
}

void WclapNode::deliverPageMessages()
{
    auto& box = pageOutbox;
    static const unsigned char none = 0; // an empty message still points somewhere
    // The end is taken once, so messages added during delivery wait for the next tick and a busy
    // plug-in can't hold the message thread here. Messages are popped even without a sink, which
    // empties the ring.
    for (const auto end = box.ring.end(); box.ring.pop (end, pageMessage);)
        if (pageSink)
            pageSink (pageMessage.empty() ? &none : pageMessage.data(), (uint32_t) pageMessage.size());

    if (const auto dropped = box.dropped.exchange (0); dropped > 0)
        CallTimer::note ("page.send", juce::String (dropped) + " sent from process dropped, "
                                          + juce::String ((juce::int64) box.droppedBytes.exchange (0))
                                          + " bytes: the page queue was full");
}

void WclapNode::post (std::function<void (WclapNode&)> call)
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;
    // The lambda holds its own reference to `alive`, so the flag can be read even after the node
    // is gone, and `this` is touched only if it is still true. Since the node is destroyed on the
    // message thread, it can't vanish between check and call.
    juce::MessageManager::callAsync ([this, token = alive, call = std::move (call)] {
        if (token->load())
            call (*this);
    });
}

void WclapNode::latencyChanged()
{
    // Latency is asked for only while activated, as CLAP requires; otherwise 0 is reported.
    const uint32_t samples = latency != nullptr && latency->get != nullptr && activated ? latency->get (plugin) : 0;
    // Clamped while still unsigned: 3,000,000,000 samples would turn negative as an `int`, but
    // becomes 16,777,216 here.
    setLatencySamples ((int) std::min<uint32_t> (samples, (uint32_t) maxLatencySamples));
}

void WclapNode::tailChanged()
{
    const double now = readTail();
    const double before = tailSeconds.exchange (now);
    // The host is told only of a real change; an endless tail that stays endless compares equal.
    // JUCE's `ChangeDetails` has no flag for the tail, so the change is announced as one of
    // latency.
    if (now != before || std::isnan (now) || std::isnan (before))
        updateHostDisplay (ChangeDetails().withLatencyChanged (true));
}

void WclapNode::waitForProcess() const noexcept
{
    if (! inProcess.load())
        return;
    const double start = juce::Time::getMillisecondCounterHiRes();
    // Yields rather than blocks on a lock, so the audio thread never has to release anything for
    // this thread. After 2 ms it gives up, and callers can't assume that `process` has ended.
    while (inProcess.load() && juce::Time::getMillisecondCounterHiRes() - start < 2.0)
        sched_yield();
}

double WclapNode::readTail() const
{
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones.
    if (tail == nullptr || tail->get == nullptr || ! activated || ! (sampleRate > 0.0))
        return 0.0;
    const uint32_t samples = tail->get (plugin);
    // CLAP treats tails from the largest signed 32-bit value up as infinite. Otherwise samples
    // become seconds: 96000 at 48000 Hz gives 2.0.
    return samples >= 2147483647u ? std::numeric_limits<double>::infinity() : samples / sampleRate;
}

void WclapNode::closePage()
{
    // Makes a second call harmless, so the destructor can call this whether or not the page was
    // closed before.
    if (! pageOpen)
        return;
    if (gui != nullptr)
    {
        CallTimer timer ("page.hide+destroy");
        if (gui->hide != nullptr)
            gui->hide (plugin);
        if (gui->destroy != nullptr)
            gui->destroy (plugin);
    }
    pageOpen = false;
    // Runs one tick by hand, which works even when the destructor has already stopped the timer,
    // so that what the plug-in queued while closing is handled before the gestures are ended.
    timerCallback();
    // A gesture without an end would leave the host believing that the user still holds the
    // control. Ids that no longer match a parameter are skipped.
    for (const uint32_t id : gestures)
        if (auto found = paramById.find (id); found != paramById.end())
            found->second->endChangeGesture();
    gestures.clear();
}
