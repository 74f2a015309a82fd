// The rack's audio processor: the object the host talks to.
#pragma once

#include "catalog/PluginCatalog.h"
#include "content/ContentStore.h"
#include "hosting/LateThreads.h"
#include "hosting/WclapFormat.h"
#include "rack/MacroParameter.h"
#include "rack/SlotParameter.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <vector>

/** The plug-in's processor: a chain of up to 16 hosted effects behind 2048 host slot parameters and
    16 macros, in the effect role (stereo in and out, optional stereo sidechain) or the instrument
    role (stereo out, MIDI in).

    The plug-in wrapper (or the headless host) creates one per instance through
    `createRackProcessor` and deletes it after its editor. The processor owns its effects, the
    retired list, its format list and the host parameters, and holds the process-wide catalog,
    preparation pool and content store: the first processor creates them, the last one's
    destruction ends them.

    Threads: the timer, the asynchronous update, the catalog and content callbacks and every chain
    edit run on the message thread. Construction and destruction may come on any thread (LV2 hosts
    make and free instances on theirs): off the message thread they hold it off for as long as they
    run. The audio thread reads only `audioChain`, the work buffers and each effect's atomic flags,
    and takes `chainLock` by a single try per block. The host's state, preparation and parameter
    calls may come on any thread, as marked below. Construction touches no plug-in, no bridge and
    waits for no network.

    Lock order: the message-manager lock (held by a host thread that works on the model), then
    `chainLock`, then the bridge's locks inside the effects; `routesLock`, `pendingLock` and
    `lastStateLock` are taken alone. */
