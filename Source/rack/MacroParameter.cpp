/*
 * Holds a macro's value in an atomic and its name under a spin lock, so that threads can read
 * either while another writes. A written value is checked, clamped, stored and then handed to the
 * callback within the same call.
 */
#include "rack/MacroParameter.h"

#include <cmath>

namespace
{
// A limit of zero or less means no limit, not an empty text.
juce::String cut (const juce::String& text, int maximumStringLength)
{
    return maximumStringLength > 0 ? text.substring (0, maximumStringLength) : text;
}
} // namespace

// The start value is stored without calling `onChange`.
MacroParameter::MacroParameter (const juce::ParameterID& parameterID, const juce::String& name,
                                const juce::AudioProcessorParameterWithIDAttributes& attributes, int indexToUse,
                                std::function<void (int, float)> callback, float startValue,
                                const juce::String& displayName)
    : AudioProcessorParameterWithID (parameterID, name, attributes),
      index (indexToUse),
      onChange (std::move (callback)),
      value (juce::jlimit (0.0f, 1.0f, startValue)),
      macroName (displayName)
{
}

float MacroParameter::getValue() const { return value.load(); }

void MacroParameter::setValue (float newValue)
{
    // jlimit would let a NaN through, and a macro at NaN would move every linked parameter to
    // NaN: a non-finite write is ignored.
    if (! std::isfinite (newValue))
        return;
    const float v = juce::jlimit (0.0f, 1.0f, newValue);
    // Stored before the callback, so code it runs already reads the new value. The callback runs
    // even when the value is unchanged.
    value.store (v);
    if (onChange)
        onChange (index, v);
}

float MacroParameter::getDefaultValue() const { return 0.0f; }

juce::String MacroParameter::getName (int maximumStringLength) const { return cut (getMacroName(), maximumStringLength); }

juce::String MacroParameter::getLabel() const { return {}; }

juce::String MacroParameter::getText (float normalisedValue, int maximumStringLength) const
{
    // Rounds to a whole percent: 0.256 gives "26%".
    return cut (juce::String (juce::roundToInt (normalisedValue * 100.0f)) + "%", maximumStringLength);
}

float MacroParameter::getValueForText (const juce::String& text) const
{
    // "37.5 %" becomes 0.375, while "-20" is clamped to 0.
    const auto number = text.retainCharacters ("0123456789.-");
    return juce::jlimit (0.0f, 1.0f, number.getFloatValue() / 100.0f);
}

juce::String MacroParameter::getMacroName() const
{
    const juce::SpinLock::ScopedLockType hold (lock);
    return macroName;
}

bool MacroParameter::setMacroName (const juce::String& newName)
{
    // One lock covers both comparison and replacement, so of two threads setting the same new name
    // just one gets true.
    const juce::SpinLock::ScopedLockType hold (lock);
    if (macroName == newName)
        return false;
    macroName = newName;
    return true;
}
