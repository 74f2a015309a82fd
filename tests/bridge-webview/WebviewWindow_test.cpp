// A bridged plug-in's page in a real web-view window (under Xvfb): loaded through the window's
// "webview-gui" scheme, with bytes going page -> guest -> page and guest -> page -> guest.

#include "WebviewPluginFixture.h"
#include "WindowTestSupport.h"

#include "Plugin.h"

#include <clap/ext/gui.h>

#include <chrono>
#include <thread>

namespace quorvane::test
{
namespace
{
struct Variant
{
    std::string guest;
    std::string pluginId;
    std::string pageUrl;
};

class WebviewWindow : public WebviewPluginFixture
{
protected:
    /** The URL the plug-in's own gui window loaded ("" without a window). */
    std::string pageUrl (const clap_plugin_t* p) const
    {
        const webview_gui::WebviewGui* window =
            GetParam() == "webview64" ? static_cast<wclap_bridge64::Plugin*> (p->plugin_data)->webviewGui.window()
                                      : static_cast<wclap_bridge32::Plugin*> (p->plugin_data)->webviewGui.window();
        return window != nullptr ? window->pageUrl() : std::string();
    }

    bool waitForLog (const std::string& line)
    {
        return webview_gui::test::pumpUntil ([&] {
            const auto lines = host.logMessages();
            return std::find (lines.begin(), lines.end(), line) != lines.end();
        });
    }

    static std::string receivedLine (const std::vector<uint8_t>& bytes, const std::string& text)
    {
        return "received " + std::to_string (bytes.size()) + " " + std::to_string (fnv1a (bytes)) + " " + text;
    }

    /** The guest's line for the page's answer to `sent`: "seen:" and the bytes, of which the line
        shows `preview`. */
    static std::string seenLine (const std::vector<uint8_t>& sent, const std::string& preview)
    {
        std::vector<uint8_t> answer { 's', 'e', 'e', 'n', ':' };
        answer.insert (answer.end(), sent.begin(), sent.end());
        return receivedLine (answer, "seen:" + preview);
    }

