// Which part of the editor its window really shows, so that the web view covers exactly that part.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

/** The visible part of `component`, in its own coordinates: some hosts give a plug-in's window less
    room than it asked for and clip it inside their own windows. The whole local bounds whenever the
    visible part cannot be told or comes out empty. [main-thread] */
juce::Rectangle<int> visibleWebArea (juce::Component& component);

namespace rack::webfit
{
/** The native view of a component's window as the platform reports it. */
struct NativeView
{
    juce::Rectangle<double> bounds;  // the view's bounds
    juce::Rectangle<double> visible; // the part its ancestors leave visible, in the same coordinates
    bool flipped = true;             // y grows downward
};

/** Maps the visible part of `view` into a component of `width` x `height` that covers the area
    `covered` of the view (in the view's coordinates). Partial pixels at the edges are left out; an
    empty result gives the whole component. [thread-safe] */
juce::Rectangle<int> fit (const NativeView& view, juce::Rectangle<double> covered, int width, int height);

/** The native view of `component`'s window, or nothing when it has none, is not in a window, or
    it or one of its ancestors is hidden. `covered` receives the area of the view that the
    component covers. Platform code. [main-thread] */
std::optional<NativeView> nativeViewOf (juce::Component& component, juce::Rectangle<double>& covered);
} // namespace rack::webfit
