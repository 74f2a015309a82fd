/*
 * Drives a real X display for the tests: it fakes pointer, button and key input through XTest,
 * reads selections as a drop target would, and shows a small web page in a JUCE window. The input
 * and selection helpers each open and close a connection of their own, so calls share only what
 * the server keeps, such as the pointer's place, the button's state and the selection's owner. The
 * page posts what it sees as UTF-8 text, which PageWindow collects in `messages`. A test waits for
 * ready(), sends input, then runs the message loop until the expected text arrives.
 */
#include "PageServicesTestSupport.h"

#include "JuceTestSupport.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <initializer_list>

namespace quorvane::test
{
// The lambda runs once in a process and its answer is kept, so a display that comes up after the
// first call goes unnoticed.
bool prepareDisplay()
{
    static const bool ready = []
    {
        const char* name = std::getenv ("DISPLAY");
        if (name == nullptr || *name == 0)
            return false;
        Display* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return false;
        // JUCE looks these atoms up without making them; on a desktop the window manager has.
        for (const char* atom : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                  "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                  "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN", "_NET_FRAME_EXTENTS",
                                  "_NET_WORKAREA", "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS",
                                  "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_NORMAL" })
            XInternAtom (display, atom, False);
        // Kept open: a bare X server forgets every atom when its last client leaves.
        return true;
    }();
    return ready;
}

// Keys go down in the order given and up in reverse, so a modifier listed first is held around the
// rest: { Control, c } gives Control down, c down, c up, Control up.
void pressKeys (std::initializer_list<unsigned long> keysyms)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return;
    for (auto k : keysyms)
        XTestFakeKeyEvent (display, XKeysymToKeycode (display, k), True, CurrentTime);
    for (auto it = std::rbegin (keysyms); it != std::rend (keysyms); ++it)
        XTestFakeKeyEvent (display, XKeysymToKeycode (display, *it), False, CurrentTime);
    XCloseDisplay (display);
}

namespace
{
// Without a display the action is skipped silently, and callers return their defaults: 0 from
// selectionOwner(), an empty list from droppedUris(). Closing the connection also sends the
// requests still queued on it.
template <typename Action>
void withDisplay (Action action)
{
    if (Display* display = XOpenDisplay (nullptr))
    {
        action (display);
        XCloseDisplay (display);
    }
}
} // namespace

void movePointer (int x, int y)
{
    withDisplay ([&] (Display* d) { XTestFakeMotionEvent (d, DefaultScreen (d), x, y, CurrentTime); });
}

// The server keeps the button down after this connection closes, so each press needs a later
// leftButton (false), or the next test starts with it held.
void leftButton (bool down)
{
    withDisplay ([&] (Display* d) { XTestFakeButtonEvent (d, 1, down ? True : False, CurrentTime); });
}

// 0 stands both for a selection nobody owns and for a display that can't be opened.
unsigned long selectionOwner (const char* name)
{
    unsigned long owner = 0;
    withDisplay ([&] (Display* d) { owner = XGetSelectionOwner (d, XInternAtom (d, name, False)); });
    return owner;
}

void clearSelection (const char* name)
{
    withDisplay ([&] (Display* d)
    {
        XSetSelectionOwner (d, XInternAtom (d, name, False), None, CurrentTime);
        XSync (d, False);
    });
}

