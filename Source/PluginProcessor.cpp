#include "PluginProcessor.h"
#include "RackDocument.h"

#include <condition_variable>
#include <thread>

namespace
{
/** How long a host thread waits for the message manager before it gives up on touching the
    chain model (preparation, release, saving). */
constexpr int messageLockTimeoutMs = 2000;

/** Whether the calling thread may touch the chain model without the message-manager lock: it is
    the message thread, or there is no message manager to exclude. */
bool onMessageThreadOrAlone()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm == nullptr || mm->isThisTheMessageThread();
}

/** A bounded attempt to lock the message manager from another thread: a watchdog aborts the
    attempt once `timeoutMs` has passed, so that a host that calls in while the message thread
    waits on it does not hang. No thread outlives the constructor. */
class TimedMessageLock
{
public:
    explicit TimedMessageLock (int timeoutMs)
    {
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
        std::atomic<bool> timedOut { false };

        std::thread watchdog ([&] {
            std::unique_lock<std::mutex> hold (mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
            if (! wake.wait_until (hold, deadline, [&] { return done; }))
            {
                timedOut = true;
                lock.abort();
            }
        });

        while (! timedOut.load())
            if ((locked = lock.tryEnter()))
                break;

        {
            const std::lock_guard<std::mutex> hold (mutex);
            done = true;
        }
        wake.notify_one();
        watchdog.join();
    }

    ~TimedMessageLock()
    {
        if (locked)
            lock.exit();
    }

    bool isLocked() const noexcept { return locked; }

private:
    juce::MessageManager::Lock lock;
    bool locked = false;

    JUCE_DECLARE_NON_COPYABLE (TimedMessageLock)
};

bool isMonoOrStereo (const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}
} // namespace

//==============================================================================
RackProcessor::Role RackProcessor::roleForComponentType (const juce::String& componentType)
{
    return componentType == "aumu" ? Role::instrument : Role::effect;
}

std::unique_ptr<RackProcessor> createRackProcessor (const juce::String& componentType)
{
    return std::make_unique<RackProcessor> (RackProcessor::roleForComponentType (componentType));
}

juce::AudioProcessor::BusesProperties RackProcessor::busesFor (Role role)
{
    const auto stereo = juce::AudioChannelSet::stereo();
    if (role == Role::instrument)
        return BusesProperties().withOutput ("Output", stereo, true);
    return BusesProperties()
        .withInput ("Input", stereo, true)
        .withOutput ("Output", stereo, true)
        .withInput ("Sidechain", stereo, false);
}

//==============================================================================
RackProcessor::Effect::Effect (RackProcessor& processor, const juce::PluginDescription& d)
    : description (d), forwarder (std::make_unique<Forwarder> (processor, *this))
{
}

RackProcessor::Effect::~Effect()
{
    if (instance != nullptr)
    {
        instance->removeListener (forwarder.get());
        instance.reset();
    }
}

//==============================================================================
RackProcessor::RackProcessor (Role r)
    : AudioProcessor (busesFor (r)),
      role (r),
      alive (std::make_shared<std::atomic<bool>> (true))
{
    // The effects' format is added to `formats` here (unless one of the same name is there).

    catalog->addChangeListener (this);
    if (! contentStore->listeners.contains (this))
        contentStore->listeners.add (this);

    slots.reserve (numSlots);
    for (int n = 1; n <= numSlots; ++n)
    {
        auto slot = std::make_unique<SlotParameter> (juce::ParameterID ("slot" + juce::String (n), 1), "-");
        slots.push_back (slot.get());
        addParameter (slot.release());
    }

    macros.reserve (numMacros);
    for (int n = 1; n <= numMacros; ++n)
    {
        const auto name = "Macro " + juce::String (n);
        auto macro = std::make_unique<MacroParameter> (
            juce::ParameterID ("macro" + juce::String (n), 1), name, juce::AudioProcessorParameterWithIDAttributes(),
            n - 1, [this] (int index, float value) { applyMacro (index, value); }, 0.0f, name);
        macros.push_back (macro.get());
        addParameter (macro.release());
    }

    startTimer (housekeepingIntervalMs);
}

