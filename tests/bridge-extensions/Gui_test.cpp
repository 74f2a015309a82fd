// The gui of a bridged plug-in: the bridge's web-view gui, with the guest's own gui told of every
// step as a "webview" gui.

#include "BridgedExtensions.h"

#include <clap/ext/gui.h>

#include <cstdlib>

namespace quorvane::test
{
namespace
{
using BridgedGui = BridgedExtensions;

TEST_P (BridgedGui, supports_webview_and_embedded_x11_windows_only)
{
    auto* gui = ext<clap_plugin_gui_t> (CLAP_EXT_GUI);
    ASSERT_NE (gui, nullptr);
    struct Case
    {
        const char* api;
        bool floating;
        bool supported;
    };
    // The floating flag decides only for "x11": embedded is supported, floating is not, while
    // "webview" passes both ways. The null entry checks that a missing api name is answered with
    // false.
    const Case cases[] = {
        { "webview", true, true },  { "webview", false, true }, { "x11", true, false },  { "x11", false, true },
        { "cocoa", false, false },  { "win32", false, false },  { "wayland", false, false }, { nullptr, false, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (gui->is_api_supported (plugin, c.api, c.floating), c.supported)
            << (c.api ? c.api : "(null)") << (c.floating ? " floating" : "");
    EXPECT_TRUE (reports ("gui.is_api_supported").empty()); // the bridge answers alone

    // Both start at the opposite of the expected answer, so a call that returned true without
    // writing them would fail below.
    const char* api = nullptr;
    bool floating = true;
    EXPECT_TRUE (gui->get_preferred_api (plugin, &api, &floating));
    EXPECT_STREQ (api, "webview");
    EXPECT_FALSE (floating);
}

TEST_P (BridgedGui, sizes_are_the_guests_when_it_answers_and_the_stored_ones_otherwise)
{
    auto* gui = ext<clap_plugin_gui_t> (CLAP_EXT_GUI);
    // Starting from 1 rather than 0 makes the "0 0" report below meaningful: the host's own values
    // did not reach the guest.
    uint32_t width = 1, height = 1;
    EXPECT_TRUE (gui->get_size (plugin, &width, &height));
    EXPECT_EQ (width, 400u);
    EXPECT_EQ (height, 250u);
    EXPECT_EQ (lastReport ("gui.get_size"), "gui.get_size 0 0"); // the guest got zero-filled sizes

    EXPECT_TRUE (gui->set_size (plugin, 800, 600)); // the guest refuses it
    EXPECT_EQ (lastReport ("gui.set_size"), "gui.set_size 800 600");
    // The refused size reads back, so the bridge stored 800 × 600 and answered true despite the
    // guest's refusal.
    EXPECT_TRUE (gui->get_size (plugin, &width, &height));
    EXPECT_EQ (width, 800u);
    EXPECT_EQ (height, 600u);

    EXPECT_TRUE (gui->set_size (plugin, 640, 480)); // from now on the guest answers 320 × 240
    // The size just set was 640 × 480, so reading 320 × 240 shows that the guest's answer wins
    // over the stored one.
    EXPECT_TRUE (gui->get_size (plugin, &width, &height));
    EXPECT_EQ (width, 320u);
    EXPECT_EQ (height, 240u);

    // Unlike `get_size`, this call hands the host's values to the guest, and the answer comes back
    // in the same variables: 1000 × 500 becomes 500 × 250.
    width = 1000;
    height = 500;
    EXPECT_TRUE (gui->adjust_size (plugin, &width, &height));
    EXPECT_EQ (lastReport ("gui.adjust_size"), "gui.adjust_size 1000 500");
    EXPECT_EQ (width, 500u);
    EXPECT_EQ (height, 250u);
}

TEST_P (BridgedGui, resize_hints_are_the_guests_when_it_answers_and_free_otherwise)
{
    auto* gui = ext<clap_plugin_gui_t> (CLAP_EXT_GUI);
    EXPECT_FALSE (gui->can_resize (plugin)); // the guest's answer
    clap_gui_resize_hints_t hints {};
    EXPECT_TRUE (gui->get_resize_hints (plugin, &hints));
    EXPECT_TRUE (hints.can_resize_horizontally);
    EXPECT_TRUE (hints.can_resize_vertically);
    EXPECT_FALSE (hints.preserve_aspect_ratio);
    EXPECT_EQ (hints.aspect_ratio_width, 0u);

    // In this guest, setting exactly 640 × 480 is the switch that makes it answer; the 800 × 600
    // of the size test was refused. `hints` is reused, so horizontal resizing must be overwritten
    // from true to false.
    gui->set_size (plugin, 640, 480); // the guest now answers its hints
    EXPECT_TRUE (gui->get_resize_hints (plugin, &hints));
    EXPECT_FALSE (hints.can_resize_horizontally);
    EXPECT_TRUE (hints.can_resize_vertically);
    EXPECT_TRUE (hints.preserve_aspect_ratio);
    EXPECT_EQ (hints.aspect_ratio_width, 16u);
    EXPECT_EQ (hints.aspect_ratio_height, 9u);
}

TEST_P (BridgedGui, a_webview_gui_tells_the_guest_but_has_no_window_to_show)
{
    auto* gui = ext<clap_plugin_gui_t> (CLAP_EXT_GUI);
    // The refusal comes from the bridge before the guest hears of it, hence no "gui.create"
    // report.
    EXPECT_FALSE (gui->create (plugin, "x11", true)); // never floating
    EXPECT_TRUE (reports ("gui.create").empty());

    ASSERT_TRUE (gui->create (plugin, "webview", false));
    EXPECT_EQ (lastReport ("gui.create"), "gui.create webview 0 0");
    EXPECT_FALSE (gui->show (plugin));
    EXPECT_EQ (reports ("gui.show").size(), 1u); // the guest was still told
    EXPECT_FALSE (gui->hide (plugin));
    EXPECT_EQ (reports ("gui.hide").size(), 1u);
    // The transient window and the scale stay with the bridge: one is refused, the other accepted,
    // and neither reaches the guest.
    EXPECT_FALSE (gui->set_transient (plugin, nullptr));
    EXPECT_TRUE (reports ("gui.set_transient").empty());
    EXPECT_TRUE (gui->set_scale (plugin, 2.0));
    EXPECT_TRUE (reports ("gui.set_scale").empty());

    gui->suggest_title (plugin, "Quorvane");
    // A null title must travel through as null; the guest reports it as "(null)", distinct from an
    // empty title.
    gui->suggest_title (plugin, nullptr);
    EXPECT_EQ (reports ("gui.suggest_title"),
               (std::vector<std::string> { "gui.suggest_title Quorvane 0 0", "gui.suggest_title (null) 0 0" }));
    gui->destroy (plugin);
    EXPECT_EQ (reports ("gui.destroy").size(), 1u);
}

TEST_P (BridgedGui, an_x11_gui_opens_a_window_that_shows_and_hides)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    auto* gui = ext<clap_plugin_gui_t> (CLAP_EXT_GUI);
    ASSERT_TRUE (gui->create (plugin, "x11", false));
    EXPECT_EQ (lastReport ("gui.create"), "gui.create webview 0 0"); // the guest never sees "x11"
    EXPECT_TRUE (gui->set_size (plugin, 500, 300));
    // The same two calls answer false for a "webview" gui; here there is a window for them to act
    // on.
    EXPECT_TRUE (gui->show (plugin));
    EXPECT_TRUE (gui->hide (plugin));
    gui->destroy (plugin);
    // The plug-in and its table outlive the gui, so a late `show` is still a valid call and must
    // answer false once the window is gone.
    EXPECT_FALSE (gui->show (plugin));
}

// Parameterised tests run only once instantiated: each test above runs twice, as wasm32 and
// memory64, each time with a fresh guest, so sizes set in one test never reach another.
WCLAP_EXTENSION_WIDTHS (BridgedGui);
} // namespace
} // namespace quorvane::test
