#include "rack/PluginProcessor.h"
#include "rack/RackDocument.h"
#include "TimedMessageLock.h"

#include "editor/PluginEditor.h"

#include <cmath>
#include <cstring>

namespace
{
/** Whether the calling thread may touch the chain model without the message-manager lock: it is
    the message thread, or there is no message manager to exclude. */
bool onMessageThreadOrAlone()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm == nullptr || mm->isThisTheMessageThread();
}

bool isMonoOrStereo (const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}

/** Serials of chain entries: unique in the process, 0 never given. */
std::atomic<std::uint64_t> nextSerial { 1 };

/** Whether any of the first `n` samples of `channels` channels is infinite or NaN: the exponent
    bits all set. Tested on the bits so that the loop vectorises without relaxed float rules. */
bool hasNonFinite (float* const* channels, int numChannels, int n) noexcept
{
    std::uint32_t any = 0;
    for (int c = 0; c < numChannels; ++c)
    {
        const float* p = channels[c];
        for (int i = 0; i < n; ++i)
        {
            std::uint32_t bits;
            std::memcpy (&bits, p + i, sizeof (bits));
            any |= (std::uint32_t) ((bits & 0x7f800000u) == 0x7f800000u);
        }
    }
    return any != 0;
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
    : description (d), forwarder (std::make_unique<Forwarder> (processor, *this)), serial (nextSerial++)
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
    {
        auto format = std::make_unique<WclapFormat>();
        bool present = false;
        for (auto* f : formats)
            present = present || f->getName() == format->getName();
        if (! present)
            formats.add (format.release());
    }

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
    messageThreadHold.reset();
}

