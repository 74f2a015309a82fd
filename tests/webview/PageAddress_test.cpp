/*
 * Checks the string rules for page addresses: what has a scheme, which URL a page loads from,
 * which part of a URL is the request path, when two URLs count as the same document and which
 * local path a file URI names. No window is opened. Where an input has no answer the result is
 * nullopt, which is kept apart from an empty string.
 */
#include "webview_gui/PageAddress.h"

#include <gtest/gtest.h>

namespace {

using namespace webview_gui::helpers;

TEST(PageAddress, TellsUrisWithASchemeFromPaths) {
    EXPECT_TRUE(hasScheme("about:blank"));
    EXPECT_TRUE(hasScheme("3d:x")); // a scheme may begin with a digit here
    EXPECT_TRUE(hasScheme("a+b-c.d:x"));
    EXPECT_FALSE(hasScheme("index.html"));
    // The slash comes before the colon and cannot be part of a scheme, so a path may contain a
    // colon further on.
    EXPECT_FALSE(hasScheme("/a:b"));
    EXPECT_FALSE(hasScheme(":x"));
    EXPECT_FALSE(hasScheme(""));
    EXPECT_TRUE(hasSchemeNamed("FILE:///x", "file"));
    // The name has to match right up to the colon; a common beginning is not enough.
    EXPECT_FALSE(hasSchemeNamed("files:///x", "file"));
}

TEST(PageAddress, LoadsPathsThroughItsOwnSchemeAndUrlsUnchanged) {
    EXPECT_EQ(pageUrlOf("index.html"), "webview-gui:///index.html");
    EXPECT_EQ(pageUrlOf("/ui/index.html?x#y"), "webview-gui:///ui/index.html?x#y");
    EXPECT_EQ(pageUrlOf("//host/x"), "webview-gui:////host/x"); // stays a path of the own scheme
    EXPECT_EQ(pageUrlOf("https://example.com/ui"), "https://example.com/ui");
    EXPECT_EQ(pageUrlOf("data:text/html,hi"), "data:text/html,hi");
    EXPECT_EQ(pageUrlOf("javascript:alert(1)"), std::nullopt); // names no document
    EXPECT_EQ(pageUrlOf("JavaScript:alert(1)"), std::nullopt);
}

TEST(PageAddress, RequestPathsAreWhatFollowsTheOwnSchemesSlashes) {
    EXPECT_EQ(requestPathOf("webview-gui:///ui/app.js?v=2"), "/ui/app.js?v=2");
    EXPECT_EQ(requestPathOf("Webview-GUI:///index.html"), "/index.html");
    EXPECT_EQ(requestPathOf("webview-gui://host/x"), "host/x");
    EXPECT_EQ(requestPathOf("webview-gui:/x"), std::nullopt);
    EXPECT_EQ(requestPathOf("https:///x"), std::nullopt);
    EXPECT_EQ(requestPathOf("webview-gui:"), std::nullopt);
}

TEST(PageAddress, KnowsTheDocumentTheWindowLoaded) {
    struct Case {
        const char* page;
        const char* current;
        bool same;
    };
    const Case cases[] = {
        {"webview-gui:///index.html", "webview-gui:///other.html", true},       // the plug-in's own pages
        {"webview-gui:///index.html", "http://127.0.0.1:8000/away.html", false},
        {"https://example.com/ui/", "https://EXAMPLE.com/ui/next", true},
        {"https://example.com/ui/", "https://example.com.evil/ui/", false},
        {"https://example.com/ui/", "http://example.com/ui/", false},
        {"https://example.com:8443/", "https://example.com/", false},
        {"data:text/html,hi", "data:text/html,hi", true},                        // opaque: that very URL
        {"data:text/html,hi", "data:text/html,other", false},
        {"about:blank", "webview-gui:///index.html", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSameDocument(c.page, c.current), c.same) << c.page << " / " << c.current;
}

TEST(PageAddress, FileUrisGiveTheirLocalPath) {
    EXPECT_EQ(localPathOfFileUri("file:///plugin.wclap/ui/index.html"), "/plugin.wclap/ui/index.html");
    EXPECT_EQ(localPathOfFileUri("file:/ui/x.html"), "/ui/x.html");
    EXPECT_EQ(localPathOfFileUri("file:ui/x.html"), "ui/x.html");
    EXPECT_EQ(localPathOfFileUri("FILE:////x"), "/x");
    EXPECT_EQ(localPathOfFileUri("file:"), "");     // nothing after the scheme: no length to underflow
    EXPECT_EQ(localPathOfFileUri("file:///"), "/");
    // Shorter than the scheme itself, so the comparison must not run past its end. "/file:x" has
    // the scheme, but not at the start.
    EXPECT_EQ(localPathOfFileUri("fil"), std::nullopt);
    EXPECT_EQ(localPathOfFileUri("/file:x"), std::nullopt);
}

} // namespace
