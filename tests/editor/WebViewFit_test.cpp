/*
 * Tests how the visible part of a native view becomes a rectangle in a component's own
 * coordinates, first as arithmetic over a table of cases, then with real nested desktop windows.
 * The window test needs a display and runs the message loop, because the visible area is read back
 * from the window system.
 */
#include "editor/WebViewFit.h"

#include "EditorTestSupport.h"
#include "JuceTestSupport.h"

#include <gtest/gtest.h>

using rack::webfit::NativeView;

TEST (WebViewFit, MapsTheVisiblePartIntoTheComponent)
{
    const juce::Rectangle<double> view800 (0, 0, 800, 600);
    // Each case scales from the covered part to width x height. In the display scale case 400
    // covers 800, a factor of 2: the left edge 10.3 becomes 20.6 and rounds up to 21, the right
    // edge 310.8 becomes 621.6 and rounds down to 621, so the width is 600. With no overlap at
    // all, the whole component is expected.
    const struct
    {
        const char* what;
        NativeView view;
        juce::Rectangle<double> covered;
        int width, height;
        juce::Rectangle<int> expected;
    } cases[] = {
        { "fully visible", { view800, view800, true }, view800, 800, 600, { 0, 0, 800, 600 } },
        { "right 100 px clipped", { view800, { 0, 0, 700, 600 }, true }, view800, 800, 600, { 0, 0, 700, 600 } },
        { "top 50 px clipped", { view800, { 0, 50, 800, 550 }, true }, view800, 800, 600, { 0, 50, 800, 550 } },
        { "unflipped: visible measured from the bottom", { view800, { 0, 0, 800, 550 }, false }, view800, 800, 600,
          { 0, 50, 800, 550 } },
        { "scrolled out of sight", { view800, {}, true }, view800, 800, 600, { 0, 0, 800, 600 } },
        { "outside the covered part", { view800, { 0, 0, 100, 600 }, true }, { 200, 0, 600, 600 }, 600, 600,
          { 0, 0, 600, 600 } },
        { "component within the view", { view800, { 0, 0, 700, 600 }, true }, { 100, 0, 700, 600 }, 700, 600,
          { 0, 0, 600, 600 } },
        { "display scale: fractional edges round inward", { { 0, 0, 400, 300 }, { 10.3, 0, 300.5, 300 }, true },
          { 0, 0, 400, 300 }, 800, 600, { 21, 0, 600, 600 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (rack::webfit::fit (c.view, c.covered, c.width, c.height), c.expected) << c.what;
}

TEST (WebViewFit, AHostWindowThatClipsTheEditorLeavesOnlyTheVisiblePart)
{
    juce::Component loose;
    loose.setSize (300, 200);
    EXPECT_EQ (visibleWebArea (loose), juce::Rectangle<int> (0, 0, 300, 200)) << "no window";

    if (! quorvane::test::haveDisplay())
        GTEST_SKIP() << "no X display";
    // A host's window of 300 x 200 with the editor's 400 x 300 window inside it, as a host that
    // gives the plug-in less room than it asked for.
    juce::Component host, editor;
    host.setOpaque (true);
    host.setBounds (40, 40, 300, 200);
    host.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    host.setVisible (true);
    editor.setOpaque (true);
    editor.setBounds (0, 0, 400, 300);
    // Passing the host's native handle makes this a child window, which the host then clips.
    editor.addToDesktop (0, host.getWindowHandle());
    editor.setVisible (true);
    // Polls for up to 10 s, since a move or resize may take effect only after further window
    // events.
    const auto settled = [&] (juce::Rectangle<int> expected) {
        return quorvane::test::runMessageLoopUntil ([&] { return visibleWebArea (editor) == expected; }, 10000);
    };
    EXPECT_TRUE (settled ({ 0, 0, 300, 200 })) << visibleWebArea (editor).toString();

    // Scrolled within the host: the part still in view.
    editor.setTopLeftPosition (-100, -50);
    // The editor's origin lies 100 left of and 50 above the host's, so the view starts at (100,
    // 50) in editor coordinates.
    EXPECT_TRUE (settled ({ 100, 50, 300, 200 })) << visibleWebArea (editor).toString();

    // Fully inside: all of it.
    editor.setBounds (10, 10, 200, 150);
    EXPECT_TRUE (settled ({ 0, 0, 200, 150 })) << visibleWebArea (editor).toString();

    // A hidden host: what shows can't be told, so the whole editor.
    editor.setBounds (0, 0, 400, 300);
    host.setVisible (false);
    EXPECT_TRUE (settled ({ 0, 0, 400, 300 })) << visibleWebArea (editor).toString();

    // The child window goes before the parent that contains it.
    editor.removeFromDesktop();
    host.removeFromDesktop();
}
