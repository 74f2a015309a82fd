// The drag-out on X11 (XDND, through JUCE's external file drag).
//
// The page asks while the button is down on its own element, so the pointer is held by the web
// view's GTK connection: the next movement is watched both there (through the web-view layer)
// and in JUCE's windows. When it comes, GTK's hold is released so that JUCE can take the pointer
// for the drag; when the drag ends the web view gets a synthetic left-button release where the
// drag began.

#include "DragOut.h"

#include <juce_gui_extra/juce_gui_extra.h>
#include <webview_gui/NativeInput.h>

namespace rack::dragout
{
namespace
{
namespace input = webview_gui::input;

unsigned long windowOf (juce::Component* component)
{
    auto* peer = component != nullptr ? component->getPeer() : nullptr;
    return peer != nullptr ? (unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle() : 0;
}

void startFrom (juce::Point<double> screen);

/** The one drag that waits: idle while `done` is empty. */
struct Waiting final : private juce::MouseListener
{
    ~Waiting() override { unwatch(); }

    void watch()
    {
        juce::Desktop::getInstance().addGlobalMouseListener (this);
        const int number = generation;
        pointerMonitor = input::addPointerMonitor ([number] (const input::Pointer& p) { return pointerEvent (number, p); });
        watching = true;
    }

    void unwatch()
    {
        if (! watching)
            return;
        juce::Desktop::getInstance().removeGlobalMouseListener (this);
        if (pointerMonitor != 0)
            input::removePointerMonitor (pointerMonitor);
        pointerMonitor = 0;
        watching = false;
    }

    static bool pointerEvent (int number, const input::Pointer& p);

    bool fromThisWindow (const juce::MouseEvent& e) const
    {
        return e.eventComponent != nullptr && windowOf (e.eventComponent) == window && window != 0;
    }

    void mouseDrag (const juce::MouseEvent& e) override
    {
        if (watching && e.mods.isLeftButtonDown() && fromThisWindow (e))
            startFrom (e.getScreenPosition().toDouble() * juce::Desktop::getInstance().getGlobalScaleFactor());
    }

    void mouseUp (const juce::MouseEvent& e) override;

    bool watching = false;
    int pointerMonitor = 0;
    juce::Component::SafePointer<juce::Component> from;
    juce::StringArray files;
    std::function<void (bool)> done;
    unsigned long window = 0;
    int generation = 0;
};

Waiting& waiting()
{
    // Never destroyed: a drag still waiting at exit is dropped without a call.
    static auto* w = new Waiting();
    return *w;
}

void cancelWaiting()
{
    auto& w = waiting();
    auto done = std::move (w.done);
    w.done = nullptr;
    w.unwatch();
    w.window = 0;
    w.from = nullptr;
    w.files.clear();
    if (done)
        done (false);
}

bool Waiting::pointerEvent (int number, const input::Pointer& p)
{
    auto& w = waiting();
    if (number != w.generation || ! w.watching || input::findWebView (w.window) != p.window)
        return false;
    if (p.release)
    {
        cancelWaiting();
        return false; // the web view still gets its release
    }
    startFrom ({ p.rootX, p.rootY });
    return true;
}

void Waiting::mouseUp (const juce::MouseEvent& e)
{
    if (watching && fromThisWindow (e))
        cancelWaiting();
}

void startFrom (juce::Point<double> screen)
{
    auto& w = waiting();
    auto done = std::move (w.done);
    w.done = nullptr;
    const auto files = w.files;
    juce::Component::SafePointer<juce::Component> from = w.from;
    w.unwatch();
    w.window = 0;
    w.from = nullptr;
    w.files.clear();
    if (from == nullptr)
    {
        if (done)
            done (false);
        return;
    }

    // The callback may come while the framework still starts the drag, or never when it refuses:
    // the completion is shared so that exactly one of the two paths calls it.
    auto pending = std::make_shared<std::function<void (bool)>> (std::move (done));
    const auto finish = [pending] (bool ok)
    {
        auto call = std::move (*pending);
        *pending = nullptr;
        if (call)
            call (ok);
    };
    input::releasePointer();
    const bool started = juce::DragAndDropContainer::performExternalDragDropOfFiles (
        files, false, from.getComponent(),
        [from, screen, finish]
        {
            if (const auto webView = input::findWebView (windowOf (from.getComponent())))
                input::sendMouseUp (webView, screen.x, screen.y);
            finish (true);
        });
    if (! started)
        finish (false);
}
} // namespace

void start (juce::Component& from, const juce::StringArray& files, std::function<void (bool)> done)
{
    cancelWaiting();
    auto& w = waiting();
    const auto window = windowOf (&from);
    if (window == 0 || ! from.isShowing() || files.isEmpty()
        || ! juce::ModifierKeys::getCurrentModifiersRealtime().isLeftButtonDown())
    {
        done (false);
        return;
    }
    w.from = &from;
    w.files = files;
    w.done = std::move (done);
    w.window = window;
    const int number = ++w.generation;
    w.watch();
    juce::Timer::callAfterDelay (3000,
                                 [number]
                                 {
                                     if (number == waiting().generation && waiting().watching)
                                         cancelWaiting();
                                 });
}
} // namespace rack::dragout
