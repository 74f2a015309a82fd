// Input of the web-view windows on GTK 3 and X11.
//
// Key events are watched through GDK's one event handler: it is taken over once (after GTK has
// set its own) and hands every event on to GTK unless a monitor takes it. A web view is known by
// its window: the XEmbed plug that holds a WebKitWebView, found through GDK's table of its own
// windows, so only web views of this process are found.

#include "webview_gui/NativeInput.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <map>
#include <vector>

namespace webview_gui::input {
namespace {

std::map<int, KeyMonitor>& monitors() {
    static std::map<int, KeyMonitor> all;
    return all;
}

std::map<int, PointerMonitor>& pointerMonitors() {
    static std::map<int, PointerMonitor> all;
    return all;
}

// Shared by both maps, so no two monitors get the same token. The first is 1, which leaves 0 to
// mean failure.
int lastToken = 0;

GdkDisplay* gtkDisplay() { return gdk_display_get_default(); }

// Null without a display or when GDK does not run on X11, as under Wayland; the functions below
// that need X then give up.
Display* xDisplay() {
    GdkDisplay* display = gtkDisplay();
    return display != nullptr && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

// The web view a plug holds, or null.
WebKitWebView* webViewOfWidget(gpointer widget) {
    if (widget == nullptr || !GTK_IS_PLUG(widget))
        return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

GdkWindow* gdkWindowOf(unsigned long window) {
    GdkDisplay* display = gtkDisplay();
    return display != nullptr && window != 0 ? gdk_x11_window_lookup_for_display(display, window) : nullptr;
}

WebKitWebView* webViewOf(unsigned long window) {
    GdkWindow* gdkWindow = gdkWindowOf(window);
    if (gdkWindow == nullptr)
        return nullptr;
    gpointer widget = nullptr;
    gdk_window_get_user_data(gdkWindow, &widget);
    return webViewOfWidget(widget);
}

unsigned long webViewWindowOfEvent(GdkWindow* window) {
    if (window == nullptr)
        return 0;
    // An event can arrive on a window inside the plug, so the check is made on the toplevel, whose
    // user data is the widget that owns it.
    GdkWindow* top = gdk_window_get_toplevel(window);
    gpointer widget = nullptr;
    gdk_window_get_user_data(top, &widget);
    return webViewOfWidget(widget) != nullptr ? gdk_x11_window_get_xid(top) : 0;
}

Key keyOf(const GdkEventKey& event, unsigned long window) {
    Key key;
    key.press = event.type == GDK_KEY_PRESS;
    key.keyval = event.keyval;
    key.code = event.hardware_keycode;
    // The constants serve as raw state bits here, in modifiersNow and in the functions that send
    // keys, without conversion, so their values have to match the X modifier masks.
    key.modifiers = event.state & (shift | control | alt | super);
    key.isModifier = event.is_modifier != 0;
    // Lowered first, so A with and without Shift gives the same character. A key that stands for
    // no character gives 0.
    key.character = gdk_keyval_to_unicode(gdk_keyval_to_lower(event.keyval)); // whatever the locale
    key.window = window;
    return key;
}

// Whether a monitor takes the event; every monitor hears it.
template <typename Monitor, typename Event>
bool offer(const std::map<int, Monitor>& all, const Event& event) {
    // Copied: a monitor may remove itself or others.
    std::vector<Monitor> current;
    for (const auto& entry : all)
        current.push_back(entry.second);
    bool taken = false;
    // The call stands on the left because || would otherwise skip the remaining monitors once one
    // has taken the event.
    for (const auto& monitor : current)
        taken = monitor(event) || taken;
    return taken;
}

bool taken(GdkEvent* event) {
    switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
        if (!monitors().empty())
            if (const auto window = webViewWindowOfEvent(event->key.window))
                return offer(monitors(), keyOf(event->key, window));
        return false;
    case GDK_MOTION_NOTIFY:
        // Only motion with button 1 held is offered, as a drag; the false in Pointer tells it from
        // the release below.
        if (!pointerMonitors().empty() && (event->motion.state & GDK_BUTTON1_MASK) != 0)
            if (const auto window = webViewWindowOfEvent(event->motion.window))
                return offer(pointerMonitors(), Pointer{false, event->motion.x_root, event->motion.y_root, window});
        return false;
    case GDK_BUTTON_RELEASE:
        // A release marked send_event was made by a program and not by the mouse, so monitors are
        // not told of it.
        if (!pointerMonitors().empty() && event->button.button == 1 && event->button.send_event == FALSE)
            if (const auto window = webViewWindowOfEvent(event->button.window))
                return offer(pointerMonitors(), Pointer{true, event->button.x_root, event->button.y_root, window});
        return false;
    default:
        return false;
    }
}

void handleEvent(GdkEvent* event, gpointer) {
    if (!taken(event))
        gtk_main_do_event(event);
}

bool installHandler() {
    if (gtkDisplay() == nullptr)
        return false;
    // Set once, by the first call that finds a display. An earlier call returns before it reaches
    // the static, so a later one can still succeed.
    static const bool installed = [] {
        gdk_event_handler_set(handleEvent, nullptr, nullptr);
        return true;
    }();
    return installed;
}

// Takes over the event and frees it. It goes straight to GTK and not through handleEvent, so
// monitors do not hear what is sent here, and one that forwards a key does not call itself.
void deliver(GdkEvent* event, GdkDevice* device) {
    if (device != nullptr)
        gdk_event_set_device(event, device);
    gtk_main_do_event(event);
    gdk_event_free(event);
}

GdkSeat* seat() {
    GdkDisplay* display = gtkDisplay();
    return display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
}

} // namespace

int addKeyMonitor(KeyMonitor monitor) {
    if (!monitor || !installHandler())
        return 0;
    monitors()[++lastToken] = std::move(monitor);
    return lastToken;
}

// A monitor may call this on itself, as offer runs over a copy; one removed that way can still be
// called for the event at hand. An unknown token changes nothing.
void removeKeyMonitor(int token) { monitors().erase(token); }

int addPointerMonitor(PointerMonitor monitor) {
    if (!monitor || !installHandler())
        return 0;
    pointerMonitors()[++lastToken] = std::move(monitor);
    return lastToken;
}

void removePointerMonitor(int token) { pointerMonitors().erase(token); }

void releasePointer() {
    if (Display* display = xDisplay()) {
        if (GdkSeat* s = seat())
            gdk_seat_ungrab(s);
        // Also ends the grab that the X server starts by itself when a button is pressed, if this
        // connection holds it.
        XUngrabPointer(display, CurrentTime);
        // A round trip: the server has let go before another connection asks for the pointer.
        XSync(display, False);
    }
}

// Looks at the window itself, then depth first through its children, and stops at the first web
// view; 0 means none.
unsigned long findWebView(unsigned long window) {
    Display* display = xDisplay();
    if (display == nullptr || window == 0)
        return 0;
    if (webViewOf(window) != nullptr)
        return window;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // The window may belong to another process and vanish at any moment; without the trap, the X
    // error would by default end this process. The trap is popped before the recursion, which sets
    // its own.
    gdk_x11_display_error_trap_push(gtkDisplay());
    const Status listed = XQueryTree(display, window, &root, &parent, &children, &count);
    gdk_x11_display_error_trap_pop_ignored(gtkDisplay());
    unsigned long found = 0;
    if (listed != 0)
        for (unsigned int i = 0; i < count && found == 0; ++i)
            found = findWebView(children[i]);
    if (children != nullptr)
        XFree(children);
    return found;
}

// The focus may lie on a window inside the web view, so the walk goes from the focus window up
// through its parents and ends below the root. If focus 7 has parent 5 and that has parent 3,
// asking for 5 is true at the second step.
bool hasKeyboard(unsigned long webView) {
    Display* display = xDisplay();
    if (display == nullptr || webView == 0)
        return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    gdk_x11_display_error_trap_push(gtkDisplay());
    bool inside = false;
    // 0 and PointerRoot are focus settings that name no window, so there is nothing to walk up
    // from.
    for (Window w = focus; w != 0 && w != PointerRoot && !inside;) {
        inside = w == webView;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        const Status listed = XQueryTree(display, w, &root, &parent, &children, &count);
        if (children != nullptr)
            XFree(children);
        w = listed != 0 && parent != root ? parent : 0;
    }
    gdk_x11_display_error_trap_pop_ignored(gtkDisplay());
    return inside;
}

// Gives the view the focus within its plug; false if the window holds no web view of this process.
bool focusWebView(unsigned long webView) {
    WebKitWebView* view = webViewOf(webView);
    if (view == nullptr)
        return false;
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return true;
}

// The event is aimed at the plug, and GTK hands it on to the focus widget there, so focusWebView
// decides whether the view gets it.
bool sendKey(unsigned long webView, const Key& key) {
    GdkWindow* window = webViewOf(webView) != nullptr ? gdkWindowOf(webView) : nullptr;
    GdkSeat* keyboardSeat = seat();
    if (window == nullptr || keyboardSeat == nullptr)
        return false;
    GdkEvent* event = gdk_event_new(key.press ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
    // gdk_event_free in deliver drops a reference to the window, so the event needs one of its
    // own.
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = key.modifiers;
    event->key.keyval = key.keyval;
    event->key.hardware_keycode = static_cast<guint16>(key.code);
    event->key.is_modifier = key.isModifier ? 1 : 0;
    deliver(event, gdk_seat_get_keyboard(keyboardSeat));
    return true;
}

// Goes through the X server and so reaches windows of other processes. keyval is not sent: the
// receiver derives it from keycode and state. True means that the server took the event, not that
// anyone listens for it.
bool sendKeyToWindow(unsigned long window, const Key& key) {
    Display* display = xDisplay();
    if (display == nullptr || window == 0)
        return false;
    XKeyEvent event{};
    event.type = key.press ? KeyPress : KeyRelease;
    event.display = display;
    event.window = window;
    event.root = DefaultRootWindow(display);
    event.time = CurrentTime;
    event.state = key.modifiers;
    event.keycode = key.code;
    event.same_screen = True;
    gdk_x11_display_error_trap_push(gtkDisplay());
    const Status sent = XSendEvent(display, window, False, key.press ? KeyPressMask : KeyReleaseMask,
                                   reinterpret_cast<XEvent*>(&event));
    XFlush(display);
    // The result of XSendEvent tells only whether the event could be encoded. A bad window is
    // reported later, as an error that popping the trap waits for.
    return gdk_x11_display_error_trap_pop(gtkDisplay()) == 0 && sent != 0;
}

bool sendMouseUp(unsigned long webView, double rootX, double rootY) {
    WebKitWebView* view = webViewOf(webView);
    GdkWindow* plugWindow = gdkWindowOf(webView);
    GdkSeat* pointerSeat = seat();
    if (view == nullptr || plugWindow == nullptr || pointerSeat == nullptr)
        return false;
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
    if (target == nullptr)
        return false;
    int targetX = 0, targetY = 0;
    gdk_window_get_origin(target, &targetX, &targetY);
    GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    // Positions are relative to the target: root 500,300 with the origin at 420,260 gives 80,40.
    event->button.x = rootX - targetX;
    event->button.y = rootY - targetY;
    event->button.x_root = rootX;
    event->button.y_root = rootY;
    // The state describes the moment before the event, so a release still shows button 1 as held.
    event->button.state = GDK_BUTTON1_MASK;
    event->button.button = 1;
    deliver(event, gdk_seat_get_pointer(pointerSeat));
    return true;
}

unsigned int modifiersNow() {
    Display* display = xDisplay();
    if (display == nullptr)
        return 0;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // Asks the server for the state at this moment, which can be ahead of key events still waiting
    // in the queue.
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
    return mask & (shift | control | alt | super);
}

bool isKeyDown(unsigned int code) {
    Display* display = xDisplay();
    if (display == nullptr || code > 255)
        return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    // 32 bytes hold one bit for each of 256 keycodes: code 38 is bit 6 of byte 4.
    return (keys[code / 8] & (1 << (code % 8))) != 0;
}

unsigned int codeOfKeyval(unsigned int keyval) {
    Display* display = xDisplay();
    // On X11, GDK's keyvals are X keysyms and need no conversion. 0 stands for a missing display
    // as well as for a keysym that no key produces.
    return display != nullptr ? XKeysymToKeycode(display, keyval) : 0;
}

} // namespace webview_gui::input
