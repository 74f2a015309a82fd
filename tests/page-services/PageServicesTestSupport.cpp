#include "PageServicesTestSupport.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <initializer_list>

namespace quorvane::test
{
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
} // namespace quorvane::test

namespace
{
// Before main(): JUCE reads the atoms when its message loop starts.
[[maybe_unused]] const bool displayPrepared = quorvane::test::prepareDisplay();
} // namespace
