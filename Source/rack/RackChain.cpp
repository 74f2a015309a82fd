// The rack's chain model and its edits, on the message thread.
#include "rack/PluginProcessor.h"

#include <limits>

// A WCLAP is identified without its file, so a newer module at another path still counts as the
// same effect and takes over its state, serial and links in replaceEffect.
juce::String RackProcessor::effectIdentifier (const juce::PluginDescription& description)
{
    if (description.pluginFormatName == "WCLAP")
        return "WCLAP-" + description.descriptiveName;
    return description.createIdentifierString();
}

int RackProcessor::indexOfSerial (std::uint64_t serial) const
{
    for (size_t i = 0; i < effects.size(); ++i)
        if (effects[i]->serial == serial)
            return (int) i;
    return -1;
}

// GCC 12 takes the framework's listener iterator, which unlinks itself on the way out, for a
// dangling pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
void RackProcessor::tellChainChanged()
{
    listeners.call ([] (Listener& l) { l.rackChainChanged(); });
}
#pragma GCC diagnostic pop

// An instrument in an effect rack adds nothing to the reported latency and tail.
bool RackProcessor::counts (const Effect& effect) const
{
    return ! (role == Role::effect && effect.description.isInstrument);
}

// The effects run in series, so their delays and tails are summed. Bypassed ones are included,
// which keeps the reported latency steady when bypass is toggled.
void RackProcessor::reportLatencyAndTail()
{
    juce::int64 latency = 0;
    double tail = 0.0;
    for (auto& effect : effects)
    {
        if (effect->instance == nullptr || ! counts (*effect))
            continue;
        // Each figure is limited before the sum, so a negative report counts as 0. The 64-bit
        // total is capped to int range when it is handed to the host.
        latency += juce::jlimit (0, WclapNode::maxLatencySamples, effect->instance->getLatencySamples());
        tail += effect->instance->getTailLengthSeconds();
    }
    tailSeconds.store (tail);
    setLatencySamples ((int) juce::jmin<juce::int64> (latency, std::numeric_limits<int>::max()));
}

// Asks for stereo on the main buses, and on input bus 1 when `sidechain` is set. `exclusive` turns
// the other buses off; otherwise they keep their current sets. The result tells whether the
// instance accepted the layout.
bool RackProcessor::tryLayout (juce::AudioPluginInstance& instance, bool sidechain, bool exclusive)
{
    auto layout = instance.getBusesLayout();
    for (int i = 0; i < layout.inputBuses.size(); ++i)
    {
        auto& set = layout.inputBuses.getReference (i);
        if (i == 0 || (i == 1 && sidechain))
            set = juce::AudioChannelSet::stereo();
        else if (exclusive)
            set = juce::AudioChannelSet::disabled();
    }
    for (int i = 0; i < layout.outputBuses.size(); ++i)
    {
        auto& set = layout.outputBuses.getReference (i);
        if (i == 0)
            set = juce::AudioChannelSet::stereo();
        else if (exclusive)
            set = juce::AudioChannelSet::disabled();
    }
    return instance.setBusesLayout (layout);
}

// Goes from most to least wanted: main plus sidechain, main alone, then main with the extra buses
// untouched. The last result isn't checked because measureLayout reads what the instance really
// ended up with.
void RackProcessor::configureLayout (juce::AudioPluginInstance& instance) const
{
    if (instance.getBusCount (true) >= 2 && tryLayout (instance, true, true))
        return;
    if (tryLayout (instance, false, true))
        return;
    tryLayout (instance, false, false);
}

// Records the outcome from the buses themselves rather than from what was requested. A layout is
// usable with stereo main buses and no stray channels: 2 inputs, or 4 with a stereo sidechain, and
// 2 outputs.
void RackProcessor::measureLayout (Effect& effect)
{
    auto& instance = *effect.instance;
    const auto* in0 = instance.getBus (true, 0);
    const auto* in1 = instance.getBus (true, 1);
    const auto* out0 = instance.getBus (false, 0);
    const bool side = instance.getBusCount (true) >= 2 && in1 != nullptr && in1->getNumberOfChannels() == 2;
    effect.usesSidechain = side;
    effect.layoutOk = in0 != nullptr && in0->getNumberOfChannels() == 2 && out0 != nullptr
                      && out0->getNumberOfChannels() == 2 && instance.getTotalNumInputChannels() == (side ? 4 : 2)
                      && instance.getTotalNumOutputChannels() == 2;
}

