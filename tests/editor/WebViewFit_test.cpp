#include "WebViewFit.h"

#include "EditorTestSupport.h"
#include "JuceTestSupport.h"

#include <gtest/gtest.h>

using rack::webfit::NativeView;

TEST (WebViewFit, MapsTheVisiblePartIntoTheComponent)
{
    const juce::Rectangle<double> view800 (0, 0, 800, 600);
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

TEST (WebViewFit, ComponentsOffScreenOrFullyShownGetTheirWholeBounds)
{
    juce::Component loose;
    loose.setSize (300, 200);
    EXPECT_EQ (visibleWebArea (loose), juce::Rectangle<int> (0, 0, 300, 200)) << "no window";

    if (! quorvane::test::haveDisplay())
        GTEST_SKIP() << "no X display";
    juce::Component inner;
    quorvane::test::DesktopWindow window (inner, 400, 300);
    quorvane::test::runMessageLoopUntil ([&] { return inner.isShowing(); }, 10000);
    quorvane::test::runMessageLoopFor (200);
    EXPECT_EQ (visibleWebArea (inner), juce::Rectangle<int> (0, 0, 400, 300));
    window.window().setVisible (false);
    quorvane::test::runMessageLoopFor (200);
    EXPECT_EQ (visibleWebArea (inner), juce::Rectangle<int> (0, 0, 400, 300)) << "a hidden window";
}
