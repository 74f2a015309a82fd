// The native view of a component's window on X11: the peer's window, clipped by each of its
// ancestors up to (not including) the root window, as X itself clips child windows.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "editor/WebViewFit.h"

namespace rack::webfit
{
std::optional<NativeView> nativeViewOf (juce::Component& component, juce::Rectangle<double>& covered)
{
    auto* peer = component.getPeer();
    if (peer == nullptr)
        return std::nullopt;
    const auto window = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = system != nullptr ? system->getDisplay() : nullptr;
    if (window == 0 || display == nullptr)
        return std::nullopt;

    auto* x = juce::X11Symbols::getInstance();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    XWindowAttributes attributes {};
    // Viewable: the window and every ancestor are mapped.
    if (x->xGetWindowAttributes (display, window, &attributes) == 0 || attributes.map_state != IsViewable)
        return std::nullopt;

    NativeView view;
    view.bounds = { 0.0, 0.0, (double) attributes.width, (double) attributes.height };
    view.visible = view.bounds;
    view.flipped = true;

    ::Window current = window;
    for (int depth = 0; depth < 64; ++depth)
    {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (x->xQueryTree (display, current, &root, &parent, &children, &count) == 0)
            return std::nullopt;
        if (children != nullptr)
            x->xFree (children);
        if (parent == 0 || parent == root)
            break;
        XWindowAttributes ancestor {};
        int ax = 0, ay = 0;
        ::Window child = 0;
        if (x->xGetWindowAttributes (display, parent, &ancestor) == 0
            || x->xTranslateCoordinates (display, parent, window, 0, 0, &ax, &ay, &child) == 0)
            return std::nullopt;
        view.visible = view.visible.getIntersection ({ (double) ax, (double) ay, (double) ancestor.width,
                                                       (double) ancestor.height });
        current = parent;
    }

    // The peer's coordinates are logical; the window's are physical pixels.
    const double scale = peer->getPlatformScaleFactor();
    covered = peer->getAreaCoveredBy (component).toDouble() * scale;
    if (covered.getWidth() <= 0 || covered.getHeight() <= 0)
        return std::nullopt;
    return view;
}
} // namespace rack::webfit