// Builds an effect completely without touching the chain. On failure it returns null with
// lastError set, and callers announce the change. Slots are left to the caller.
std::unique_ptr<RackProcessor::Effect> RackProcessor::createEffect (const juce::PluginDescription& description,
                                                                    const juce::MemoryBlock* state)
{
    juce::String message;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::AudioPluginFormat* format = nullptr;
    for (auto* f : formats)
    {
        if (f->getName() == description.pluginFormatName && f->fileMightContainThisPluginType (description.fileOrIdentifier))
        {
            format = f;
            break;
        }
    }
    if (format == nullptr)
        message = "No compatible plug-in format exists for this plug-in";
    else
        instance = format->createInstanceFromDescription (description, sampleRate, blockSize, message);

    if (instance == nullptr)
    {
        lastError = message.isNotEmpty() ? message : "Couldn't load " + description.name;
        return nullptr;
    }

    fetchContentFor (description, true);
    // The layout is set before prepareToPlay, since buses can't be rearranged freely once an
    // instance is prepared. The saved state also goes in first, so preparation sees the restored
    // settings.
    configureLayout (*instance);
    if (state != nullptr && state->getSize() > 0)
        instance->setStateInformation (state->getData(), (int) state->getSize());
    instance->setNonRealtime (nonRealtimeWanted.load());
    if (prepared)
    {
        instance->setRateAndBufferSizeDetails (sampleRate, blockSize);
        instance->prepareToPlay (sampleRate, blockSize);
    }

    auto effect = std::make_unique<Effect> (*this, description);
    // The loaded instance decides whether this is an instrument, overriding what the catalog entry
    // said. addEffect relies on this to choose the position.
    effect->description.isInstrument = instance->getPluginDescription().isInstrument;
    effect->node = dynamic_cast<WclapNode*> (instance.get());
    effect->instance = std::move (instance);
    measureLayout (*effect);

    // Two maps between parameters and slots: `exposed` lists the automatable parameters, and
    // slotIndexOf gives each parameter's place in it, or -1. If parameters 0 and 2 of three are
    // automatable, exposed is {0, 2} and slotIndexOf is {0, -1, 1}.
    const auto& parameters = effect->instance->getParameters();
    effect->slotIndexOf.assign ((size_t) parameters.size(), -1);
    for (int j = 0; j < parameters.size(); ++j)
    {
        if (parameters[j]->isAutomatable())
        {
            effect->slotIndexOf[(size_t) j] = (int) effect->exposed.size();
            effect->exposed.push_back (j);
        }
    }
    // Attached last, so changes caused by restoring the state and preparing are not forwarded.
    effect->instance->addListener (effect->forwarder.get());
    return effect;
}

// Keeps the last state per identifier, not per instance: a later removal of the same plug-in
// overwrites it, and the next add starts from it.
void RackProcessor::remember (const Effect& effect)
{
    if (effect.instance == nullptr)
        return;
    juce::MemoryBlock state;
    effect.instance->getStateInformation (state);
    remembered[effectIdentifier (effect.description)] = std::move (state);
}

bool RackProcessor::addEffect (const juce::PluginDescription& description)
{
    if (description.isInstrument)
    {
        if (role == Role::effect)
        {
            lastError = "Open Quorvane as an instrument to play " + PluginCatalog::getDisplayName (description) + ".";
            tellChainChanged();
            return false;
        }
        // The chain holds one instrument, at the front, so a second one takes its place. This
        // comes before the size check, so an instrument can be swapped in a full chain.
        if (! effects.empty() && effects.front()->description.isInstrument)
            return replaceEffect (0, description);
    }
    if ((int) effects.size() >= maxEffects)
    {
        lastError = "The chain is full (" + juce::String (maxEffects) + " effects).";
        tellChainChanged();
        return false;
    }

    const auto known = remembered.find (effectIdentifier (description));
    auto effect = createEffect (description, known != remembered.end() ? &known->second : nullptr);
    if (effect == nullptr)
    {
        tellChainChanged();
        return false;
    }

    // Slots are allocated once the effect exists, because the number needed is its count of
    // automatable parameters.
    const auto [start, count] = allocateSlots (effects, (int) effect->exposed.size(), -1, nullptr);
    attachSlots (*effect, start, count);
    if (effect->description.isInstrument)
    {
        effects.insert (effects.begin(), std::move (effect));
        selected = 0;
    }
    else
    {
        effects.push_back (std::move (effect));
        selected = (int) effects.size() - 1;
    }
    lastError.clear();
    publish (Origin::user);
    return true;
}