RackProcessor::~RackProcessor()
{
    alive->store (false);

    catalog->removeChangeListener (this);
    contentStore->listeners.remove (this);

    stopTimer();
    cancelPendingUpdate();

    for (auto& effect : effects)
        detachSlots (*effect);

    {
        const juce::SpinLock::ScopedLockType hold (routesLock);
        routes.clear();
    }

    // The audio thread may still be inside a block that reads the chain: take the chain away
    // under its lock before any effect goes.
    {
        const juce::SpinLock::ScopedLockType hold (chainLock);
        audioChain.clear();
    }

    while (! effects.empty())
        effects.pop_back();
    while (! retired.empty())
        retired.pop_back();
}

//==============================================================================
const juce::String RackProcessor::getName() const
{
    return role == Role::instrument ? "Quorvane Orlix" : "Quorvane Orlix FX";
}

double RackProcessor::getTailLengthSeconds() const { return tailSeconds.load(); }
bool RackProcessor::acceptsMidi() const { return role == Role::instrument; }
bool RackProcessor::producesMidi() const { return false; }
bool RackProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* RackProcessor::createEditor() { return new juce::GenericAudioProcessorEditor (*this); }
bool RackProcessor::hasEditor() const { return true; }

int RackProcessor::getNumPrograms() { return 1; }
int RackProcessor::getCurrentProgram() { return 0; }
void RackProcessor::setCurrentProgram (int) {}
const juce::String RackProcessor::getProgramName (int) { return {}; }
void RackProcessor::changeProgramName (int, const juce::String&) {}

bool RackProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const auto mainIn = layout.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layout.inputBuses.getReference (0);
    const auto mainOut = layout.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layout.outputBuses.getReference (0);

    if (role == Role::instrument)
        return mainIn.size() == 0 && isMonoOrStereo (mainOut);

    if (layout.inputBuses.size() > 1)
    {
        const auto& side = layout.inputBuses.getReference (1);
        if (! side.isDisabled() && ! isMonoOrStereo (side))
            return false;
    }
    if (mainIn == mainOut)
        return isMonoOrStereo (mainIn);
    return mainIn == juce::AudioChannelSet::mono() && mainOut == juce::AudioChannelSet::stereo();
}

//==============================================================================
void RackProcessor::prepareToPlay (double rate, int maxBlock)
{
    // A host may prepare on its own thread. The model is then touched only while the message
    // thread is held off; when it cannot be held off in time (it may be waiting on this very
    // thread), the model's part is done on the message thread as soon as it is free.
    std::optional<TimedMessageLock> lock;
    if (! onMessageThreadOrAlone())
        lock.emplace (messageLockTimeoutMs);

    if (! lock.has_value() || lock->isLocked())
    {
        prepared = true;
        sampleRate = rate;
        blockSize = maxBlock;
        prepareEffects();
    }
    else
    {
        juce::MessageManager::callAsync ([this, token = alive, rate, maxBlock] {
            if (! token->load())
                return;
            prepared = true;
            sampleRate = rate;
            blockSize = maxBlock;
            prepareEffects();
        });
    }

    // The work buffers belong to the audio thread and are guarded by the chain lock alone.
    const int samples = juce::jmax (maxBlock, 32);
    juce::AudioBuffer<float> mono (2, samples), side (2, samples);
    mono.clear();
    side.clear();
    {
        const juce::SpinLock::ScopedLockType hold (chainLock);
        std::swap (mono, monoBuffer);
        std::swap (side, sidechainBuffer);
    }
}

void RackProcessor::prepareEffects()
{
    double tail = 0.0;
    int latency = 0;
    // Each effect is laid out and prepared here, and its latency and tail summed.
    tailSeconds.store (tail);
    setLatencySamples (latency);
}

