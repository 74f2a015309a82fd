#pragma once

#include <cstdint>
#include <functional>

/// Input of the web-view windows as the windows that embed them see it: finding a web view inside
/// an X11 window, watching its key events, and handing it key and mouse events made by the
/// embedder. The windows are found by their X11 ids (any X connection may name them).
///
/// Threads: the GTK thread only (see `WebviewGui`). Every function does nothing (answers 0 or
/// false) before GTK runs, that is before the first web-view window was made.
namespace webview_gui::input {

/// Modifier bits of `Key::modifiers` (X11's: Shift, Control, Mod1 = Alt, Mod4 = Super).
enum Modifier : unsigned int { shift = 1u << 0, control = 1u << 2, alt = 1u << 3, super = 1u << 6 };

/// A key event of a web-view window.
struct Key {
    bool press = true;            // false: the key came up
    unsigned int keyval = 0;      // the X11 key symbol
    unsigned int code = 0;        // the hardware key code
    unsigned int modifiers = 0;   // `Modifier` bits held
    bool isModifier = false;      // the key is a modifier key itself
    std::uint32_t character = 0;  // the Unicode character the key types, in lower case; 0 for none
    unsigned long window = 0;     // the X11 window of the web view (see `findWebView`)
};

/// Answers true to take the event: the web view then never sees it.
using KeyMonitor = std::function<bool(const Key&)>;

/// Calls `monitor` for every key event of every web-view window before the window handles it.
/// Answers a token for `removeKeyMonitor`, 0 when GTK does not run yet.
int addKeyMonitor(KeyMonitor monitor);
void removeKeyMonitor(int token);

/// A left-button event of a web-view window: the pointer moved with the button down, or the
/// button came up.
struct Pointer {
    bool release = false;         // false: a movement with the left button down
    double rootX = 0, rootY = 0;  // the pointer on the screen, in pixels
    unsigned long window = 0;     // the X11 window of the web view
};

/// Answers true to take the event: the web view then never sees it.
using PointerMonitor = std::function<bool(const Pointer&)>;

/// Calls `monitor` for every left-button movement and release of every web-view window before
/// the window handles it. Answers a token for `removePointerMonitor`, 0 when GTK does not run yet.
int addPointerMonitor(PointerMonitor monitor);
void removePointerMonitor(int token);

/// Ends this process's hold of the pointer that a button press in a web view gave it, so that
/// another X connection of the process (the embedder's) may take the pointer, for a drag.
void releasePointer();

/// The X11 window of the first web view embedded under `window` (the window itself first, then
/// its children in stacking order, each searched whole before the next); 0 for none.
unsigned long findWebView(unsigned long window);

/// Whether the X input focus is on the web view's window or inside it.
bool hasKeyboard(unsigned long webView);

/// Makes the web view the focused widget of its window, so that the keys its window receives
/// reach the page. The X input focus is the embedder's to move.
bool focusWebView(unsigned long webView);

/// Hands the web view a key event as if it had come from the X server.
bool sendKey(unsigned long webView, const Key& key);

/// Sends a key event to any X11 window (an embedder's own), as the X server would deliver it.
bool sendKeyToWindow(unsigned long window, const Key& key);

/// Hands the web view a release of the left mouse button at (rootX, rootY) on the screen.
bool sendMouseUp(unsigned long webView, double rootX, double rootY);

/// The modifier bits held now, as the X server reports them.
unsigned int modifiersNow();

/// Whether the key of a hardware key code is down now, as the X server reports it.
bool isKeyDown(unsigned int code);

/// The hardware key code that types `keyval`, 0 for none.
unsigned int codeOfKeyval(unsigned int keyval);

} // namespace webview_gui::input
