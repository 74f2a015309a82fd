/*
 * Draws a turning arc over a faint ring and runs its repaint timer only while the component is
 * showing. The angle comes from the clock, not from counted ticks, so late repaints don't slow the
 * turn.
 */
#include "editor/Spinner.h"

void Spinner::visibilityChanged() { followShowing(); }

void Spinner::parentHierarchyChanged() { followShowing(); }

void Spinner::followShowing()
{
    if (isShowing())
        startTimer (intervalMs); // also restarts the count of a running timer
    else
        stopTimer();
}

void Spinner::timerCallback()
{
    // Hiding a parent doesn't call visibilityChanged here, so the tick itself checks and stops.
    if (isShowing())
        repaint();
    else
        stopTimer();
}

juce::Rectangle<float> Spinner::drawingArea (juce::Rectangle<float> bounds)
{
    // The 1.5 inset holds the outer half (1.25) of the 2.5 stroke; a width of 2 gives 0, not -1.
    return { bounds.getX() + 1.5f, bounds.getY() + 1.5f, juce::jmax (0.0f, bounds.getWidth() - 3.0f),
             juce::jmax (0.0f, bounds.getHeight() - 3.0f) };
}

float Spinner::angleAt (double ms)
{
    // Wrapped as a double before narrowing, which keeps precision for large times; a quarter of
    // turnMs gives pi/2.
    return juce::MathConstants<float>::twoPi * (float) (std::fmod (ms, turnMs) / turnMs);
}

void Spinner::paint (juce::Graphics& g)
{
    const auto area = drawingArea (getLocalBounds().toFloat());
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x24));
    g.drawEllipse (area, 2.5f);

    if (g.getClipBounds().isEmpty())
        return;
    juce::Path arc;
    arc.addCentredArc (area.getCentreX(), area.getCentreY(), area.getWidth() * 0.5f, area.getHeight() * 0.5f,
                       angleAt (juce::Time::getMillisecondCounterHiRes()),
                       -juce::MathConstants<float>::pi / 4.0f, juce::MathConstants<float>::pi / 4.0f, true);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0xd9));
    g.strokePath (arc, juce::PathStrokeType (2.5f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}