class RackProcessor : public juce::AudioProcessor,
                      private juce::AsyncUpdater,
                      private juce::Timer,
                      private juce::ChangeListener,
                      private rack::ContentStore::Listener
{
public:
    enum class Role
    {
        effect = 0,     // effect component ("aufx" and every other type)
        instrument = 1  // music device ("aumu")
    };

    enum class Origin
    {
        user = 0, // edits from the page, chain files
        host = 1  // state restored by the host
    };

    /** "aumu" (a music device) is the instrument; any other component type, a malformed one
        included, is the effect. Pure. [thread-safe] */
    static Role roleForComponentType (const juce::String& componentType);

    /** Observers of the rack (the editor). Every call comes on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** `instance` (null for a placeholder) is about to leave the chain. */
        virtual void rackEffectWillBeRemoved (juce::AudioPluginInstance* instance) { juce::ignoreUnused (instance); }
        /** The chain, the selection, the error, the pending add or the content wait changed. */
        virtual void rackChainChanged() {}
        /** Macro names, values, links or the panel's state changed. */
        virtual void rackMacrosChanged() {}
    };

    /** One entry of the chain: a hosted plug-in (or a placeholder of one that could not be
        opened) with its macro links and host slots. Owned by `effects` while in the chain, then by
        a `Retired` entry. The four flags are read by the audio thread without a lock. */
    struct Effect
    {
        /** One effect parameter linked to one macro: its normalised value runs from `start` at
            macro value 0 to `end` at 1. */
        struct MacroLink
        {
            int param = 0;
            int macro = 0;
            float start = 0.0f;
            float end = 1.0f;
        };

        /** The effect's listener on its instance: passes the effect's own parameter changes and
            gestures to its host slots and tells the processor of latency, parameter-info and
            program changes. [any thread: the instance's] */
        class Forwarder : public juce::AudioProcessorListener
        {
        public:
            Forwarder (RackProcessor& processor, Effect& effect);
            void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue) override;
            void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override;
            void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override;
            void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override;

            RackProcessor& processor;
            Effect& effect;
        };

        /** [main-thread] */
        Effect (RackProcessor& processor, const juce::PluginDescription& description);
        /** Unhooks the forwarder, then destroys the instance. [main-thread] */
        ~Effect();

        std::vector<MacroLink> links;
        std::vector<int> exposed;
        juce::PluginDescription description;
        std::unique_ptr<juce::AudioPluginInstance> instance;
        std::unique_ptr<juce::XmlElement> savedXml; // placeholders only: the saved element, written back on save
        std::atomic<bool> bypassed { false };
        std::atomic<bool> layoutOk { false };
        std::atomic<bool> usesSidechain { false };
        std::atomic<bool> faulted { false };
        std::atomic<int> slotBase { -1 };
        std::atomic<int> slotCount { 0 };
        std::unique_ptr<Forwarder> forwarder;
        std::vector<int> slotIndexOf;
        /** Unique in the process and never reused: names this entry across edits (an address can
            be reused once an entry is freed). A replacement by the same effect (a newer module,
            its state kept) takes over the serial: it is the same entry to whoever named it, a
            replace that waits for its content among them. */
        std::uint64_t serial;
        /** The instance as a hosted WCLAP effect, or null for other instances and placeholders. */
        WclapNode* node = nullptr;

        JUCE_DECLARE_NON_COPYABLE (Effect)
    };

    /** An effect taken out of the chain, kept until it has been out for more than
        `retiredLifetimeMs` so that nothing on another thread can still be using it. `time` is the
        framework's millisecond counter at retirement (unsigned 32-bit: it wraps after 49.7 days,
        so ages are taken with unsigned subtraction). */
    struct Retired
    {
        std::unique_ptr<Effect> effect;
        juce::uint32 time = 0;
    };

    /** A macro link flattened for application. */
    struct Route
    {
        juce::AudioProcessorParameter* parameter = nullptr;
        int macro = 0;
        float start = 0.0f;
        float end = 1.0f;
    };

    /** An add that waits for its effect's content. */
    struct WaitingForContent
    {
        juce::PluginDescription description;
        std::uint64_t replacing = 0;       // serial of the entry to replace, or 0 to add
        std::function<void()> done;        // after a successful add or replace
        juce::File folder;                 // the effect's data folder, where its content goes
        rack::ContentSpec spec;            // the effect's content as the catalog declares it
    };

    static constexpr int numSlots = 2048;
    static constexpr int numMacros = 16;
    static constexpr int maxEffects = 16;
    static constexpr int housekeepingIntervalMs = 500;
    static constexpr juce::uint32 retiredLifetimeMs = 2000;

    //==============================================================================
    /** [any thread: the host's] */
    explicit RackProcessor (Role role);
    /** [any thread: the host's] */
    ~RackProcessor() override;

    const juce::String getName() const override;

    /** [any thread: the host's] Off the message thread this waits a bounded time for the message
        manager; see the source. */
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    /** [any thread: the host's] */
    void releaseResources() override;
    /** [audio-thread] */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    /** [audio-thread] */
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    /** [thread-safe] */
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    /** [any thread: the host's, the audio thread too] Never waits for `chainLock`: the effects
        are reset at once when it is free, else by its next holder (the next block at the latest). */
    void reset() override;
    /** [any thread: the host's, the audio thread too (the LV2 wrapper calls it every block)] Never
        waits for `chainLock`: the effects get the flag at once when it is free, else from its next
        holder (the next block at the latest). */
    void setNonRealtime (bool isNonRealtime) noexcept override;

    /** [main-thread] */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    /** [any thread: the host's] */
    void getStateInformation (juce::MemoryBlock& destData) override;
    /** [any thread: the host's] */
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    //==============================================================================
    /** Runs every block through the published chain. `bypassed`: the host asked for bypassed
        processing. Never allocates, never waits. [audio-thread] */
    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed) noexcept;

    /** The rack as a `QuorvaneRack` document (a copy of a restore that is not applied yet).
        [main-thread, or a thread holding the message-manager lock] */
    std::unique_ptr<juce::XmlElement> createStateXml();
    /** Rebuilds the rack from a `QuorvaneRack` document. [main-thread] */
    void applyState (const juce::XmlElement& document, Origin origin);

    /** The 500 ms housekeeping with the millisecond counter at `now`: resets faulted effects,
        deletes effects retired more than `retiredLifetimeMs` before `now`. [main-thread] */
    void housekeep (juce::uint32 now);
    /** Whether an effect retired at counter value `retiredAt` is old enough to delete at `now`:
        more than `retiredLifetimeMs` has passed, counting across the counter's wrap. Pure. */
    static bool retiredLongEnough (juce::uint32 now, juce::uint32 retiredAt) noexcept;
    /** Takes `effect` out of the model for good: it goes to `retired` with the current counter.
        [main-thread] */
    void retire (std::unique_ptr<Effect> effect);

    /** Hands the current `effects` to the audio thread and tells the host and the listeners.
        [main-thread] */
    void publish (Origin origin);

    //==============================================================================
    // Chain edits. All [main-thread]. Refused or failed edits leave the chain as it was, set
    // `lastError` and tell the listeners.

    /** Adds an effect made from `description` (an instrument goes first, in the instrument role;
        one already there is replaced). True when the chain changed. */
    bool addEffect (const juce::PluginDescription& description);
    /** Replaces the effect at `index`; an index outside the chain adds instead. A replacement of
        the same effect keeps its state, bypass switch and macro links. True when the chain changed. */
    bool replaceEffect (int index, const juce::PluginDescription& description);
    void removeEffect (int index);
    void moveEffect (int from, int to);
    void setEffectBypassed (int index, bool bypassed);
    void setSelected (int index);

    /** Opens an effect from `description` and, when given and not empty, loads `state` into it;
        empty with `lastError` set when it can't be opened. Listeners are not told. */
    std::unique_ptr<Effect> createEffect (const juce::PluginDescription& description, const juce::MemoryBlock* state);
    /** Asks `instance` for stereo main buses (and a stereo sidechain when it has a second input),
        falling back to fewer changes. */
    void configureLayout (juce::AudioPluginInstance& instance) const;
    /** Keeps the current state of `effect` in memory, under its effect identifier. */
    void remember (const Effect& effect);
    /** "WCLAP-" + catalog id for WCLAP effects, else the framework's identifier string. Pure. */
    static juce::String effectIdentifier (const juce::PluginDescription& description);
    /** The index in `effects` of the entry with `serial`, or -1. */
    int indexOfSerial (std::uint64_t serial) const;

    //==============================================================================
    // Adds that wait for a module or content, and module updates. All [main-thread].

    /** Prepares the module of `entry` in the background, waits for the effect's content when it
        has some, then adds it (`index` < 0 or outside the chain) or replaces the effect at `index`.
        Ignored while another add runs. `done` is called after a successful add or replace. */
    void addWhenReady (const juce::PluginDescription& entry, int index, std::function<void()> done);
    /** Ends an add: replaces the entry with serial `replacing` while it is still in the chain,
        else adds. */
    void finishAdd (const juce::PluginDescription& description, std::uint64_t replacing, const std::function<void()>& done);
    /** Starts the download of the effect's content, when it has some. Without `force` a download
        that failed before is not retried. */
    void fetchContentFor (const juce::PluginDescription& description, bool force);
    /** For every WCLAP effect in the chain: fetches its content and, when the catalog names a newer
        module, prepares it and swaps it in, keeping the effect's state. */
    void updateFromStore();

    /** Moves every macro-linked parameter of macro `macro` to where `value` puts it. Called by
        each macro on every change. [thread-safe: any thread that set the macro] */
    void applyMacro (int macro, float value);

    //==============================================================================
    // Host slots. [main-thread] unless marked.

    /** A run of host slots for an effect that needs `needed` of them, among those that no effect of
        `chain` (except `exclude`) holds: the run at `preferredStart` when it is free for them all,
        else the first free run long enough, else the longest free run (the lowest of equal ones).
        Answers (start, count); (-1, 0) when nothing is needed or every slot is taken. Pure. */
    static std::pair<int, int> allocateSlots (const std::vector<std::unique_ptr<Effect>>& chain, int needed,
                                              int preferredStart, const Effect* exclude);
    /** Binds slots start … start + count - 1 to the effect's exposed parameters in order and sends
        the host their current values; start < 0 (or a placeholder) leaves it without slots. */
    void attachSlots (Effect& effect, int start, int count);
    /** The host slot of the effect's parameter `parameterIndex`, or null when it has none.
        [thread-safe] */
    SlotParameter* slotOf (const Effect& effect, int parameterIndex) const noexcept;

    //==============================================================================
    // Macros. [main-thread]: the page's macro messages, `publish` and state loading call these.

    /** The name the page and the host show for a macro: the user's name, else the name of its one
        linked parameter, else "Macro " + number. */
    juce::String getMacroDisplayName (int macro) const;
    /** Rebuilds `routes` from every effect's links. */
    void rebuildRoutes();
    /** Refreshes the names the host sees and tells the host (`stateChanged`: the saved state
        changed too) and the listeners. */
    void macrosChanged (bool stateChanged);
    /** Links the effect's exposed parameter `param` to `macro`, so that the parameter stays where
        it is at the macro's current value; a parameter linked to another macro moves over with its
        range. */
    void linkMacro (int effectIndex, int param, int macro);
    /** The range of the effect's link of `param`: its value at macro 0 and at macro 1 (each
        clamped to 0…1). */
    void setMacroRange (int effectIndex, int param, float start, float end);
    /** Sets the start (or with `end`, the end) of the effect's link of `param` from a value typed
        in the parameter's own units ("2.5 kHz", "-6 dB", "Off"). False when the text can't be used. */
    bool setMacroRangeText (int effectIndex, int param, bool end, const juce::String& text);
    /** The user's name of a macro (trimmed, at most 32 characters); empty: the automatic name. */
    void setMacroName (int macro, const juce::String& name);
    /** The page shows 8 macros (a count below 9) or 16. */
    void setMacrosShown (int count);
    /** The page's macro panel opens or closes; closing ends learn mode. */
    void setMacrosOpen (bool open);
    /** The effect's own change gesture on its parameter `parameterIndex` began or ended: feeds
        macro learning and the host slot's gesture. [any thread: the effect's] */
    void effectGesture (Effect& effect, int parameterIndex, bool starting);

    /** [main-thread] */
    void addListener (Listener* listener) { listeners.add (listener); }
    /** [main-thread] */
    void removeListener (Listener* listener) { listeners.remove (listener); }

    //==============================================================================
    // State, in the order it is built and (in reverse) destroyed. Members touched on one thread
    // only say so; the rest name their guard.

    /** Off the message thread, the message-manager lock from the start of construction to its end,
        and from the start of destruction until every other member has gone: the message thread
        runs the timer, the updater and the listeners, and must find the processor whole. Made
        first, so it goes last. Null on the message thread. */
    std::unique_ptr<juce::MessageManager::Lock> messageThreadHold { holdMessageThread() };
    const Role role;
    /** Threads that did not stop in time: the last processor waits for them. */
    juce::SharedResourcePointer<rack::LateThreads> lateThreads;
    juce::SharedResourcePointer<PluginCatalog> catalog;
    juce::OwnedArray<juce::AudioPluginFormat> formats; // the effects' format (one WclapFormat) is added here
    std::vector<SlotParameter*> slots;                 // owned by the parameter list
    std::vector<MacroParameter*> macros;               // owned by the parameter list
    juce::SpinLock routesLock;
    std::vector<Route> routes;                         // guarded by routesLock
    std::array<juce::String, numMacros> macroNames;    // empty: the automatic name [main-thread]
    int macrosShown = 8;                               // [main-thread]
    bool macrosOpen = false;                           // [main-thread]
    std::atomic<int> learningMacro { -1 };
    std::vector<std::unique_ptr<Effect>> effects;      // [main-thread, or holding the message-manager lock]
    int selected = 0;                                  // [main-thread]
    juce::SpinLock chainLock;
    std::vector<Effect*> audioChain;                   // guarded by chainLock
    /** The host's non-realtime flag as last set, and whether the effects of `audioChain` may not
        have it yet; and a reset the host asked for that they have not had yet. Handed on by
        `passHostRequests`. */
    std::atomic<bool> nonRealtimeWanted { false };
    std::atomic<bool> nonRealtimeDue { false };
    std::atomic<bool> resetDue { false };
    juce::AudioBuffer<float> monoBuffer;               // guarded by chainLock
    juce::AudioBuffer<float> sidechainBuffer;          // guarded by chainLock
    std::atomic<double> tailSeconds { 0.0 };
    bool prepared = false;
    double sampleRate = 44100.0;
    int blockSize = 512;
    std::unique_ptr<juce::XmlElement> pendingState;    // guarded by pendingLock
    juce::SpinLock pendingLock;
    juce::MemoryBlock lastState;                       // guarded by lastStateLock
    std::mutex lastStateLock;
    std::atomic<bool> refreshParams { false };
    /** Counts the host's preparation and release calls: a change posted for later is dropped once
        a later one came. */
    std::atomic<juce::uint32> preparations { 0 };
    juce::String lastError;                            // [main-thread]
    juce::String adding;                               // [main-thread]
    std::set<juce::String> updating;                   // [main-thread]
    juce::SharedResourcePointer<WclapFormat::Preparer> preparer;
    juce::SharedResourcePointer<rack::ContentStore> contentStore;
    std::optional<WaitingForContent> waiting;          // [main-thread]
    std::shared_ptr<std::atomic<bool>> alive;
    std::map<juce::String, juce::MemoryBlock> remembered; // [main-thread]
    std::vector<Retired> retired;                      // [main-thread]
    juce::ListenerList<Listener> listeners;            // [main-thread]

