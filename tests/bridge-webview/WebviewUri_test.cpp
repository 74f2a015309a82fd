// The page URI of a bridged plug-in: the guest's count and text, the terminator rule and the
// rewrite of "file:" URIs into paths the bridge serves.

#include "WebviewPluginFixture.h"

#include <cstring>

namespace quorvane::test
{
namespace
{
using WebviewUri = WebviewPluginFixture;

constexpr char notice[] = "WCLAP clap_plugin_webview.get_uri() length didn't include NULL terminator. Extending by 1 char.\n";

TEST_P (WebviewUri, answers_the_count_with_its_terminator_and_rewrites_file_uris_to_paths)
{
    struct Case
    {
        std::string text; // what the guest writes into its zero-filled buffer ("*N": N letters)
        int32_t count;    // what it answers
        int32_t expectedCount;
        std::string expectedUri;
        bool notice;
    };
    const std::string a2047 (2047, 'a');
    const Case cases[] = {
        { "file:///plugin.wclap/ui/index.html", 35, 28, "/plugin.wclap/ui/index.html", false },
        { "file:///plugin.wclap/ui/index.html", 34, 28, "/plugin.wclap/ui/index.html", true },
        { "file:/ui/x.html", 16, 11, "/ui/x.html", false },
        { "file:ui/x.html", 15, 10, "ui/x.html", false },
        { "FILE:///ui/x.html", 18, 18, "FILE:///ui/x.html", false }, // the scheme is matched exactly
        { "/ui/index.html", 15, 15, "/ui/index.html", false },
        { "/ui/index.html", 14, 15, "/ui/index.html", true },
        { "*2047", 2048, 2048, a2047, false }, // equal to the capacity: the terminator is counted
        { "*2048", 2048, 2048, a2047, false }, // fills the buffer: still terminated within it
        { "file:", 3, 3, "fi", false },        // a count inside "file:" is no file URI
        { "file:", 6, 1, "", false },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (receive (plugin, "cmd:uri " + std::to_string (c.count) + " " + c.text));
        char uri[2048];
        std::memset (uri, 'x', sizeof (uri));
        ::testing::internal::CaptureStderr();
        const int32_t count = webview (plugin)->get_uri (plugin, uri, sizeof (uri));
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ (count, c.expectedCount) << c.text << " " << c.count;
        ASSERT_GT (count, 0);
        EXPECT_EQ (uri[count - 1], '\0') << c.text << " " << c.count;
        EXPECT_EQ (std::string (uri), c.expectedUri) << c.text << " " << c.count;
        EXPECT_EQ (printed, c.notice ? std::string (notice) : std::string()) << c.text << " " << c.count;
    }
}

TEST_P (WebviewUri, leaves_the_buffer_untouched_for_a_count_that_asks_for_more_room_or_fails)
{
    struct Case
    {
        int32_t count;
        uint32_t capacity;
    };
    for (const Case c : { Case { 5000, 2048 }, Case { 0, 2048 }, Case { -1, 2048 }, Case { 4, 3 } })
    {
        ASSERT_TRUE (receive (plugin, "cmd:uri " + std::to_string (c.count) + " abc"));
        char uri[2048];
        std::memset (uri, 'x', sizeof (uri));
        EXPECT_EQ (webview (plugin)->get_uri (plugin, uri, c.capacity), c.count);
        EXPECT_EQ (std::string (uri, sizeof (uri)), std::string (sizeof (uri), 'x')) << c.count;
    }
    ASSERT_TRUE (receive (plugin, "cmd:uri 4 abc"));
    EXPECT_EQ (webview (plugin)->get_uri (plugin, nullptr, 2048), 4); // no buffer: the guest's count
}

WCLAP_WEBVIEW_WIDTHS (WebviewUri);
} // namespace
} // namespace quorvane::test
