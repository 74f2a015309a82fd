// The drag-out on X11 (XDND, through JUCE's external file drag).
//
// The page asks while the button is down on its own element, so the pointer is held by the web
// view's GTK connection: the next movement is watched both there (through the web-view layer)
// and in JUCE's windows. When it comes, GTK's hold is released so that JUCE can take the pointer
// for the drag; when the drag ends the web view gets a synthetic left-button release where the
// drag began.

#include "services/DragOut.h"

#include <juce_gui_extra/juce_gui_extra.h>
#include <webview_gui/NativeInput.h>

#include <X11/Xlib.h>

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

/** Ends a drag that the framework left hanging. Its XDND source can miss the end of a drag: a
    target's late status reply after the pointer left it makes it drop onto no window and wait for
    an answer that never comes. Once the button has been up for a while, taking the drag's
    selection away from the source makes it end the drag, which calls its completion. */
class HangingDragWatch final : private juce::Timer
{
public:
    explicit HangingDragWatch (std::shared_ptr<bool> ended) : ended (std::move (ended)) { startTimer (100); }

private:
    static constexpr int graceMs = 5000;

    void timerCallback() override
    {
        if (*ended)
        {
            stopTimer();
            delete this;
            return;
        }
        if (juce::ModifierKeys::getCurrentModifiersRealtime().isAnyMouseButtonDown())
        {
            upSince = 0;
            return;
        }
        const auto now = juce::Time::getMillisecondCounter();
        if (upSince == 0)
            upSince = now;
        else if (now - upSince > (juce::uint32) graceMs && ! cleared)
        {
            cleared = true;
            if (Display* display = XOpenDisplay (nullptr))
            {
                XSetSelectionOwner (display, XInternAtom (display, "XdndSelection", False), None, CurrentTime);
                XCloseDisplay (display);
            }
        }
        else if (now - upSince > (juce::uint32) (3 * graceMs))
        {
            // The source's window went with its drag: nothing will end it.
            stopTimer();
            delete this;
        }
    }

    std::shared_ptr<bool> ended;
    juce::uint32 upSince = 0;
    bool cleared = false;
};

/** The one drag that waits: idle while `done` is empty. */
struct Waiting final : private juce::MouseListener
{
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
            moved (e.getScreenPosition().toDouble() * juce::Desktop::getInstance().getGlobalScaleFactor());
    }

    /** The pointer moved with the button down: the drag starts there, or once its files are
        ready. */
    void moved (juce::Point<double> screen)
    {
        if (files != nullptr)
            startFrom (screen);
        else if (! movedBeforeReady)
        {
            movedBeforeReady = true;
            movedAt = screen;
        }
    }

    void mouseUp (const juce::MouseEvent& e) override;

    bool watching = false;
    int pointerMonitor = 0;
    juce::Component::SafePointer<juce::Component> from;
    std::unique_ptr<HandOut> files; // null until they are ready
    std::function<void (bool)> done;
    unsigned long window = 0;
    int generation = 0;
    bool movedBeforeReady = false; // the pointer moved while the files were not there
    juce::Point<double> movedAt;   // where it first moved
};

Waiting& waiting()
{
    // Never destroyed: a drag still waiting at exit is dropped without a call.
    static auto* w = new Waiting();
    return *w;
}

/** Back to idle: nothing waits, nothing is held (files not handed over in `files` are dropped).
    Gives the completion that was held. */
std::function<void (bool)> takeWaiting (std::unique_ptr<HandOut>* files = nullptr)
{
    auto& w = waiting();
    auto done = std::move (w.done);
    w.done = nullptr;
    w.unwatch();
    w.window = 0;
    w.from = nullptr;
    if (files != nullptr)
        *files = std::move (w.files);
    w.files.reset();
    w.movedBeforeReady = false;
    return done;
}

void cancelWaiting()
{
    if (auto done = takeWaiting())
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
    w.moved ({ p.rootX, p.rootY });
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
    juce::Component::SafePointer<juce::Component> from = w.from;
    std::unique_ptr<HandOut> handOut;
    auto done = takeWaiting (&handOut);
    // Only now, as the drag starts, do the files take their names.
    const auto files = from != nullptr && handOut != nullptr ? handOut->place() : juce::StringArray();
    if (files.isEmpty())
    {
        if (done)
            done (false);
        return;
    }

    // The callback may come while the framework still starts the drag, or never when it refuses:
    // the completion is shared so that exactly one of the two paths calls it.
    auto pending = std::make_shared<std::function<void (bool)>> (std::move (done));
    auto ended = std::make_shared<bool> (false);
    const auto finish = [pending, ended] (bool ok)
    {
        *ended = true;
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
    {
        handOut->unplace();
        finish (false);
    }
    else if (! *ended)
        new HangingDragWatch (ended); // deletes itself
}
} // namespace

int startWhenReady (juce::Component& from, std::function<void (bool)> done)
{
    cancelWaiting();
    auto& w = waiting();
    const auto window = windowOf (&from);
    if (window == 0 || ! from.isShowing() || ! juce::ModifierKeys::getCurrentModifiersRealtime().isLeftButtonDown())
    {
        done (false);
        return 0;
    }
    w.from = &from;
    w.done = std::move (done);
    w.window = window;
    const int number = ++w.generation;
    w.watch();
    // Once the pointer has moved only the button coming up ends the wait for the files.
    juce::Timer::callAfterDelay (3000,
                                 [number]
                                 {
                                     if (number == waiting().generation && waiting().watching && ! waiting().movedBeforeReady)
                                         cancelWaiting();
                                 });
    return number;
}

void filesReady (int number, std::unique_ptr<HandOut> files)
{
    auto& w = waiting();
    if (number != w.generation || ! w.watching || w.files != nullptr)
        return;
    if (files == nullptr)
    {
        cancelWaiting();
        return;
    }
    w.files = std::move (files);
    if (! w.movedBeforeReady)
        return;
    // The release may not have reached either watcher yet.
    if (juce::ModifierKeys::getCurrentModifiersRealtime().isLeftButtonDown())
        startFrom (w.movedAt);
    else
        cancelWaiting();
}
} // namespace rack::dragout
