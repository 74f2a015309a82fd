// One of the rack's 2048 host parameters that stand in for the parameters of the effects in the chain.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

/** A host parameter whose meaning follows the chain: while it is bound, host writes go on to one
    exposed parameter of one effect and its name, label, default and steps are that parameter's;
    while free it is named "-" and forwards nothing.

    Owned by the processor's parameter list; the processor keeps the 2048 of them in host order.
    The host reads and writes it on any thread (the audio thread included); binding happens on the
    message thread only. `value`, `target` and `gestureActive` are atomics; the description fields
    are guarded by `lock`, which is held only for a few copies. */
class SlotParameter : public juce::AudioProcessorParameterWithID
{
public:
    /** A slot bound to `parameter` (or free when null) under `effectName`. [main-thread] */
    SlotParameter (const juce::ParameterID& parameterID, const juce::String& name,
                   const juce::AudioProcessorParameterWithIDAttributes& attributes = {},
                   juce::AudioProcessorParameter* parameter = nullptr, const juce::String& effectName = {});
    ~SlotParameter() override = default;

    // The host's view. [thread-safe]
    float getValue() const override;
    /** The host's write: stored, then passed on to the target unless the effect has its own change
        gesture open on it or already holds that value. A non-finite value is ignored. */
    void setValue (float newValue) override;
    float getDefaultValue() const override;
    juce::String getName (int maximumStringLength) const override;
    juce::String getLabel() const override;
    int getNumSteps() const override;
    bool isDiscrete() const override;
    juce::String getText (float normalisedValue, int maximumStringLength) const override;
    float getValueForText (const juce::String& text) const override;

    /** Binds the slot to `parameter` (frees it when null), naming it "<effectName>: <parameter's
        name>". Ends an open gesture of the effect first. Neither the value nor the host is touched:
        the caller sends the value and tells the host that parameter information changed.
        [main-thread] */
    void attach (juce::AudioProcessorParameter* parameter, const juce::String& effectName);

    /** The effect's own value `v` of the target: stored as the slot's value and, when that changed,
        reported to the host. [thread-safe] */
    void showTargetValue (float v);

    std::atomic<juce::AudioProcessorParameter*> target { nullptr };
    std::atomic<float> value { 0.0f };
    std::atomic<bool> gestureActive { false };

private:
    mutable juce::SpinLock lock;
    juce::String slotName { "-" };
    juce::String slotLabel;
    float slotDefault = 0.0f;
    int slotSteps = juce::AudioProcessor::getDefaultNumParameterSteps();
    bool slotDiscrete = false;

    JUCE_DECLARE_NON_COPYABLE (SlotParameter)
};
