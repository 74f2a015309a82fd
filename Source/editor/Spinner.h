// The small native loading indicator shown behind the web view until the page speaks.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A faint ring with a bright quarter arc turning once every 800 ms; it looks like the page's own
    spinner, so that the page's start-up overlay takes over without a jump. It repaints every 33 ms
    while it is showing on screen and not at all otherwise. The angle comes from the clock, so a late
    tick never slows the turn. Owner: `BrowserView`. Message thread only. */
class Spinner : public juce::Component, private juce::Timer
{
public:
    Spinner() = default;

    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    void paint (juce::Graphics&) override;

    /** The ring's rectangle for a spinner of the given size: the bounds shrunk by 1.5 px a side. */
    static juce::Rectangle<float> drawingArea (juce::Rectangle<float> bounds);

    /** The arc's rotation in radians at the millisecond count `ms`. */
    static float angleAt (double ms);

    static constexpr int intervalMs = 33;
    static constexpr double turnMs = 800.0;

private:
    void timerCallback() override;
    void followShowing();

    JUCE_DECLARE_NON_COPYABLE (Spinner)
};
