// What the tests of host slots, macros and the saved state share: an in-process effect with as many
// parameters as a test asks for, texts in units, and state bytes of its own.
#pragma once

#include "../rack/RackFixture.h"

#include <functional>

namespace rack::test
{
/** A parameter 0…1 whose text is made by a function (default: the value with two decimals) and
    which reads texts back only as plain numbers. */
class UnitParameter : public juce::AudioPluginInstance::HostedParameter
{
public:
    UnitParameter (juce::String nameToUse, bool automatableToUse, std::function<juce::String (float)> textOf)
        : name (std::move (nameToUse)), automatable (automatableToUse), text (std::move (textOf))
    {
    }
    float getValue() const override { return value.load(); }
    void setValue (float v) override { value = v; }
    float getDefaultValue() const override { return 0.25f; }
    juce::String getName (int maximumLength) const override { return name.substring (0, maximumLength); }
    juce::String getLabel() const override { return {}; }
    juce::String getText (float v, int) const override { return text ? text (v) : juce::String (v, 2); }
    float getValueForText (const juce::String& t) const override { return t.getFloatValue(); }
    bool isAutomatable() const override { return automatable; }
    juce::String getParameterID() const override { return name; }

    std::atomic<float> value { 0.0f };
    const juce::String name;
    const bool automatable;
    const std::function<juce::String (float)> text;
};

/** A stereo plug-in instance with `count` parameters "P0", "P1", … (every one automatable unless
    listed in `hidden`) whose state is its bytes `state` followed by its parameter values, and
    whose processing multiplies the signal by 1 + P0. */
class ParamInstance : public quorvane::test::PlainInstance
{
public:
    explicit ParamInstance (int count, std::vector<int> hidden = {}, std::function<juce::String (float)> textOf = {})
        : PlainInstance ("Params")
    {
        for (int i = 0; i < count; ++i)
        {
            const bool automatable = std::find (hidden.begin(), hidden.end(), i) == hidden.end();
            auto p = std::make_unique<UnitParameter> ("P" + juce::String (i), automatable, textOf);
            params.push_back (p.get());
            addHostedParameter (std::move (p));
        }
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        buffer.applyGain (params.empty() ? 1.0f : 1.0f + params[0]->getValue());
    }
    void getStateInformation (juce::MemoryBlock& dest) override
    {
        dest = state;
        for (auto* p : params)
        {
            const float v = p->getValue();
            dest.append (&v, sizeof v);
        }
    }
    void setStateInformation (const void* data, int size) override
    {
        const auto valueBytes = params.size() * sizeof (float);
        if ((size_t) size < valueBytes)
            return;
        state.replaceAll (data, (size_t) size - valueBytes);
        const auto* values = static_cast<const char*> (data) + state.getSize();
        for (size_t i = 0; i < params.size(); ++i)
        {
            float v;
            std::memcpy (&v, values + i * sizeof v, sizeof v);
            params[i]->setValue (v);
        }
    }

    std::vector<UnitParameter*> params;
    juce::MemoryBlock state;
};

/** A chain entry around `instance`, its exposed parameters and listener set up as the rack sets
    up the effects it opens. */
inline std::unique_ptr<RackProcessor::Effect> effectOf (RackProcessor& rack, std::unique_ptr<juce::AudioPluginInstance> instance,
                                                        const juce::String& name = "Quorvane Params")
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name;
    auto effect = std::make_unique<RackProcessor::Effect> (rack, d);
    const auto& parameters = instance->getParameters();
    effect->slotIndexOf.assign ((size_t) parameters.size(), -1);
    for (int j = 0; j < parameters.size(); ++j)
    {
        if (parameters[j]->isAutomatable())
        {
            effect->slotIndexOf[(size_t) j] = (int) effect->exposed.size();
            effect->exposed.push_back (j);
        }
    }
    effect->instance = std::move (instance);
    effect->instance->addListener (effect->forwarder.get());
    return effect;
}

/** The instance of chain entry `index` as a `ParamInstance`. */
inline ParamInstance& paramsOf (RackProcessor& rack, size_t index)
{
    return *dynamic_cast<ParamInstance*> (rack.effects[index]->instance.get());
}
} // namespace rack::test