void RackProcessor::releaseResources()
{
    std::optional<TimedMessageLock> lock;
    if (! onMessageThreadOrAlone())
        lock.emplace (messageLockTimeoutMs);

    if (! lock.has_value() || lock->isLocked())
    {
        prepared = false;
        releaseEffects();
    }
    else
    {
        juce::MessageManager::callAsync ([this, token = alive] {
            if (! token->load())
                return;
            prepared = false;
            releaseEffects();
        });
    }
}

void RackProcessor::releaseEffects()
{
    for (auto& effect : effects)
        if (effect->instance != nullptr)
            effect->instance->releaseResources();
}

void RackProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    process (buffer, midi, false);
}

void RackProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    process (buffer, midi, true);
}

void RackProcessor::process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed) noexcept
{
    juce::ignoreUnused (midi, bypassed);
    const juce::ScopedNoDenormals noDenormals;

    const auto* inBus = getBus (true, 0);
    const auto* outBus = getBus (false, 0);
    const int inCh = inBus != nullptr ? inBus->getNumberOfChannels() : 0;
    const int outCh = juce::jmin (buffer.getNumChannels(), outBus != nullptr ? outBus->getNumberOfChannels() : 0);
    const int n = buffer.getNumSamples();

    if (inCh == 0 && ! buffer.hasBeenCleared())
        buffer.clear (0, n);

    const juce::SpinLock::ScopedTryLockType hold (chainLock);
    const bool effectsRun = hold.isLocked() && ! audioChain.empty();

    if (inCh == 1 && outCh == 2 && n > 0 && ! buffer.hasBeenCleared())
        buffer.copyFrom (1, 0, buffer, 0, 0, n);

    if (! effectsRun || outCh == 0)
        return;

    // The published chain runs here, effect by effect, on the block.
}

void RackProcessor::reset()
{
    const juce::SpinLock::ScopedLockType hold (chainLock);
    for (auto* effect : audioChain)
        if (effect->instance != nullptr)
            effect->instance->reset();
}

void RackProcessor::setNonRealtime (bool isNonRealtime) noexcept
{
    AudioProcessor::setNonRealtime (isNonRealtime);
    const juce::SpinLock::ScopedLockType hold (chainLock);
    for (auto* effect : audioChain)
        if (effect->instance != nullptr)
            effect->instance->setNonRealtime (isNonRealtime);
}

//==============================================================================
//==============================================================================
void RackProcessor::publish (Origin origin)
{
    std::vector<Effect*> copy;
    copy.reserve (effects.size());
    double tail = 0.0;
    int latency = 0;
    for (auto& effect : effects)
    {
        if (role == Role::effect && effect->description.isInstrument)
            continue;
        copy.push_back (effect.get());
        if (effect->instance != nullptr)
        {
            latency += effect->instance->getLatencySamples();
            tail += effect->instance->getTailLengthSeconds();
        }
    }
    {
        const juce::SpinLock::ScopedLockType hold (chainLock);
        std::swap (copy, audioChain);
    }

    selected = juce::jlimit (0, juce::jmax (0, (int) effects.size() - 1), selected);
    tailSeconds.store (tail);
    setLatencySamples (latency);

    rebuildRoutes();
    macrosChanged (origin == Origin::user);

    updateHostDisplay (ChangeDetails().withParameterInfoChanged (true).withNonParameterStateChanged (origin == Origin::user));
    listeners.call ([] (Listener& l) { l.rackChainChanged(); });
}

void RackProcessor::retire (std::unique_ptr<Effect> effect)
{
    if (effect != nullptr)
        retired.push_back ({ std::move (effect), juce::Time::getMillisecondCounter() });
}

//==============================================================================
bool RackProcessor::retiredLongEnough (juce::uint32 now, juce::uint32 retiredAt) noexcept
{
    return (juce::uint32) (now - retiredAt) > retiredLifetimeMs;
}

