/*
 * Checks the media type guessed from a path by means of a table: each row pairs a path with the
 * exact string expected, and one parameterised test body runs once per row. The first list covers
 * how the key is cut out of the path, the second samples the types themselves. A null path has its
 * own test.
 */
#include "webview_gui/MediaType.h"

#include <gtest/gtest.h>

namespace {

using webview_gui::helpers::guessMediaType;

struct MediaTypeCase {
    const char* path;
    // Compared as a whole, so a missing or extra charset fails the row.
    const char* expected;
};

class MediaTypeTest : public testing::TestWithParam<MediaTypeCase> {};

TEST_P(MediaTypeTest, AnswersTheMediaTypeOfThePath) {
    // The generated test names carry only a row index, such as
    // Rules/MediaTypeTest.AnswersTheMediaTypeOfThePath/3 for "/ui/", so the path is printed as
    // well.
    EXPECT_EQ(guessMediaType(GetParam().path), GetParam().expected) << GetParam().path;
}

// Two fallbacks are kept apart here. With nothing to look up, as in "/ui/", "" or "file.", the
// answer is HTML; with a key that is not in the table the answer is application/octet-stream.
// "/page#x.js" is first cut to "/page", then "page" is looked up as a whole name and not found.
INSTANTIATE_TEST_SUITE_P(
    Rules, MediaTypeTest,
    testing::Values(MediaTypeCase{"/ui/app.js", "text/javascript;charset=utf-8"},
                    MediaTypeCase{"/ui/App.JS?v=3#top", "text/javascript;charset=utf-8"},    // case, query, fragment
                    MediaTypeCase{"/ui/data.json", "application/json"},                      // no charset
                    MediaTypeCase{"/ui/", "text/html;charset=utf-8"},                        // no extension
                    MediaTypeCase{"", "text/html;charset=utf-8"},
                    MediaTypeCase{"/ui/file.", "text/html;charset=utf-8"},
                    MediaTypeCase{"/page#x.js", "application/octet-stream"},                 // the fragment is cut first
                    MediaTypeCase{"/archive.tar.gz", "application/gzip"},                    // only the last extension
                    MediaTypeCase{"/README", "application/octet-stream"},                    // whole name, not a key
                    MediaTypeCase{"/t", "text/troff;charset=utf-8"},                         // whole name, a key
                    MediaTypeCase{"/dir.d/file", "application/octet-stream"},                // after the last "/"
                    MediaTypeCase{"/x.unknownext", "application/octet-stream"}));

// One extension of every group of the table.
INSTANTIATE_TEST_SUITE_P(
    Groups, MediaTypeTest,
    testing::Values(MediaTypeCase{"/m.wasm", "application/wasm"}, MediaTypeCase{"/a.mp3", "audio/mpeg"},
                    MediaTypeCase{"/fonts/a.woff2", "font/woff2"}, MediaTypeCase{"/img/a.svg", "image/svg+xml"},
                    MediaTypeCase{"/mail.eml", "message/rfc822"}, MediaTypeCase{"/m.glb", "model/gltf-binary"},
                    MediaTypeCase{"/s.css", "text/css;charset=utf-8"}, MediaTypeCase{"/v.webm", "video/webm"},
                    MediaTypeCase{"/first.3g2", "video/3gpp2"},                                // first of the list
                    MediaTypeCase{"/last.zip", "application/zip"},                             // last of the list
                    MediaTypeCase{"/x.u8dsn", "message/global-delivery-status"}));

// Same answer as the "" row of the table, reached without reading through the pointer.
TEST(MediaType, NullPathCountsAsEmpty) { EXPECT_EQ(guessMediaType(nullptr), "text/html;charset=utf-8"); }

} // namespace
