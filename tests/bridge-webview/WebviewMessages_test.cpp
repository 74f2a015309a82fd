// Messages between a bridged plug-in and its page: the page's to the guest, the guest's through its
// host-side "clap.webview/3" send to the plug-in's own gui (without a window: the native host).

#include "WebviewPluginFixture.h"

namespace quorvane::test
{
namespace
{
using WebviewMessages = WebviewPluginFixture;

TEST_P (WebviewMessages, page_messages_reach_the_guest_and_its_sends_reach_the_host)
{
    // The guest sent from its own init already.
    EXPECT_EQ (logged ("init send"), (std::vector<std::string> { "init send 1" }));
    EXPECT_EQ (host.callsStartingWith ("webview.send"), (std::vector<std::string> { "webview.send 5" }));

    const std::vector<uint8_t> hello { 'h', 'e', 'l', 'l', 'o' };
    EXPECT_TRUE (receive (plugin, "hello"));
    EXPECT_EQ (logged ("received"), (std::vector<std::string> { "received 5 " + std::to_string (fnv1a (hello)) + " hello" }));
    EXPECT_EQ (host.callsStartingWith ("webview.send").back(), "webview.send 10"); // "echo:hello"

    EXPECT_TRUE (receive (plugin, "cmd:send 0"));
    EXPECT_EQ (host.callsStartingWith ("webview.send").back(), "webview.send 0");
    EXPECT_TRUE (receive (plugin, "cmd:send 3000"));
    EXPECT_EQ (host.callsStartingWith ("webview.send").back(), "webview.send 3000");
}

TEST_P (WebviewMessages, sends_whose_bytes_or_host_lie_outside_guest_memory_deliver_nothing_and_answer_false)
{
    const size_t before = host.callsStartingWith ("webview.send").size();
    for (const char* command : { "cmd:send-outside", "cmd:send-past-end", "cmd:send-host-outside" })
        EXPECT_FALSE (receive (plugin, command)) << command;
    EXPECT_EQ (host.callsStartingWith ("webview.send").size(), before);
}

TEST_P (WebviewMessages, a_send_naming_a_destroyed_plugin_answers_false)
{
    const clap_plugin_t* other = create ("test.webview.served");
    ASSERT_NE (other, nullptr);
    destroy (plugin); // the guest keeps a copy of its host structure
    const size_t before = host.callsStartingWith ("webview.send").size();
    EXPECT_FALSE (receive (other, "cmd:send-stale"));
    EXPECT_EQ (host.callsStartingWith ("webview.send").size(), before);
    EXPECT_TRUE (receive (other, "cmd:send 4")); // its own sends still go through
}

TEST_P (WebviewMessages, plugins_sharing_one_host_each_deliver_their_own_sends)
{
    const clap_plugin_t* other = create ("test.webview.served");
    ASSERT_NE (other, nullptr);
    EXPECT_TRUE (receive (plugin, "cmd:send 7"));
    EXPECT_TRUE (receive (other, "cmd:send 9"));
    const auto sends = host.callsStartingWith ("webview.send");
    ASSERT_GE (sends.size(), 2u);
    EXPECT_EQ (sends[sends.size() - 2], "webview.send 7");
    EXPECT_EQ (sends.back(), "webview.send 9");
}

WCLAP_WEBVIEW_WIDTHS (WebviewMessages);
} // namespace
} // namespace quorvane::test
