// One hosted WCLAP effect: the first CLAP plug-in of a bundle, driven through the bridge's C
// interface, shown to the rack as a framework plug-in instance.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <clap/clap.h>
#include <clap/ext/draft/webview.h>
#include <wclap_bridge.h>
#include <webview_gui/MessageRing.h>
#include <webview_gui/WebviewGui.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class WclapParameter;

/**
    A hosted effect: a `juce::AudioPluginInstance` that drives plug-in 0 of a WCLAP bundle and is at
    the same time the CLAP host of that plug-in (its `clap_host` is `host`, whose `host_data` is this
    node, so the node never moves).

    Made only by `open`, on the message thread, and destroyed there. The rack's audio thread (or a
    render thread) calls `processBlock`; the plug-in may call the host functions on any thread.
    Parameter values cross threads through two queues of 512 entries; nothing on the audio path
    allocates or waits on the message thread.

    Threads, per member: [main-thread] = the message thread; [audio-thread] = the one thread in
    `processBlock`; [thread-safe] = any thread.
*/
class WclapNode : public juce::AudioPluginInstance, private juce::Timer
{
public:
    /** The two folders of an effect: the guest sees `presets` as "/presets/" and `data` as "/var/".
        An empty `juce::File` means that the effect has no such folder. */
    struct Folders
    {
        juce::File presets, data;
    };

    /** One input event of a block: note, MIDI or parameter value. */
    union AnyEvent
    {
        clap_event_header_t header;
        clap_event_note_t note;
        clap_event_midi_t midi;
        clap_event_param_value_t param;
    };
    /** Input events of one block at most (parameter values first, then MIDI). */
    static constexpr size_t maxEvents = 1536;
    /** Entries of each parameter queue (host to plug-in, plug-in to host). */
    static constexpr int paramQueueSize = 512;
    /** MIDI kept from blocks without frames at most, so that the next block with frames still has
        room for a full queue of parameter values. */
    static constexpr size_t maxHeldEvents = maxEvents - (size_t) paramQueueSize;
    /** The most latency a plug-in is taken to have: 2^24 samples, about 6 minutes at 48 kHz. More
        is no delay a host could compensate, and above 2^31 it would read as negative. */
    static constexpr int maxLatencySamples = 1 << 24;

    /** Opens plug-in 0 of `bundle` for `moduleUrl`: null with `error` set when the bridge, the
        bundle or the plug-in fails; `error` is left untouched on success. [main-thread] */
    static std::unique_ptr<WclapNode> open (const juce::File& bundle, const juce::String& moduleUrl,
                                            juce::String& error, const Folders& folders);

    /** Closes the page, stops processing, deactivates, destroys the plug-in and closes the handle.
        Posted callbacks still queued do nothing afterwards. [main-thread] */
    ~WclapNode() override;

    WclapNode (const WclapNode&) = delete;
    WclapNode& operator= (const WclapNode&) = delete;

    //==============================================================================================
    // juce::AudioProcessor
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override; // [main-thread]
    void releaseResources() override;                                                  // [main-thread]
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override; // [audio-thread]
    using juce::AudioPluginInstance::processBlock;
    bool canAddBus (bool isInput) const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    /** The plug-in's state; when its save fails (it answers false, or runs past its deadline, which
        fails every later call too), the last good state: the bytes of its last successful save or
        load, or none when it never had one. [main-thread, or a thread holding the message-manager
        lock] */
    void getStateInformation (juce::MemoryBlock& destData) override;
    /** Hands the bytes to the plug-in's load; those it takes are its last good state. [main-thread,
        or a thread holding the message-manager lock] */
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    bool canApplyBusCountChange (bool isInput, bool isAdding, BusProperties& outProperties) override;
    void fillInPluginDescription (juce::PluginDescription& description) const override;

    //==============================================================================================
    /** Appends a plain value for the plug-in to the host-to-plug-in queue; when the queue is full
        the newest value of that parameter is still delivered by the next drain. [thread-safe] */
    void queueParamValue (uint32_t id, void* cookie, double value) noexcept;

    /** Before a call into the plug-in that should not overlap its `process`: yields for up to 2 ms
        while the audio thread is inside it. [main-thread] */
    void waitForProcess() const noexcept;

    /** The plug-in's tail in seconds (+infinity for an endless one); 0 without the tail extension,
        when not activated or without a sample rate. [main-thread] */
    double readTail() const;