    /** A new "test.webview.served" plug-in whose window is open and whose page listens; its gui
        table in `gui`. */
    const clap_plugin_t* createShown (const clap_plugin_gui_t*& gui)
    {
        const clap_plugin_t* shown = create ("test.webview.served");
        gui = shown != nullptr ? static_cast<const clap_plugin_gui_t*> (shown->get_extension (shown, CLAP_EXT_GUI)) : nullptr;
        if (gui == nullptr || ! gui->create (shown, CLAP_WINDOW_API_X11, false))
            return nullptr;
        const std::string seen = "seen:echo:hello";
        return waitForLog (receivedLine (std::vector<uint8_t> (seen.begin(), seen.end()), seen)) ? shown : nullptr;
    }
};

TEST_P (WebviewWindow, loads_the_page_through_the_webview_gui_scheme_and_carries_bytes_both_ways)
{
    WEBVIEW_TEST_NEEDS_DISPLAY();
    const Variant variants[] = {
        { "files", "test.webview.files", "webview-gui:///plugin.wclap/ui/index.html" },
        { "served", "test.webview.served", "webview-gui:///ui/index.html" },
    };
    for (const auto& v : variants)
    {
        SCOPED_TRACE (v.guest);
        host.clear();
        const clap_plugin_t* p = create (v.pluginId);
        ASSERT_NE (p, nullptr);
        auto* gui = static_cast<const clap_plugin_gui_t*> (p->get_extension (p, CLAP_EXT_GUI));
        ASSERT_NE (gui, nullptr);
        ASSERT_TRUE (gui->create (p, CLAP_WINDOW_API_X11, false));
        EXPECT_EQ (pageUrl (p), v.pageUrl);
        const size_t hostSends = host.callsStartingWith ("webview.send").size();

        // page "hello" -> guest, its "echo:hello" -> page, the page's "seen:echo:hello" -> guest.
        const std::string seen = "seen:echo:hello";
        ASSERT_TRUE (waitForLog (receivedLine (std::vector<uint8_t> (seen.begin(), seen.end()), seen)));

        // guest -> page: 300 bytes of every value; the page answers with "seen:" and the same bytes.
        ASSERT_TRUE (receive (p, "cmd:send 300"));
        const auto sent = pattern (300);
        std::string preview; // the line shows the first 64 bytes of the answer
        for (size_t i = 0; preview.size() < 64 - 5; ++i)
            preview += sent[i] >= 32 && sent[i] < 127 ? char (sent[i]) : '.';
        EXPECT_TRUE (waitForLog (seenLine (sent, preview)));

        // With the window open nothing reaches the native host.
        EXPECT_EQ (host.callsStartingWith ("webview.send").size(), hostSends);
        gui->destroy (p);
        EXPECT_EQ (pageUrl (p), "");
        destroy (p);
    }
}

TEST_P (WebviewWindow, a_plugin_without_a_window_sends_to_the_host_while_another_on_that_host_has_one)
{
    WEBVIEW_TEST_NEEDS_DISPLAY();
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_t* shown = createShown (gui);
    ASSERT_NE (shown, nullptr);

    host.clear();
    EXPECT_TRUE (receive (plugin, "cmd:send 7")); // `plugin` shares the host and has no window
    EXPECT_EQ (host.callsStartingWith ("webview.send"), (std::vector<std::string> { "webview.send 7" }));
    EXPECT_TRUE (receive (shown, "cmd:send 3")); // reaches its own page, which answers 8 bytes
    EXPECT_TRUE (waitForLog (seenLine (pattern (3), "...")));
    EXPECT_EQ (host.callsStartingWith ("webview.send").size(), 1u);
    gui->destroy (shown);
}

TEST_P (WebviewWindow, messages_sent_from_process_reach_the_page_in_order_with_the_threads_other_sends)
{
    WEBVIEW_TEST_NEEDS_DISPLAY();
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_t* p = createShown (gui);
    ASSERT_NE (p, nullptr);
    ASSERT_TRUE (p->activate (p, 48000.0, 1, 64));
    ASSERT_TRUE (p->start_processing (p));

    // From then on each block sends "block" (queued: it comes from inside process); "cmd:send"
    // sends from outside it (posted). Every message comes back with "seen:" in front.
    ASSERT_TRUE (receive (p, "cmd:blocks"));
    const clap_input_events_t noInput { nullptr, [] (const clap_input_events_t*) { return uint32_t (0); },
                                        [] (const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; } };
    const clap_output_events_t noOutput { nullptr, [] (const clap_output_events_t*, const clap_event_header_t*) { return false; } };
    clap_process_t block {};
    block.frames_count = 64;
    block.in_events = &noInput;
    block.out_events = &noOutput;
    const std::string blockLine = seenLine ({ 'b', 'l', 'o', 'c', 'k' }, "block");

    std::vector<std::string> expected;
    for (size_t n : { 3, 4, 5 })
    {
        ASSERT_TRUE (receive (p, "cmd:send " + std::to_string (n)));
        expected.push_back (seenLine (pattern (n), std::string (n, '.')));
        ASSERT_EQ (p->process (p, &block), CLAP_PROCESS_CONTINUE);
        expected.push_back (blockLine);
    }
    // The window's queue timer is then due with the posted messages when the pumping starts.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    std::vector<std::string> answers;
    EXPECT_TRUE (webview_gui::test::pumpUntil ([&] {
        answers.clear();
        for (const auto& line : logged ("received "))
            if (line.find (" seen:") != std::string::npos && line.find (" seen:echo:") == std::string::npos)
                answers.push_back (line);
        return answers.size() >= expected.size();
    }));
    EXPECT_EQ (answers, expected);
    p->stop_processing (p);
    p->deactivate (p);
    gui->destroy (p);
}

WCLAP_WEBVIEW_WIDTHS (WebviewWindow);

//==================================================================================================
/** The shared-memory build, whose guest threads send on threads of their own. */
using WebviewWindowThreads = WebviewWindow;

TEST_P (WebviewWindowThreads, a_guest_thread_sending_to_the_window_is_refused_once_its_plugin_is_destroyed)
{
    WEBVIEW_TEST_NEEDS_DISPLAY();
    const clap_plugin_t* other = create ("test.webview.served"); // asks the guest afterwards
    ASSERT_NE (other, nullptr);
    auto* gui = static_cast<const clap_plugin_gui_t*> (plugin->get_extension (plugin, CLAP_EXT_GUI));
    ASSERT_TRUE (gui->create (plugin, CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE (receive (plugin, "cmd:flood"));
    ASSERT_TRUE (waitForLog ("flooding"));
    webview_gui::test::pumpFor (std::chrono::milliseconds (100)); // sends reach the page meanwhile

    destroy (plugin); // with its window open, while the thread sends
    EXPECT_TRUE (webview_gui::test::pumpUntil ([&] { return receive (other, "cmd:flood-refused"); }));
}

INSTANTIATE_TEST_SUITE_P (Guest, WebviewWindowThreads, ::testing::Values ("webview_shared32"),
                          [] (const auto&) { return std::string ("shared32"); });
} // namespace
} // namespace quorvane::test
