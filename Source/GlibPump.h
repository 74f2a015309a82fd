// Runs the GLib main context of the web views from the message thread (Linux).
#pragma once

#include <juce_events/juce_events.h>
#include <webview_gui/WebviewGui.h>

/** GTK never runs a loop of its own here: while anything that shows GTK windows (the rack's web
    view, a plug-in's own window) holds one of these through `juce::SharedResourcePointer`, the
    pending GLib events run every 5 ms on the message thread. */
class GlibPump : private juce::Timer
{
public:
    GlibPump() { startTimer (5); }
    ~GlibPump() override { stopTimer(); }

private:
    void timerCallback() override { webview_gui::WebviewGui::pumpPendingEvents(); }
};