    /** Re-reads every parameter value from the plug-in and tells the listeners of each change.
        [main-thread] */
    void refreshValues();

    /** Delivers queued parameter values through the plug-in's `flush` when it is activated and not
        being processed. [main-thread] */
    void flushIfIdle();

    /** Ends the plug-in's page in the rack's web view, when it is open, and closes the gestures the
        plug-in left open. [main-thread] */
    void closePage();

    //==============================================================================================
    // The page in the rack's web view [main-thread]

    struct PageSize
    {
        int width = 600, height = 400;
        bool operator== (const PageSize& other) const noexcept { return width == other.width && height == other.height; }
    };
    /** The page's size: 600 x 400 unless the plug-in's gui writes another. */
    PageSize getPageSize() const;
    /** The page's URI, empty when the plug-in has none (or lacks the webview or gui extension). */
    juce::String getPageUri() const;
    /** Keeps `sink` for the plug-in's messages and makes the page ready ("webview" window), unless it
        is already open; a failed create leaves it closed, so the next call tries again. */
    void openPage (std::function<void (const void* data, size_t size)> sink);
    /** One file of the page (`path` begins with "/"): its bytes and media type; false when the
        plug-in has none. Large static files come from the process-wide page file cache. */
    bool getPageResource (const juce::String& path, juce::MemoryBlock& bytes, juce::String& mediaType) const;
    /** Bytes the page sent, handed to the plug-in. */
    void receiveFromPage (const void* data, size_t size);

    /** The plug-in's own view (an embedded "x11" web view) in an editor of the node. */
    class Editor;

    /** One output event of the plug-in (from its `process` or `flush`). [audio-thread or main-thread] */
    void pushOut (const clap_event_header_t* event) noexcept;

    /** Room for the messages the plug-in sends its page from `process`, between two timer ticks:
        at least one of the largest that the bridge passes on from there, with its size. */
    static constexpr int pageOutboxBytes = (int) webview_gui::WebviewGui::queueBytes;

    static const void* hostGetExtension (const clap_host_t* host, const char* id);
    static void hostRequestRestart (const clap_host_t* host);
    static void hostRequestProcess (const clap_host_t* host);
    static void hostRequestCallback (const clap_host_t* host);

    //==============================================================================================
    // Shared with the rack's editor, the page serving and the offline render.

    /** Receives the bytes the plug-in sends to its page, on the message thread; empty until the
        editor connects it. */
    std::function<void (const void* data, size_t size)> pageSink;
    const clap_plugin_t* plugin = nullptr;
    /** "clap.gui", kept only when it supports the window interface "x11" (embedded). */
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_webview_t* webview = nullptr;
    const int32_t pageId;
    bool pageOpen = false; // [main-thread]
    const juce::File bundle;
    const juce::String moduleUrl;
    juce::String name, vendor, version, pluginId;
    bool activated = false;
    std::atomic<bool> processing { false };
    std::atomic<bool> inProcess { false };
    /** Set by the audio thread when the plug-in's `process` answered an error (it trapped or ran
        past its deadline); the block's output is then silence. Cleared by whoever acts on it. */
    std::atomic<bool> processFailed { false };
    /** The open native editor, or null; resized when the plug-in asks. [main-thread] */
    juce::AudioProcessorEditor* nativeEditor = nullptr;
    /** The catalog's cover image of the effect, set by the format after opening; empty when none. */
    juce::File coverImage;
    /** CLAP parameter id to parameter (not owning; the node's parameter list owns them). */
    std::unordered_map<uint32_t, WclapParameter*> paramById;

    bool noAudioInput = false;
    bool hasSidechain = false;
    int32_t notePort = -1;
    bool midiDialect = false;

private:
    WclapNode (wclap_module* handle, const juce::File& bundle, const juce::String& moduleUrl);

    void timerCallback() override;
    void buildParameters();
    /** A width or height of the native editor from one the plug-in gives: 1 to 16384 pixels. */
    static int editorExtent (uint32_t pixels) noexcept { return (int) std::clamp<uint32_t> (pixels, 1, 16384); }
    void post (std::function<void (WclapNode&)> call);
    void latencyChanged();
    void tailChanged();
    void mainThreadCallback();
    /** What the plug-in asked for on the audio thread, done by the timer. [main-thread] */
    void serviceAudioThreadRequests();
    /** Keeps a message the plug-in sends its page from `process` for the timer: never allocates or
        waits; a message that doesn't fit is dropped and counted. [audio-thread] */
    void queuePageMessage (const void* data, uint32_t size) noexcept;
    /** Hands the kept messages to the page sink (or drops them without one) and logs the count of
        dropped ones. [main-thread] */
    void deliverPageMessages();