RackProcessor::~RackProcessor()
{
    // Held until the last member has gone (see the member).
    if (messageThreadHold == nullptr)
        messageThreadHold = holdMessageThread();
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

juce::AudioProcessorEditor* RackProcessor::createEditor() { return new RackEditor (*this); }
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
std::unique_ptr<juce::MessageManager::Lock> RackProcessor::holdMessageThread()
{
    if (onMessageThreadOrAlone())
        return nullptr;
    // The message thread grants the lock between two of its messages, and waits for no host
    // thread itself, so this ends once it has finished what it is doing.
    auto lock = std::make_unique<juce::MessageManager::Lock>();
    if (! lock->tryEnter())
        return nullptr; // its loop takes no more messages: nothing of the processor runs there
    return lock;
}

void RackProcessor::changePreparation (std::function<void()> change)
{
    // A host may prepare on its own thread. The model is then touched only while the message
    // thread is held off; when it cannot be held off in time (it may be waiting on this very
    // thread), the change is made on the message thread as soon as it is free.
    const auto serial = ++preparations;
    std::optional<rack::TimedMessageLock> lock;
    if (! onMessageThreadOrAlone())
        lock.emplace (rack::messageThreadWaitMs);

    if (! lock.has_value() || lock->isLocked())
    {
        change();
        return;
    }
    juce::MessageManager::callAsync ([this, token = alive, serial, change = std::move (change)] {
        if (token->load() && preparations.load() == serial)
            change();
    });
}

void RackProcessor::prepareToPlay (double rate, int maxBlock)
{
    changePreparation ([this, rate, maxBlock] {
        prepared = true;
        sampleRate = rate;
        blockSize = maxBlock;
        prepareEffects();
    });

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
    {
        // The audio thread passes its blocks through meanwhile: a change made later on the message
        // thread runs while the host plays. Lock order: the message-manager lock (when a host thread
        // holds it), then chainLock. The host hears of the latency after it is let go.
        const juce::SpinLock::ScopedLockType hold (chainLock);
        for (auto& effect : effects)
        {
            auto* instance = effect->instance.get();
            if (instance == nullptr)
                continue;
            instance->releaseResources();
            configureLayout (*instance);
            instance->setRateAndBufferSizeDetails (sampleRate, blockSize);
            instance->prepareToPlay (sampleRate, blockSize);
            measureLayout (*effect);
        }
    }
    reportLatencyAndTail();
}

void RackProcessor::releaseResources()
{
    changePreparation ([this] {
        prepared = false;
        releaseEffects();
    });
}

void RackProcessor::releaseEffects()
{
    const juce::SpinLock::ScopedLockType hold (chainLock); // as in prepareEffects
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
    const juce::ScopedNoDenormals noDenormals;

    const auto* inBus = getBus (true, 0);
    const auto* outBus = getBus (false, 0);
    const int inCh = inBus != nullptr ? inBus->getNumberOfChannels() : 0;
    const int outCh = juce::jmin (buffer.getNumChannels(), outBus != nullptr ? outBus->getNumberOfChannels() : 0);
    const int n = buffer.getNumSamples();

    if (inCh == 0 && ! buffer.hasBeenCleared())
        buffer.clear (0, n);

    const juce::SpinLock::ScopedTryLockType hold (chainLock);
    if (hold.isLocked())
        passHostRequests();
    const bool effectsRun = hold.isLocked() && ! audioChain.empty();

    // The sidechain the effects see: the host's (mono doubled) in the work buffer, else none.
    float* side[2] = { nullptr, nullptr };
    if (effectsRun && std::any_of (audioChain.begin(), audioChain.end(), [] (const Effect* e) { return e->usesSidechain.load(); }))
    {
        const auto* sideBus = getBus (true, 1);
        const int sideIn = sideBus != nullptr && sideBus->isEnabled() ? sideBus->getNumberOfChannels() : 0;
        const bool present = sideIn > 0 && buffer.getNumChannels() >= inCh + sideIn;
        const int left = inCh, right = sideIn == 1 ? inCh : inCh + 1;
        if (sidechainBuffer.getNumChannels() == 2 && sidechainBuffer.getNumSamples() >= n)
        {
            for (int c = 0; c < 2; ++c)
            {
                if (present && ! buffer.hasBeenCleared())
                    sidechainBuffer.copyFrom (c, 0, buffer, c == 0 ? left : right, 0, n);
                else
                    sidechainBuffer.clear (c, 0, n);
            }
            side[0] = sidechainBuffer.getWritePointer (0);
            side[1] = sidechainBuffer.getWritePointer (1);
        }
        else if (present && inCh >= outCh)
        {
            side[0] = buffer.getWritePointer (left);
            side[1] = buffer.getWritePointer (right);
        }
    }

    if (inCh == 1 && outCh == 2 && n > 0 && ! buffer.hasBeenCleared())
        buffer.copyFrom (1, 0, buffer, 0, 0, n);

    if (! effectsRun || outCh == 0)
        return;

    // The stereo signal the chain works on: the host's own channels, or for a mono output the
    // work buffer with the mono channel on both sides.
    float* main[2];
    if (outCh == 1)
    {
        if (n > monoBuffer.getNumSamples() || monoBuffer.getNumChannels() < 2)
            return;
        for (int c = 0; c < 2; ++c)
        {
            if (buffer.hasBeenCleared())
                monoBuffer.clear (c, 0, n);
            else
                monoBuffer.copyFrom (c, 0, buffer, 0, 0, n);
            main[c] = monoBuffer.getWritePointer (c);
        }
    }
    else
    {
        main[0] = buffer.getWritePointer (0);
        main[1] = buffer.getWritePointer (1);
    }
    juce::AudioBuffer<float> stereo (main, 2, n);
    float* four[4] = { main[0], main[1], side[0], side[1] };
    juce::AudioBuffer<float> withSide (four, side[0] != nullptr ? 4 : 2, n);

    auto* playHead = getPlayHead();
    for (auto* effect : audioChain)
    {
        auto* instance = effect->instance.get();
        if (instance == nullptr || ! effect->layoutOk.load() || effect->faulted.load())
            continue;
        instance->setPlayHead (playHead);
        auto& target = side[0] != nullptr && effect->usesSidechain.load() ? withSide : stereo;
        if (bypassed || effect->bypassed.load())
            instance->processBlockBypassed (target, midi);
        else
            instance->processBlock (target, midi);

        // An effect that traps, passes its deadline or puts out a non-finite sample is isolated:
        // what follows hears silence for this block, and the effect is skipped until it is reset.
        const bool failed = effect->node != nullptr && effect->node->processFailed.exchange (false);
        if (failed || (n > 0 && hasNonFinite (main, 2, n)))
        {
            juce::FloatVectorOperations::clear (main[0], n);
            juce::FloatVectorOperations::clear (main[1], n);
            effect->faulted = true;
        }
    }

    if (outCh == 1 && n > 0)
    {
        auto* out = buffer.getWritePointer (0);
        juce::FloatVectorOperations::copyWithMultiply (out, main[0], 0.5f, n);
        juce::FloatVectorOperations::addWithMultiply (out, main[1], 0.5f, n);
    }
}

// The host may call these on the audio thread, and preparation holds the chain lock across the
// effects' activation: they try the lock once and otherwise leave the request to its next holder.
void RackProcessor::reset()
{
    resetDue = true;
    const juce::SpinLock::ScopedTryLockType hold (chainLock);
    if (hold.isLocked())
        passHostRequests();
}

void RackProcessor::setNonRealtime (bool isNonRealtime) noexcept
{
    AudioProcessor::setNonRealtime (isNonRealtime);
    if (nonRealtimeWanted.exchange (isNonRealtime) != isNonRealtime)
        nonRealtimeDue = true;
    if (! nonRealtimeDue.load())
        return;
    const juce::SpinLock::ScopedTryLockType hold (chainLock);
    if (hold.isLocked())
        passHostRequests();
}

void RackProcessor::passHostRequests() noexcept
{
    if (resetDue.exchange (false))
        for (auto* effect : audioChain)
            if (effect->instance != nullptr && ! effect->faulted.load())
                effect->instance->reset();
    if (nonRealtimeDue.exchange (false))
    {
        const bool flag = nonRealtimeWanted.load();
        for (auto* effect : audioChain)
            if (effect->instance != nullptr)
                effect->instance->setNonRealtime (flag);
    }
}

//==============================================================================
//==============================================================================
void RackProcessor::publish (Origin origin)
{
    std::vector<Effect*> copy;
    copy.reserve (effects.size());
    for (auto& effect : effects)
        if (counts (*effect))
            copy.push_back (effect.get());
    {
        const juce::SpinLock::ScopedLockType hold (chainLock);
        std::swap (copy, audioChain);
        nonRealtimeDue = true; // for effects made while the host's flag changed
    }

    selected = juce::jlimit (0, juce::jmax (0, (int) effects.size() - 1), selected);
    reportLatencyAndTail();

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
        for (auto& effect : effects)
            if (effect->instance != nullptr)
                attachSlots (*effect, effect->slotBase.load(), effect->slotCount.load());
        reportLatencyAndTail();
        updateHostDisplay (ChangeDetails().withParameterInfoChanged (true));
    }
}

void RackProcessor::changeListenerCallback (juce::ChangeBroadcaster*)
{
    updateFromStore();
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
    const rack::TimedMessageLock lock (rack::messageThreadWaitMs);
    if (lock.isLocked())
    {
        save();
        return;
    }
    // Hosts rely on getting a state back, so a message thread that stays busy gets them the last
    // chunk saved or restored, which may be older than the rack.
    juce::Logger::writeToLog ("Quorvane Rack: the message thread was busy for " + juce::String (rack::messageThreadWaitMs)
                              + " ms, so the host got the last saved state, which may not hold the latest changes.");
    const std::lock_guard<std::mutex> hold (lastStateLock);
    if (lastState.isEmpty())
        dest.reset(); // (the framework's copy of an empty block hands memcpy a null pointer)
    else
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
