/*
 * Turns the unclipped part of a window's native view into a rectangle in the component's own
 * coordinates, so that the web view can cover just that. `visibleWebArea` gets the view from the
 * platform and `fit` does the arithmetic; both fall back to the whole component.
 */
#include "editor/WebViewFit.h"

namespace rack::webfit
{
juce::Rectangle<int> fit (const NativeView& view, juce::Rectangle<double> covered, int width, int height)
{
    const juce::Rectangle<int> whole (0, 0, width, height);
    if (view.visible.isEmpty() || covered.getWidth() <= 0 || covered.getHeight() <= 0)
        return whole;

    // Offsets from the view's top-left corner. Unflipped, y grows upward, so the top offset is the
    // gap between the upper edges: bounds 0 to 600 with 0 to 500 visible gives 100.
    const double x0 = view.visible.getX() - view.bounds.getX();
    const double y0 = view.flipped ? view.visible.getY() - view.bounds.getY()
                                   : view.bounds.getBottom() - view.visible.getBottom();
    const double sx = width / covered.getWidth();
    const double sy = height / covered.getHeight();

    // Rounding goes inward: at scale 0.5 with `covered` at 0, visible x from 101 to 700 gives 51
    // to 350.
    const int left = juce::jmax (0, (int) std::ceil ((x0 - covered.getX()) * sx));
    const int right = juce::jmin (width, (int) std::floor ((x0 + view.visible.getWidth() - covered.getX()) * sx));
    const int top = juce::jmax (0, (int) std::ceil ((y0 - covered.getY()) * sy));
    const int bottom = juce::jmin (height, (int) std::floor ((y0 + view.visible.getHeight() - covered.getY()) * sy));
    if (right <= left || bottom <= top)
        return whole;
    return { left, top, right - left, bottom - top };
}
} // namespace rack::webfit

juce::Rectangle<int> visibleWebArea (juce::Component& component)
{
    juce::Rectangle<double> covered;
    if (const auto view = rack::webfit::nativeViewOf (component, covered))
        return rack::webfit::fit (*view, covered, component.getWidth(), component.getHeight());
    return component.getLocalBounds();
}