    // Processing helpers [audio-thread]
    void drainParamsToPlugin (std::vector<AnyEvent>& into) noexcept;
    /** Appends the buffer's MIDI to `events` while it holds fewer than `limit` events. */
    void addMidi (const juce::MidiBuffer& midi, int numSamples, size_t limit) noexcept;
    bool makeTransport (clap_event_transport_t& transport, double& beatsPerSample) noexcept;
    static bool appendParamEvent (std::vector<AnyEvent>& into, uint32_t id, void* cookie, double value) noexcept;
    /** Has the next drain send the parameter's current value after what waits in the queue.
        [thread-safe] */
    void resendLatest (WclapParameter& parameter) noexcept;

    struct ToPlugin
    {
        uint32_t id;
        void* cookie;
        double value;
    };
    struct FromPlugin
    {
        uint8_t kind; // 0 value, 1 gesture begin, 2 gesture end
        uint32_t id;
        double value;
    };
    template <class Entry>
    struct Queue
    {
        static constexpr int size = paramQueueSize;
        juce::AbstractFifo fifo { size };
        std::array<Entry, size> entries {};
    };

    wclap_module* module = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_latency_t* latency = nullptr;
    const clap_plugin_tail_t* tail = nullptr;
    const clap_plugin_state_t* state = nullptr;
    clap_host_t host {};

    /** The bytes of the plug-in's last successful save or load, which a failed save gives instead,
        so that the user's settings outlive a plug-in that can't save now. */
    struct GoodState
    {
        std::mutex lock;
        juce::MemoryBlock bytes;
        bool known = false;
    };
    GoodState goodState;

    std::atomic<double> tailSeconds { 0.0 };
    double sampleRate = 0.0;
    int32_t maxFrames = 0;
    int64_t steadyTime = 0;
    juce::AudioBuffer<float> output;
    juce::AudioBuffer<float> sidechainSilence;

    Queue<ToPlugin> paramsToPlugin;
    juce::SpinLock paramsToPluginWriters;
    /** Set when a value found the queue full; the parameter's own flag says which one. */
    std::atomic<bool> resendToPlugin { false };
    std::atomic<bool> busy { false };
    std::atomic<uint32_t> lastBlockMs { 0 };
    std::atomic<bool> flushRequested { false };
    Queue<FromPlugin> paramsFromPlugin;
    /** Set when an entry from the plug-in found the queue full; the timer then resends the
        parameter's value and gesture state. */
    std::atomic<bool> resyncToHost { false };
    // Requests the plug-in made on the audio thread, where nothing may be posted (posting allocates).
    std::atomic<int> pendingCallbacks { 0 };
    std::atomic<bool> pendingLatency { false }, pendingTail { false }, pendingRescan { false };
    /** Page messages sent from `process`: records of a 4-byte size and the bytes, written by the
        processing thread, read by the timer. */
    struct PageOutbox
    {
        webview_gui::MessageRing ring { (size_t) pageOutboxBytes };
        std::atomic<uint32_t> dropped { 0 };
        std::atomic<uint64_t> droppedBytes { 0 };
    };
    PageOutbox pageOutbox;
    std::vector<unsigned char> pageMessage; // [main-thread] one message read back from the outbox
    std::vector<uint32_t> gestures;
    std::vector<AnyEvent> events;
    size_t heldEvents = 0; // events at the front of `events` kept from blocks without frames [audio-thread]
    std::vector<WclapParameter*> parameters; // in list order, for resends
    std::shared_ptr<std::atomic<bool>> alive;

    /** An input event list over a range of an event vector. */
    struct InputList
    {
        InputList();
        InputList (const InputList&) = delete;
        InputList& operator= (const InputList&) = delete;
        clap_input_events_t list {};
        const std::vector<AnyEvent>* events = nullptr;
        size_t first = 0, count = 0;
    };
    InputList chunkInput;               // [audio-thread]
    std::vector<AnyEvent> flushEvents;  // [main-thread]
    clap_output_events_t outputEvents {};

    friend class WclapParameter;
    friend struct WclapNodeHost;
};
