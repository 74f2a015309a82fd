// One of the rack's 16 macro parameters.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>

/** A host parameter that moves every effect parameter linked to it. Setting it stores the value
    (clamped to 0…1) and calls `onChange` with the macro's index and that value, which the rack
    uses to move the linked parameters.

    Owned by the processor's parameter list; the processor keeps the 16 of them in host order. The
    host reads and writes it on any thread; `onChange` runs on the thread that set the value. The
    name the host sees follows the rack's macro names (set on the message thread). */
class MacroParameter : public juce::AudioProcessorParameterWithID
{
public:
    /** [main-thread] */
    MacroParameter (const juce::ParameterID& parameterID, const juce::String& name,
                    const juce::AudioProcessorParameterWithIDAttributes& attributes, int index,
                    std::function<void (int, float)> onChange, float startValue, const juce::String& displayName);
    ~MacroParameter() override = default;

    // The host's view. [thread-safe]
    float getValue() const override;
    /** Stores the value clamped to 0…1 and calls `onChange`; a non-finite value is ignored. */
    void setValue (float newValue) override;
    float getDefaultValue() const override;
    juce::String getName (int maximumStringLength) const override;
    juce::String getLabel() const override;
    /** The value as a whole percentage, "0%" … "100%". */
    juce::String getText (float normalisedValue, int maximumStringLength) const override;
    /** A percentage typed by the user ("50%", "50"): its digits, "." and "-" read as a number,
        divided by 100 and clamped to 0…1; 0 when nothing readable is left. */
    float getValueForText (const juce::String& text) const override;

    /** The name the host sees. [thread-safe] */
    juce::String getMacroName() const;
    /** Replaces the name the host sees; answers whether it changed. [thread-safe] */
    bool setMacroName (const juce::String& newName);

    const int index;
    const std::function<void (int, float)> onChange;
    std::atomic<float> value;

private:
    mutable juce::SpinLock lock;
    juce::String macroName;

    JUCE_DECLARE_NON_COPYABLE (MacroParameter)
};