private:
    /** The buses of a role, in order. */
    static BusesProperties busesFor (Role role);

    void handleAsyncUpdate() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void contentChanged (const juce::File& folder) override;
    void timerCallback() override;

    /** The message-manager lock for the calling thread's work on the model, waited for as long as
        the message thread takes to let go; null on the message thread, without a message manager,
        or when its loop takes no more messages (then nothing runs there). [any thread] */
    static std::unique_ptr<juce::MessageManager::Lock> holdMessageThread();
    /** Runs `change` (a preparation or release) on the model: at once when the calling thread is
        the message thread or holds it off in time, else posted to it (dropped when a later change
        came first). [any thread: the host's] */
    void changePreparation (std::function<void()> change);
    /** Lays out and prepares every effect for the current rate and block size, with the audio
        thread kept out of them; recomputes latency and tail. [main-thread, or holding the
        message-manager lock] */
    void prepareEffects();
    /** Releases every effect, with the audio thread kept out of them. [main-thread, or holding the
        message-manager lock] */
    void releaseEffects();
    /** Hands the effects of `audioChain` the reset and the non-realtime flag that the host asked
        for and they have not had yet. An effect that faulted is left to the timer's reset. Allocates
        nothing. [a thread holding chainLock, the audio thread too] */
    void passHostRequests() noexcept;
    /** Frees every host slot of `effect`. [main-thread] */
    void detachSlots (Effect& effect);
    /** Tells the listeners that macro names, values, links or the panel changed. [main-thread] */
    void tellMacrosChanged();
    /** Opens a saved effect with its saved state: from the catalog's entry or its saved module,
        whichever can be had. Null when neither opens. [main-thread] */
    std::unique_ptr<Effect> openSavedEffect (const juce::PluginDescription& saved, const juce::MemoryBlock& state);
    /** Lays out one prepared instance's outcome: `usesSidechain` and `layoutOk`. */
    static void measureLayout (Effect& effect);
    /** One layout attempt: stereo main buses, a stereo sidechain when asked, and with `exclusive`
        every other bus disabled. Answers whether the instance took it. */
    static bool tryLayout (juce::AudioPluginInstance& instance, bool sidechain, bool exclusive);
    /** Whether `effect` counts towards the rack's latency and tail (and runs on the audio path). */
    bool counts (const Effect& effect) const;
    /** Sums the latency and the tail of the counted effects into `tailSeconds` and the latency the
        host is told: each effect's latency taken within 0 and `WclapNode::maxLatencySamples`, the
        sum in 64 bits and held within what the host can be told. [main-thread, or holding the
        message-manager lock] */
    void reportLatencyAndTail();
    /** Tells the listeners that the chain, selection, error or a pending add changed. */
    void tellChainChanged();
    /** The completion of a module update of `url`. */
    void updatePrepared (const juce::String& url, const juce::String& error);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackProcessor)
};

/** Makes the rack's processor for a four-character component type ("aumu": the instrument, any
    other: the effect). What the plug-in wrappers and the headless host call. [main-thread] */
std::unique_ptr<RackProcessor> createRackProcessor (const juce::String& componentType);