bool RackProcessor::replaceEffect (int index, const juce::PluginDescription& description)
{
    // A negative index becomes huge in the cast, so it also lands here and appends.
    if ((size_t) index >= effects.size())
        return addEffect (description);
    if (description.isInstrument)
    {
        if (role == Role::effect || ! effects.front()->description.isInstrument)
            return addEffect (description);
        // An instrument replaces the one at the front, whichever index was asked for.
        index = 0;
    }

    auto& old = *effects[(size_t) index];
    // For the same plug-in the live state carries over, so current edits survive a module update.
    // A different plug-in starts from its remembered state, if there is one.
    const bool same = old.instance != nullptr && effectIdentifier (old.description) == effectIdentifier (description);
    juce::MemoryBlock current;
    const juce::MemoryBlock* state = nullptr;
    if (same)
    {
        old.instance->getStateInformation (current);
        state = &current;
    }
    else if (const auto known = remembered.find (effectIdentifier (description)); known != remembered.end())
    {
        state = &known->second;
    }

    // The replacement is built while the old effect is still in place, so a failed load leaves the
    // chain as it was.
    auto effect = createEffect (description, state);
    if (effect == nullptr)
    {
        tellChainChanged();
        return false;
    }

    if (same)
    {
        // Keeping the serial lets code that holds it, such as a pending add, still find this
        // effect after the swap.
        effect->serial = old.serial;
        effect->bypassed = old.bypassed.load();
        const int count = effect->instance->getParameters().size();
        // Links to parameters the new module no longer has are dropped: with 10 parameters, a link
        // to parameter 10 or above goes.
        for (const auto& link : old.links)
            if (link.param < count)
                effect->links.push_back (link);
    }

    // Listeners are told while the old instance still exists, so they can let go of it.
    listeners.call ([&] (Listener& l) { l.rackEffectWillBeRemoved (old.instance.get()); });
    remember (old);
    // Read before the slots are detached, then passed on as the old base for allocating the new
    // effect's slots.
    const int oldBase = old.slotBase.load();
    detachSlots (old);
    const auto [start, count] = allocateSlots (effects, (int) effect->exposed.size(), oldBase, &old);
    attachSlots (*effect, start, count);

    // The old effect is kept alive until the new chain has been published, and only then retired.
    auto previous = std::move (effects[(size_t) index]);
    effects[(size_t) index] = std::move (effect);
    selected = index;
    lastError.clear();
    publish (Origin::user);
    retire (std::move (previous));
    return true;
}

void RackProcessor::removeEffect (int index)
{
    if ((size_t) index >= effects.size())
        return;
    auto effect = std::move (effects[(size_t) index]);
    effects.erase (effects.begin() + index);
    listeners.call ([&] (Listener& l) { l.rackEffectWillBeRemoved (effect->instance.get()); });
    remember (*effect);
    detachSlots (*effect);
    // Keeps the selection on the same effect when an earlier one goes: selected 2, removed 0,
    // gives 1. Removing a selected last effect moves the selection to the one before it.
    if (selected > index || selected == (int) effects.size())
        --selected;
    lastError.clear();
    publish (Origin::user);
    retire (std::move (effect));
}

void RackProcessor::moveEffect (int from, int to)
{
    if (from == to || (size_t) from >= effects.size())
        return;
    to = juce::jlimit (0, (int) effects.size() - 1, to);
    // Position 0 belongs to the instrument: it can't be moved, and nothing can be placed before
    // it.
    if (effects.front()->description.isInstrument)
    {
        to = juce::jmax (1, to);
        if (from == 0 || from == to)
            return;
    }

    // The selection follows the effect rather than the position, so it is noted by serial and
    // looked up again after the move.
    const std::uint64_t chosen = (size_t) selected < effects.size() ? effects[(size_t) selected]->serial : 0;
    auto moved = std::move (effects[(size_t) from]);
    effects.erase (effects.begin() + from);
    // `to` is the position in the finished chain. Moving 0 to 2 in A, B, C leaves B, C after the
    // erase, and inserting at 2 gives B, C, A.
    effects.insert (effects.begin() + to, std::move (moved));
    if (chosen != 0)
        selected = indexOfSerial (chosen);
    publish (Origin::user);
}

void RackProcessor::setEffectBypassed (int index, bool bypassed)
{
    if ((size_t) index >= effects.size())
        return;
    // The chain itself is unchanged, so nothing is published. The host is told that non-parameter
    // state changed, so it can mark its project as modified.
    effects[(size_t) index]->bypassed = bypassed;
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
    tellChainChanged();
}

void RackProcessor::setSelected (int index)
{
    // The inner maximum keeps the upper limit at 0 for an empty chain, where size - 1 would be -1.
    index = juce::jlimit (0, juce::jmax (0, (int) effects.size() - 1), index);
    if (index == selected)
        return;
    selected = index;
    tellChainChanged();
}