void RackProcessor::housekeep (juce::uint32 now)
{
    for (auto& effect : effects)
    {
        if (effect->faulted.load() && effect->instance != nullptr)
        {
            effect->instance->reset();
            effect->faulted = false; // only now: the audio thread skips the effect while it resets
        }
    }

    std::vector<Retired> kept, expired;
    for (auto& entry : retired)
        (retiredLongEnough (now, entry.time) ? expired : kept).push_back (std::move (entry));
    retired = std::move (kept);
    while (! expired.empty())
        expired.pop_back();
}

void RackProcessor::timerCallback() { housekeep (juce::Time::getMillisecondCounter()); }

void RackProcessor::handleAsyncUpdate()
{
    std::unique_ptr<juce::XmlElement> state;
    {
        const juce::SpinLock::ScopedLockType hold (pendingLock);
        state = std::move (pendingState);
    }
    if (state != nullptr)
        applyState (*state, Origin::host);

    if (refreshParams.exchange (false))
    {
        double tail = 0.0;
        int latency = 0;
        for (auto& effect : effects)
        {
            if (effect->instance == nullptr)
                continue;
            attachSlots (*effect, effect->slotBase.load(), effect->slotCount.load());
            if (role == Role::effect && effect->description.isInstrument)
                continue;
            latency += effect->instance->getLatencySamples();
            tail += effect->instance->getTailLengthSeconds();
        }
        tailSeconds.store (tail);
        setLatencySamples (latency);
        updateHostDisplay (ChangeDetails().withParameterInfoChanged (true));
    }
}

void RackProcessor::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // The chain's effects get their content and newer modules from the new catalog here.
}

void RackProcessor::contentChanged (const juce::File&)
{
    // An add that waits for its content finishes here once the content is installed.
}

//==============================================================================
void RackProcessor::getStateInformation (juce::MemoryBlock& dest)
{
    const auto save = [this, &dest] {
        copyXmlToBinary (*createStateXml(), dest);
        const std::lock_guard<std::mutex> hold (lastStateLock);
        lastState = dest;
    };

    if (onMessageThreadOrAlone())
    {
        save();
        return;
    }
    {
        const juce::SpinLock::ScopedLockType hold (pendingLock);
        if (pendingState != nullptr)
        {
            copyXmlToBinary (*pendingState, dest);
            return;
        }
    }
    const TimedMessageLock lock (messageLockTimeoutMs);
    if (lock.isLocked())
    {
        save();
        return;
    }
    // Hosts rely on getting a state back, so a message thread that stays busy gets them the last
    // chunk saved or restored, which may be older than the rack.
    juce::Logger::writeToLog ("Quorvane Rack: the message thread was busy for " + juce::String (messageLockTimeoutMs)
                              + " ms, so the host got the last saved state, which may not hold the latest changes.");
    const std::lock_guard<std::mutex> hold (lastStateLock);
    dest = lastState;
}

void RackProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    juce::String error;
    auto document = rack::document::readChunk (data, (size_t) juce::jmax (0, sizeInBytes), error);
    if (document == nullptr)
    {
        // The rack keeps what it has: a bad chunk must not empty a user's chain.
        juce::Logger::writeToLog ("Quorvane Rack: the host's saved state was not restored, it is " + error + ".");
        return;
    }

    {
        const std::lock_guard<std::mutex> hold (lastStateLock);
        lastState.replaceAll (data, (size_t) sizeInBytes);
    }

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm != nullptr && mm->isThisTheMessageThread())
    {
        std::unique_ptr<juce::XmlElement> dropped;
        {
            const juce::SpinLock::ScopedLockType hold (pendingLock);
            std::swap (dropped, pendingState);
        }
        applyState (*document, Origin::host);
        return;
    }
    {
        const juce::SpinLock::ScopedLockType hold (pendingLock);
        std::swap (pendingState, document); // the earlier pending document is freed outside the lock
    }
    triggerAsyncUpdate();
}
