/*
 * Carries values both ways between the host and one effect parameter. A host write goes through
 * setValue to the target, and the effect's own change comes back through showTargetValue; both
 * pass over a value that is already there, which stops an echo from going round. attach rebinds
 * the slot in a fixed order: description, open gesture, target. Text calls go straight to the
 * target, so a free slot shows empty text.
 */
#include "rack/SlotParameter.h"

#include <cmath>

namespace
{
juce::String cut (const juce::String& text, int maximumStringLength)
{
    // A maximum of 0 or less means no limit.
    return maximumStringLength > 0 ? text.substring (0, maximumStringLength) : text;
}

/** Float comparison in which a NaN differs from everything. */
bool differs (float a, float b) { return ! (a == b); }
} // namespace

SlotParameter::SlotParameter (const juce::ParameterID& parameterID, const juce::String& name,
                              const juce::AudioProcessorParameterWithIDAttributes& attributes,
                              juce::AudioProcessorParameter* parameter, const juce::String& effectName)
    : AudioProcessorParameterWithID (parameterID, name, attributes)
{
    slotName = name.isEmpty() ? juce::String ("-") : name;
    if (parameter != nullptr)
        attach (parameter, effectName);
}

float SlotParameter::getValue() const { return value.load(); }

void SlotParameter::setValue (float newValue)
{
    // A non-finite write (a host's bad automation) would pass straight on to the effect.
    if (! std::isfinite (newValue))
        return;
    // Stored even during a gesture, when it isn't passed on, so getValue returns the host's latest
    // write.
    value.store (newValue);
    if (gestureActive.load())
        return;
    if (auto* t = target.load(); t != nullptr && differs (t->getValue(), newValue))
        t->setValue (newValue);
}

float SlotParameter::getDefaultValue() const
{
    const juce::SpinLock::ScopedLockType hold (lock);
    return slotDefault;
}

juce::String SlotParameter::getName (int maximumStringLength) const
{
    juce::String name;
    {
        // Only the copy is made under the lock; cutting the text needs no guard.
        const juce::SpinLock::ScopedLockType hold (lock);
        name = slotName;
    }
    return cut (name, maximumStringLength);
}

juce::String SlotParameter::getLabel() const
{
    const juce::SpinLock::ScopedLockType hold (lock);
    return slotLabel;
}

int SlotParameter::getNumSteps() const
{
    const juce::SpinLock::ScopedLockType hold (lock);
    return slotSteps;
}

bool SlotParameter::isDiscrete() const
{
    const juce::SpinLock::ScopedLockType hold (lock);
    return slotDiscrete;
}

juce::String SlotParameter::getText (float normalisedValue, int maximumStringLength) const
{
    if (auto* t = target.load())
        return t->getText (normalisedValue, maximumStringLength);
    return {};
}

float SlotParameter::getValueForText (const juce::String& text) const
{
    if (auto* t = target.load())
        return t->getValueForText (text);
    // With no target to read the text, the slot answers its present value, so typing into a free
    // slot changes nothing.
    return value.load();
}

void SlotParameter::showTargetValue (float v)
{
    // The exchange stores and compares in one step, so a write from another thread can't slip in
    // between.
    if (differs (value.exchange (v), v))
        sendValueChangedMessageToListeners (v);
}

void SlotParameter::attach (juce::AudioProcessorParameter* parameter, const juce::String& effectName)
{
    juce::String name ("-"), label;
    float defaultValue = 0.0f;
    int steps = juce::AudioProcessor::getDefaultNumParameterSteps();
    bool discrete = false;

    if (parameter != nullptr)
    {
        // The effect is asked for its description before the lock is taken, so no plug-in code
        // runs while a host thread may be waiting on it.
        const auto parameterName = parameter->getName (128);
        name = effectName.isNotEmpty() ? effectName + ": " + parameterName : parameterName;
        if (name.isEmpty())
            name = "-";
        label = parameter->getLabel();
        defaultValue = juce::jlimit (0.0f, 1.0f, parameter->getDefaultValue());
        steps = parameter->getNumSteps();
        discrete = parameter->isDiscrete();
    }

    {
        const juce::SpinLock::ScopedLockType hold (lock);
        slotName = name;
        slotLabel = label;
        slotDefault = defaultValue;
        slotSteps = steps;
        slotDiscrete = discrete;
    }

    // The exchange clears the flag and tells whether a gesture was open, so the host isn't left
    // with one that the old target can no longer end.
    if (gestureActive.exchange (false))
        endChangeGesture();
    target.store (parameter);
}
