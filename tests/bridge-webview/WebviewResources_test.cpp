// The files of a bridged plug-in's page: read by the bridge from the guest's folders for a "file:"
// page, streamed by the guest otherwise.

#include "WebviewPluginFixture.h"

#include <cstring>
#include <unistd.h>

namespace quorvane::test
{
namespace
{
/** The files plug-in after its get_uri: every resource is read by the bridge. */
class FileServedResources : public WebviewPluginFixture
{
protected:
    // Adds the one get_uri call that moves the plug-in to resources read by the bridge. Without it
    // get_resource would go to the guest, as the GuestServedResources tests below show.
    void SetUp() override
    {
        WebviewPluginFixture::SetUp();
        // A failed ASSERT in the base only returns from the base's SetUp, so `plugin` may still be
        // null here and get_uri must not be reached.
        if (HasFatalFailure())
            return;
        char uri[2048] = {};
        // The count for "/plugin.wclap/ui/index.html": 27 characters and the terminator.
        ASSERT_EQ (webview (plugin)->get_uri (plugin, uri, sizeof (uri)), 28);
    }

    // `mimeCapacity` is what the bridge is told, not the size of the array, so a test can offer
    // less room than it has and look at the bytes behind it.
    bool get (const std::string& path, LimitedOstream& stream, char* mime, uint32_t mimeCapacity = 256)
    {
        return webview (plugin)->get_resource (plugin, path.c_str(), mime, mimeCapacity, &stream.stream);
    }
};

TEST_P (FileServedResources, reads_page_files_from_the_guests_folders_and_never_from_outside_them)
{
    // Both secrets lie in `root`, beside the bundle and "/var/" folders, so a read that got out of
    // either would show up as "secret" in the stream.
    writeFile (root / "secret.txt", "secret");
    fs::create_directories (root / "elsewhere");
    writeFile (root / "elsewhere" / "secret.txt", "secret");
    writeFile (var / "notes.txt", "notes");
    fs::create_symlink (root / "secret.txt", bundle / "ui" / "outside.txt");
    // A relative link target counts from the link's own folder, so this one stays at
    // bundle/ui/app.js.
    fs::create_symlink ("app.js", bundle / "ui" / "inside.js");
    fs::create_symlink (root / "secret.txt", var / "outside.txt");
    // Here the folder is the link and the file behind it an ordinary one, so a check of the last
    // path component alone would miss the way out.
    fs::create_symlink (root / "elsewhere", var / "escape");

    const auto app = fileBytes (bundle / "ui" / "app.js");
    const auto index = fileBytes (bundle / "ui" / "index.html");
    const auto notes = fileBytes (var / "notes.txt");
    const std::string openNotice = "WCLAP: couldn't open file: ";
    struct Case
    {
        std::string path;
        const std::vector<uint8_t>* served; // null: refused
        std::string mime;                   // the media type the caller's buffer holds afterwards
        std::string printed;
    };
    // Refusals come in two kinds. A path outside the guest's opened folders, by its root or by
    // "..", gives no media type and prints nothing. A path inside them gets its type from the
    // extension first, and the failed open then prints the native path. The query is cut off
    // before both: "missing.js?v=1" is typed and printed as missing.js.
    const Case cases[] = {
        { "/plugin.wclap/ui/app.js", &app, "text/javascript;charset=utf-8", "" },
        { "/plugin.wclap/ui/app.js?v=2", &app, "text/javascript;charset=utf-8", "" },
        { "/plugin.wclap/ui/index.html#top", &index, "text/html;charset=utf-8", "" },
        { "/plugin.wclap/ui/../ui/index.html", &index, "text/html;charset=utf-8", "" },
        { "/plugin.wclap/ui/inside.js", &app, "text/javascript;charset=utf-8", "" }, // a link that stays inside
        { "/var/notes.txt", &notes, "text/plain;charset=utf-8", "" },
        { "/plugin.wclap/../secret.txt", nullptr, "", "" },
        { "/plugin.wclap/ui/outside.txt", nullptr, "text/plain;charset=utf-8",
          openNotice + (bundle / "ui" / "outside.txt").string() + "\n" },
        { "/var/outside.txt", nullptr, "text/plain;charset=utf-8", openNotice + (var / "outside.txt").string() + "\n" },
        { "/var/escape/secret.txt", nullptr, "text/plain;charset=utf-8",
          openNotice + (var / "escape" / "secret.txt").string() + "\n" },
        { "/plugin.wclap/ui/missing.js?v=1", nullptr, "text/javascript;charset=utf-8",
          openNotice + (bundle / "ui" / "missing.js").string() + "\n" },
        { "/presets/x.txt", nullptr, "", "" }, // not opened with a presets folder
        { "/etc/passwd", nullptr, "", "" },
        { "ui/app.js", nullptr, "", "" },
    };
    for (const auto& c : cases)
    {
        LimitedOstream stream;
        // Zeroed for each case, so a refusal that writes no media type reads as "".
        char mime[256] = {};
        ::testing::internal::CaptureStderr();
        const bool served = get (c.path, stream, mime);
        EXPECT_EQ (::testing::internal::GetCapturedStderr(), c.printed) << c.path;
        EXPECT_EQ (served, c.served != nullptr) << c.path;
        EXPECT_EQ (std::string (mime), c.mime) << c.path;
        EXPECT_EQ (stream.bytes, c.served != nullptr ? *c.served : std::vector<uint8_t>()) << c.path;
    }
    EXPECT_TRUE (logged ("resource").empty()); // the guest was never asked
}

TEST_P (FileServedResources, cuts_the_media_type_to_the_callers_buffer)
{
    LimitedOstream stream;
    char mime[8];
    std::memset (mime, 'x', sizeof (mime));
    // Five bytes hold "text" and the terminator. The file is still served: a cut media type is no
    // failure.
    EXPECT_TRUE (get ("/plugin.wclap/ui/index.html", stream, mime, 5));
    EXPECT_EQ (std::string (mime, 5), std::string ("text\0", 5));
    std::memset (mime, 'x', sizeof (mime));
    // With a capacity of 0 not even the terminator is written, so all eight bytes keep their 'x'.
    EXPECT_TRUE (get ("/plugin.wclap/ui/index.html", stream, mime, 0));
    EXPECT_EQ (std::string (mime, sizeof (mime)), std::string (sizeof (mime), 'x'));
}

TEST_P (FileServedResources, serves_a_file_of_exactly_100_MiB_and_refuses_one_byte_more)
{
    // 100 * 1024 * 1024.
    constexpr uint64_t limit = 104857600;
    for (const auto& [name, size] : { std::pair { "exact.bin", limit }, std::pair { "over.bin", limit + 1 } })
    {
        // The stream only creates the file; truncate then extends it to its size without any data
        // being written.
        std::ofstream (bundle / "ui" / name).close();
        ASSERT_EQ (::truncate ((bundle / "ui" / name).c_str(), off_t (size)), 0); // sparse
    }
    LimitedOstream exact;
    // Counting is enough here and spares a copy of 100 MiB in memory.
    exact.keepBytes = false;
    char mime[256] = {};
    EXPECT_TRUE (get ("/plugin.wclap/ui/exact.bin", exact, mime));
    EXPECT_EQ (exact.total, limit);

    LimitedOstream over;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE (get ("/plugin.wclap/ui/over.bin", over, mime));
    EXPECT_EQ (::testing::internal::GetCapturedStderr(),
               "WCLAP: refused to serve webview UI resource of > 100MB: 104857601\n");
    // The size is checked before the first write, so a refused file leaves no partial data in the
    // stream.
    EXPECT_TRUE (over.writes.empty());
}

TEST_P (FileServedResources, hands_a_file_over_in_as_many_writes_as_the_stream_takes)
{
    const auto content = pattern (2500);
    writeFile (bundle / "ui" / "data.bin", std::string (content.begin(), content.end()));
    writeFile (bundle / "ui" / "empty.txt", "");
    char mime[256] = {};

    LimitedOstream thousand;
    thousand.limit = 1000;
    EXPECT_TRUE (get ("/plugin.wclap/ui/data.bin", thousand, mime));
    // 2500 bytes at 1000 a write: the bridge goes on from what the stream took, and the last write
    // carries the remaining 500.
    EXPECT_EQ (thousand.writes, (std::vector<uint64_t> { 1000, 1000, 500 }));
    EXPECT_EQ (thousand.bytes, content);

    LimitedOstream empty;
    EXPECT_TRUE (get ("/plugin.wclap/ui/empty.txt", empty, mime));
    // An empty file counts as served although the stream's write is never called.
    EXPECT_TRUE (empty.writes.empty());

    // A write that takes nothing is a failure just as a negative answer is. The single notice
    // expected below shows that the bridge stops at the first one and does not try again.
    for (const int64_t answer : { int64_t (0), int64_t (-1) })
    {
        LimitedOstream refusing;
        refusing.answerInstead = true;
        refusing.answer = answer;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE (get ("/plugin.wclap/ui/data.bin", refusing, mime));
        EXPECT_EQ (::testing::internal::GetCapturedStderr(),
                   "WCLAP: failed to write to stream: " + std::to_string (answer) + "\n");
    }
}

WCLAP_WEBVIEW_WIDTHS (FileServedResources);

//==================================================================================================
using GuestServedResources = WebviewPluginFixture;

TEST_P (GuestServedResources, asks_the_guest_until_a_file_uri_is_named_and_again_once_another_is)
{
    auto get = [&] (const char* path, LimitedOstream& stream) {
        char mime[256] = {};
        return webview (plugin)->get_resource (plugin, path, mime, sizeof (mime), &stream.stream);
    };
    LimitedOstream before;
    EXPECT_TRUE (get ("/ui/index.html", before)); // no get_uri yet: the guest serves
    EXPECT_EQ (before.bytes, fileBytes (bundle / "ui" / "index.html"));
    // The guest's line holds the path and the capacity it was offered, here the 256 of the
    // lambda's `mime`.
    EXPECT_EQ (logged ("resource"), (std::vector<std::string> { "resource /ui/index.html 256" }));

    char uri[2048] = {};
    webview (plugin)->get_uri (plugin, uri, sizeof (uri)); // file:///plugin.wclap/ui/index.html
    LimitedOstream during;
    // The bridge now takes the path as a guest file path, and "/ui" is none of the opened folders;
    // the same page is found below "/plugin.wclap".
    EXPECT_FALSE (get ("/ui/index.html", during)); // no such guest folder
    EXPECT_TRUE (get ("/plugin.wclap/ui/index.html", during));
    // Still the one line from before get_uri: neither request above reached the guest.
    EXPECT_EQ (logged ("resource").size(), 1u);

    // 15 is the count the guest will answer: 14 characters and the terminator. The command only
    // sets that answer; the bridge learns of the new URI through the get_uri call that follows.
    ASSERT_TRUE (receive (plugin, "cmd:uri 15 /ui/index.html"));
    webview (plugin)->get_uri (plugin, uri, sizeof (uri));
    LimitedOstream after;
    EXPECT_TRUE (get ("/ui/app.js", after));
    EXPECT_EQ (after.bytes, fileBytes (bundle / "ui" / "app.js"));
    EXPECT_EQ (logged ("resource").size(), 2u);
}

TEST_P (GuestServedResources, streams_the_guests_bytes_in_pieces_of_at_most_1024)
{
    // Replaces the fixture's `plugin`; the first one stays in `plugins` and is destroyed in
    // TearDown with this one.
    ASSERT_TRUE (plugin = create ("test.webview.served"));
    LimitedOstream stream;
    char mime[256] = {};
    EXPECT_TRUE (webview (plugin)->get_resource (plugin, "/blob/2500", mime, sizeof (mime), &stream.stream));
    // The stream has no limit of its own, so the split comes from the guest's side: 1024 + 1024 +
    // 452 = 2500.
    EXPECT_EQ (stream.writes, (std::vector<uint64_t> { 1024, 1024, 452 }));
    EXPECT_EQ (stream.bytes, pattern (2500));
    EXPECT_STREQ (mime, "application/octet-stream");

    EXPECT_FALSE (webview (plugin)->get_resource (plugin, "/nothing", mime, sizeof (mime), &stream.stream));
}

TEST_P (GuestServedResources, terminates_a_media_type_that_fills_the_buffer)
{
    LimitedOstream stream;
    // One byte more than the capacity of 16 passed below, to show a write past the end.
    char mime[17];
    std::memset (mime, 'x', sizeof (mime));
    EXPECT_TRUE (webview (plugin)->get_resource (plugin, "/mime/full", mime, 16, &stream.stream));
    // Fifteen letters, the terminator in the sixteenth byte, and the 'x' behind it untouched.
    EXPECT_EQ (std::string (mime, 17), std::string (15, 'm') + std::string ("\0x", 2));
}

WCLAP_WEBVIEW_WIDTHS (GuestServedResources);
} // namespace
} // namespace quorvane::test
