/*
 * Supports web-view tests with a GTK main loop pumped by hand, raw X11 windows and fixture files.
 * displayAvailable has to answer true first, because the window helpers take their X connection
 * from GDK's default display. A test can then make a ParentWindow, pump the loop so that pending
 * GTK work runs, and read the outcome through mapState.
 */
#include "WindowTestSupport.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace webview_gui::test {

bool displayAvailable() {
    static const bool available = [] {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0')
            return false;
        // Has to come before GTK is initialised, since xDisplay needs GDK's default display to be
        // an X11 one.
        gdk_set_allowed_backends("x11");
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return available;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // The iteration does not block, so the deadline is still checked when no event arrives;
        // the short sleep keeps an idle loop from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    // The predicate ends the wait; a duration above 600 seconds is cut off there.
    pumpUntil([&] { return std::chrono::steady_clock::now() > end; }, std::chrono::seconds(600));
}

namespace {
Display* xDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
} // namespace

ParentWindow::ParentWindow() {
    Display* display = xDisplay();
    id_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0);
    XMapWindow(display, id_);
    XSync(display, False);
}

ParentWindow::~ParentWindow() {
    XDestroyWindow(xDisplay(), id_);
    XSync(xDisplay(), False);
}

std::string mapState(unsigned long window) {
    Display* display = xDisplay();
    XSync(display, False);
    XWindowAttributes attributes{};
    // Window 0 answers "none" without asking the X server.
    if (window == 0 || !XGetWindowAttributes(display, window, &attributes))
        return "none";
    return attributes.map_state == IsViewable ? "viewable" : attributes.map_state == IsUnmapped ? "unmapped" : "unviewable";
}

std::string fixturesFolder() { return std::string(TEST_SOURCE_DIR) + "/webview/fixtures"; }

bool readFixture(const std::string& name, std::vector<unsigned char>& out) {
    std::ifstream file(fixturesFolder() + "/" + name, std::ios::binary);
    if (!file)
        return false;
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

std::string textOf(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<unsigned char> bytesOf(const std::string& text) { return std::vector<unsigned char>(text.begin(), text.end()); }

} // namespace webview_gui::test