juce::StringArray droppedUris()
{
    juce::StringArray uris;
    withDisplay ([&] (Display* d)
    {
        const auto target = XCreateSimpleWindow (d, DefaultRootWindow (d), 0, 0, 1, 1, 0, 0, 0);
        const auto property = XInternAtom (d, "QUORVANE_DROPPED", False);
        XConvertSelection (d, XInternAtom (d, "XdndSelection", False), XInternAtom (d, "text/uri-list", False),
                           property, target, CurrentTime);
        XFlush (d);
        XEvent answer {};
        // The selection's owner may be a window of this same process, which can answer only while
        // the message loop runs; a blocking wait for the event would stall both sides.
        const bool answered = runMessageLoopUntil ([&]
        {
            return XCheckTypedWindowEvent (d, target, SelectionNotify, &answer) == True;
        }, 10000);
        // A property of None is the owner's refusal to convert.
        if (answered && answer.xselection.property != None)
        {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, left = 0;
            unsigned char* data = nullptr;
            // The length counts 32-bit units, so up to 4 MiB are read.
            if (XGetWindowProperty (d, target, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &left, &data) == Success
                && data != nullptr)
            {
                uris = juce::StringArray::fromLines (juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) items));
                uris.removeEmptyStrings();
                XFree (data);
            }
        }
        XDestroyWindow (d, target);
    });
    return uris;
}

namespace
{
// Before main(): JUCE reads the atoms when its message loop starts.
[[maybe_unused]] const bool displayPrepared = prepareDisplay();

// The listeners capture, so they see events before the field does. "loaded" is posted last, once
// they are all in place.
constexpr const char* page = R"html(<!doctype html><html><body style="margin:0;height:100vh">
<input id="field" style="width:100%">
<script>
const post = (text) => { const b = new TextEncoder().encode(text); window.postMessage(b.buffer, '*'); };
document.addEventListener('keydown', (e) => post('down:' + e.key), true);
document.addEventListener('keyup', (e) => post('up:' + e.key), true);
document.addEventListener('mouseup', (e) => post('mouseup:' + Math.round(e.clientX) + ',' + Math.round(e.clientY)), true);
post('loaded');
</script></body></html>)html";
} // namespace

PageWindow::PageWindow()
{
    web = webview_gui::WebviewGui::create (webview_gui::WebviewGui::Platform::x11, "index.html",
                                           [] (const char* path, webview_gui::WebviewGui::Resource& resource)
                                           {
                                               if (juce::String (path) != "/index.html")
                                                   return false;
                                               const juce::String text (page);
                                               resource.bytes.assign (text.toRawUTF8(), text.toRawUTF8() + text.getNumBytesAsUTF8());
                                               resource.mimeType = "text/html";
                                               return true;
                                           });
    if (web != nullptr)
    {
        // Set before attaching, so that the page's early "loaded" finds a receiver.
        web->onMessage = [this] (const unsigned char* data, std::size_t size)
        { messages.add (juce::String::fromUTF8 ((const char*) data, (int) size)); };
        web->attach (0);
        embed = std::make_unique<juce::XEmbedComponent> ((unsigned long) web->windowId(), true, false);
        addAndMakeVisible (*embed);
    }
    setOpaque (true);
    // Comes after the children are made, so that resized() gives both their size.
    setBounds (20, 20, 400, 300);
    addToDesktop (juce::ComponentPeer::windowIsTemporary);
    setVisible (true);
    startTimer (5);
}

// The handler captures `this` and is cleared first; the embedding component goes before the web
// view whose window it holds.
PageWindow::~PageWindow()
{
    stopTimer();
    if (web != nullptr)
        web->onMessage = nullptr;
    embed.reset();
    web.reset();
    removeFromDesktop();
    webview_gui::WebviewGui::pumpPendingEvents();
}

// Clearing `messages` makes this false again, so wait for it before clearing them.
bool PageWindow::ready() const { return messages.contains ("loaded") && isShowing(); }

// 0 while the component has no peer.
unsigned long PageWindow::window() const
{
    return getPeer() != nullptr ? (unsigned long) (juce::pointer_sized_uint) getPeer()->getNativeHandle() : 0;
}

void PageWindow::resized()
{
    if (embed != nullptr)
        embed->setBounds (getLocalBounds());
    if (web != nullptr)
        web->setSize (getWidth(), getHeight());
}

void PageWindow::timerCallback() { webview_gui::WebviewGui::pumpPendingEvents(); }
} // namespace quorvane::test
