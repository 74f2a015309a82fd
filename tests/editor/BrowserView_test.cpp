/*
 * Checks the web view that shows the rack's page: where it may navigate, what it serves, which
 * page it picks and caches, and how events pass between the page and native code. Some tests call
 * the view's functions directly and need no display; the others show the view in a window and run
 * the message loop until the page reports back. The fixture sets up a temporary home, a local
 * server and the environment variables before a view exists, because a view fetches its page at
 * once. ShownView collects the page's events in one list, and its waits poll that list, so an
 * event can be checked only after the loop has run.
 */
#include "editor/BrowserView.h"

#include "catalog/PluginCatalog.h"
#include "EditorTestSupport.h"
#include "JuceTestSupport.h"
#include "Paths.h"
#include "TestServer.h"

#include <gtest/gtest.h>

using namespace quorvane::test;
using Navigation = BrowserView::Navigation;
using Stage = BrowserView::NavigationStage;

namespace
{
constexpr int pageWaitMs = 60000; // a web view's first page on a loaded machine

juce::String textOf (const WebResource& resource)
{
    // The length is passed along because the bytes needn't end in a zero.
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (resource.data.data()), (int) resource.data.size());
}

// Every view fetches the page at once: these tests give it a local content server.
struct BrowserFixture : ::testing::Test
{
    // Members are built in this order and end in reverse: the server has to run before its origin
    // can go into the environment, and the variables are restored before the server and the home
    // go away.
    ScopedTemporaryHome home;
    TestServer server;
    ScopedEnvironment origin { "QUORVANE_CONTENT_ORIGIN", server.origin() };
    // The empty value unsets the variable, so an override in the developer's own shell can't
    // replace the page under test.
    ScopedEnvironment noOverride { "QUORVANE_BROWSER_UI", {} };
};

// A page that answers the native side: "ping" with "pong", "echo" with the message it got, "go" by
// navigating the top frame, "frame" by adding an iframe; it says "ready" with its name when it loads.
std::string echoPage (const std::string& name)
{
    // The first listener is added and removed again before the real one: if the removal failed,
    // each native message would also bring a "removed listener ran" event, which a test counts.
    // "ready" is sent last, when the real listener is in place. `name` is pasted between single
    // quotes in the script, so it must hold no quote or backslash.
    return "<!doctype html>\n<html><body><script>\n"
           "const backend = window.__JUCE__.backend;\n"
           "const send = (m) => backend.emitEvent('shell', m);\n"
           "const dropped = backend.addEventListener('shell', () => send({ type: 'removed listener ran' }));\n"
           "backend.removeEventListener(dropped);\n"
           "backend.addEventListener('shell', (m) => {\n"
           "  if (m.type === 'ping') send({ type: 'pong', n: m.n });\n"
           "  if (m.type === 'echo') send({ type: 'echo', got: JSON.stringify(m) });\n"
           "  if (m.type === 'go') location.href = m.url;\n"
           "  if (m.type === 'frame') { const f = document.createElement('iframe'); f.src = m.url; document.body.append(f); }\n"
           "  if (m.type === 'blank') { const a = document.createElement('a'); a.href = m.url; a.target = '_blank'; document.body.append(a); a.click(); }\n"
           "});\n"
           "send({ type: 'ready', page: '" + name + "' });\n"
           "</script></body></html>\n";
}

// Shows a browser view in a window and records what its page says.
struct ShownView
{
    BrowserView view;
    juce::Array<juce::var> messages;
    // Declared after the view so that it ends first: its destructor takes the view out of the
    // window while the view still exists.
    DesktopWindow window { view, 900, 600 };

    ShownView()
    {
        // The lambda holds `this`, so a ShownView has to stay where it was built; a copy would
        // leave the view calling the old object.
        view.onMessage = [this] (const juce::var& m) { messages.add (m); };
    }

    // With an empty `page` the sender doesn't matter: count ("ready") counts the loads of whatever
    // pages were shown, count ("ready", "echo") just those of the page named echo.
    int count (const juce::String& type, const juce::String& page = {}) const
    {
        int n = 0;
        for (const auto& m : messages)
            if (m["type"].toString() == type && (page.isEmpty() || m["page"].toString() == page))
                ++n;
        return n;
    }

    // Counts from the start of the view, not from the call. To wait for a reload, pass the number
    // already seen plus one, such as 2 for the second "ready".
    bool waitFor (const juce::String& type, const juce::String& page = {}, int atLeast = 1)
    {
        return runMessageLoopUntil ([&] { return count (type, page) >= atLeast; }, pageWaitMs);
    }

    // Whether the page still answers: a round trip through both directions.
    bool answers()
    {
        // One serial for all views of the process, so a late pong to an earlier call can't pass
        // for the answer to this one.
        static int serial = 0;
        const int n = ++serial;
        auto* ping = new juce::DynamicObject();
        ping->setProperty ("type", "ping");
        ping->setProperty ("n", n);
        // The var takes a counted reference to the object and so frees it when the last copy goes.
        const juce::var message (ping);
        // Looks for the pong first, and if there is none sends the ping again and runs the loop
        // for 100 ms. The repetition matters while a page is being replaced, when a single ping
        // might find no listener; surplus pongs carry the same number and do no harm.
        return runMessageLoopUntil ([&]
        {
            for (const auto& m : messages)
                if (m["type"].toString() == "pong" && (int) m["n"] == n)
                    return true;
            view.send (message);
            runMessageLoopFor (100);
            return false;
        }, 20000);
    }

    // Drives the "go", "blank" and "frame" branches of echoPage, which need nothing but a URL. The
    // page acts on it later, so callers run the loop before they check.
    void send (const juce::String& type, const juce::String& url)
    {
        auto* m = new juce::DynamicObject();
        m->setProperty ("type", type);
        m->setProperty ("url", url);
        view.send (juce::var (m));
    }
};

juce::File writeFile (const juce::File& file, const void* data, size_t size)
{
    // The parent folders come first, because a file can't be written into a folder that isn't
    // there.
    file.getParentDirectory().createDirectory();
    file.replaceWithData (data, size);
    return file;
}
} // namespace

// The same address is judged by its stage: an https page may load in a sub-frame, but as the top
// frame's document or in a new window it goes to the user's browser. The rack's own root is the
// reverse case, since it loads in the view and is refused as a new window.
TEST (BrowserNavigation, FollowsTheRulesForEachStage)
{
    const auto root = BrowserView::resourceProviderRoot();
    // The upper-case rows are there because a scheme means the same in any case: FILE: is refused
    // like file:, and HTTP: loads like http:. Addresses with blob: or data: pass at the load stage
    // but are refused as the top frame's document, where in this table just the root and
    // about:blank may stay.
    const struct
    {
        Stage stage;
        juce::String url;
        Navigation expected;
    } cases[] = {
        { Stage::load, root, Navigation::load },
        { Stage::load, root + "fx/3/index.html", Navigation::load },
        { Stage::load, "about:blank", Navigation::load },
        { Stage::load, "about:srcdoc", Navigation::load },
        { Stage::load, "https://example.com/page", Navigation::load }, // a sub-frame may: the top frame is judged on arrival
        { Stage::load, "HTTP://example.com/", Navigation::load },
        { Stage::load, "blob:quorvane://rack/1234", Navigation::load },
        { Stage::load, "data:text/html,hi", Navigation::load },
        { Stage::load, "file:///etc/passwd", Navigation::refuse },
        { Stage::load, "FILE:///etc/passwd", Navigation::refuse },
        { Stage::load, "mailto:someone@example.com", Navigation::refuse },
        { Stage::load, "webview-gui:///index.html", Navigation::refuse },
        { Stage::load, "ftp://example.com/", Navigation::refuse },
        { Stage::load, "about:config", Navigation::refuse },
        { Stage::topFrameDocument, root, Navigation::load },
        { Stage::topFrameDocument, "about:blank", Navigation::load },
        { Stage::topFrameDocument, "https://example.com/", Navigation::openExternally },
        { Stage::topFrameDocument, "HTTPS://EXAMPLE.COM/", Navigation::openExternally },
        { Stage::topFrameDocument, "http://127.0.0.1:1/x", Navigation::openExternally },
        { Stage::topFrameDocument, "data:text/html,<script>1</script>", Navigation::refuse },
        { Stage::topFrameDocument, "blob:quorvane://rack/1234", Navigation::refuse },
        { Stage::topFrameDocument, "quorvane://other/", Navigation::refuse },
        { Stage::newWindow, "https://example.com/", Navigation::openExternally },
        { Stage::newWindow, "mailto:someone@example.com", Navigation::openExternally },
        { Stage::newWindow, root, Navigation::refuse },
        { Stage::newWindow, "file:///etc/passwd", Navigation::refuse },
        { Stage::newWindow, "javascript:alert(1)", Navigation::refuse },
    };
    for (const auto& c : cases)
        EXPECT_EQ (BrowserView::judgeNavigation (c.stage, c.url), c.expected) << (int) c.stage << " " << c.url;
}

TEST (BrowserPageText, LineEndsAndImageTypes)
{
    // An existing CR LF has to stay as it is. A plain replacement of each LF would turn the middle
    // "\r\n" into "\r\r\n".
    EXPECT_EQ (rack::browser::withCrLf ("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
    EXPECT_EQ (rack::browser::withCrLf ("\n\n"), "\r\n\r\n");
    EXPECT_EQ (rack::browser::withCrLf ("no line end"), "no line end");

    // The explicit lengths keep the zero bytes of the RIFF heads, at which a string made from the
    // literal alone would end. JPEG is the answer for whatever shows neither a WebP nor a PNG
    // head; the 11-byte row stops one byte before the end of "WEBP" and so has to fall back as
    // well.
    const struct
    {
        std::string bytes;
        const char* type;
    } images[] = {
        { std::string ("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp" },
        { std::string ("RIFF\0\0\0\0WAVE\x89PNG", 16), "image/jpeg" }, // not WebP; no PNG head at 0
        { std::string ("\x89PNG\r\n\x1a\n", 8), "image/png" },
        { std::string ("\xff\xd8\xff\xe0", 4), "image/jpeg" },
        { std::string ("\x89PN", 3), "image/jpeg" }, // too short for any test
        { std::string ("RIFF\0\0\0\0WEB", 11), "image/jpeg" },
    };
    for (const auto& i : images)
        EXPECT_EQ (rack::browser::imageMediaType (i.bytes.data(), i.bytes.size()), i.type) << i.type;
}

// The paths are handed to serve() directly, so no page has to load and no display is needed.
TEST_F (BrowserFixture, ServesThePageFontsLogoAndCovers)
{
    BrowserView view;
    // Set by hand, so that the comparison below shows serve() handing out this very text for each
    // spelling of the index path, with or without a query.
    view.shownPage = "<html>the page</html>";

    for (const char* path : { "", "/", "/index.html", "/index.html?x=1&y=2", "/?t=3" })
    {
        const auto page = view.serve (path);
        ASSERT_TRUE (page.has_value()) << path;
        EXPECT_EQ (textOf (*page), "<html>the page</html>");
        EXPECT_EQ (page->mimeType, "text/html; charset=utf-8");
    }
    // The sizes are lower bounds, so a font or the logo can be replaced without touching the test,
    // while an empty or badly cut file still fails.
    const struct
    {
        const char* path;
        const char* type;
        size_t minimumSize;
    } builtIn[] = {
        { "/logo.svg", "image/svg+xml", 100 },
        { "/fonts/Montserrat-Regular.ttf", "font/ttf", 100000 },
        { "/fonts/Montserrat-Bold.ttf?v=1", "font/ttf", 100000 },
    };
    for (const auto& b : builtIn)
    {
        const auto file = view.serve (b.path);
        ASSERT_TRUE (file.has_value()) << b.path;
        EXPECT_EQ (file->mimeType, b.type);
        EXPECT_GE (file->data.size(), b.minimumSize) << b.path;
    }

    // Covers: the first entry with the key whose file reads serves it; else the built-in art.
    juce::PluginDescription missing, png, other;
    // A cover's key comes from the name: "Quorvane Abc" and "abc" both give abc, and "Quorvane
    // Gain Pan" gives gainpan.
    missing.name = "Quorvane Abc";
    missing.descriptiveName = "abc.first";
    png.name = "abc";
    png.descriptiveName = "abc.second";
    other.name = "Quorvane Gain Pan";
    other.descriptiveName = "demo.gainpan";
    const char pngBytes[] = "\x89PNG\r\n\x1a\nrest";
    // sizeof also counts the literal's closing zero, hence the minus one: 8 bytes of PNG head and
    // the 4 of "rest" make 12.
    writeFile (rack::paths::imagesFolder().getChildFile ("abc"), pngBytes, sizeof pngBytes - 1);
    ASSERT_EQ (PluginCatalog::getImageFile (missing), PluginCatalog::getImageFile (png)); // one key, one file
    view.images = { missing, png, other };

    const auto cover = view.serve ("/image/abc?v=3");
    ASSERT_TRUE (cover.has_value());
    // The file has no extension, so the type is told from its first bytes.
    EXPECT_EQ (cover->mimeType, "image/png");
    EXPECT_EQ (cover->data.size(), sizeof pngBytes - 1);

    const auto art = view.serve ("/image/gainpan");
    ASSERT_TRUE (art.has_value()) << "the built-in cover of a demo effect";
    EXPECT_EQ (art->mimeType, "image/jpeg");

    // An unknown key gives no value at all, not an empty resource.
    EXPECT_FALSE (view.serve ("/image/nothing").has_value());
    EXPECT_FALSE (view.serve ("/fx/1/index.html").has_value()) << "no handler set";

    juce::StringArray asked;
    // The resource it returns has no bytes, yet counts as an answer; only an empty optional means
    // there is nothing to serve.
    view.onResource = [&] (const juce::String& path) -> std::optional<WebResource>
    {
        asked.add (path);
        return WebResource { {}, "text/plain", {} };
    };
    EXPECT_TRUE (view.serve ("/fx/1/index.html?q=1").has_value());
    // The handler gets the path without its query, and comparing the whole list also shows that it
    // was asked just once.
    EXPECT_EQ (asked, juce::StringArray ("/fx/1/index.html"));
}

// pageToShow() decides anew at each call: the cache file and the override change here under one
// and the same view.
TEST_F (BrowserFixture, ChoosesOverrideThenCachedThenBuiltInPage)
{
    BrowserView view;
    // "__JUCE__" marks the built-in page, since none of the cached and override texts in this test
    // contain it.
    EXPECT_TRUE (view.pageToShow().contains ("__JUCE__")) << "the built-in page";

    cachedPage().getParentDirectory().createDirectory();
    cachedPage().replaceWithText ("");
    EXPECT_TRUE (view.pageToShow().contains ("__JUCE__")) << "an empty cache is no page";
    cachedPage().replaceWithText ("not a page");
    EXPECT_TRUE (view.pageToShow().contains ("__JUCE__"));
    // The upper-case tag shows that the look for "<html" ignores case; "not a page" above has no
    // such tag and is passed over.
    cachedPage().replaceWithText ("<HTML>cached</HTML>");
    EXPECT_EQ (view.pageToShow(), "<HTML>cached</HTML>");

    // The cached page is still there, so this shows the override going before it.
    view.overridePage = "<html>override</html>";
    EXPECT_EQ (view.pageToShow(), "<html>override</html>");
}

TEST_F (BrowserFixture, CachesPagesOnlyWhenChangedThroughThePartFile)
{
    // The answer is true when the file was written and false when it already held the given text.
    EXPECT_TRUE (rack::browser::cachePage ("<html>\nline\n</html>\n"));
    EXPECT_EQ (cachedPage().loadFileAsString(), "<html>\r\nline\r\n</html>\r\n");
    // No .part sibling may remain once the write is done.
    EXPECT_FALSE (cachedPage().getSiblingFile ("index.html.part").exists());
    // The server path in the tests below ends in the same ui/v3/index.html, so a new version
    // number has to go into both.
    EXPECT_TRUE (cachedPage().getFullPathName().endsWith ("Quorvane/Quorvane Browser/ui/v3/index.html"));
    // The cached copy ends its lines in CR LF, so a page with bare LFs is written again each time.
    EXPECT_TRUE (rack::browser::cachePage ("<html>\nline\n</html>\n"));
    EXPECT_FALSE (rack::browser::cachePage ("<html>\r\nline\r\n</html>\r\n"));
}

TEST_F (BrowserFixture, BuiltInPageLoadsThroughTheRacksSchemeAndSpeaks)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    // Neither the server nor the temporary home has a page, so what loads is the built-in one.
    ShownView shown;
    // Checked before the message loop runs, while no event of the page has been handled.
    EXPECT_TRUE (shown.view.starting.isVisible());
    ASSERT_TRUE (shown.waitFor ("ready"));
    EXPECT_FALSE (shown.view.starting.isVisible()) << "the first event hides the spinner";
    EXPECT_EQ (shown.count ("ready"), 1) << "the page says it is ready once";
    runMessageLoopFor (1500);
    saveScreenshot ("browser-built-in.png");
}

TEST_F (BrowserFixture, EventsKeepTheirFieldOrderBothWays)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    server.route ("/ui.html", TestResponse::ok (echoPage ("echo"), "text/html"));
    // Nested in the fixture's guard for the same variable: this one ends first and puts the unset
    // state back. It has to stand before the view, which fetches at once.
    ScopedEnvironment ui ("QUORVANE_BROWSER_UI", server.url ("/ui.html"));
    ShownView shown;
    ASSERT_TRUE (shown.waitFor ("ready", "echo"));
    // "ready" proves only the way from the page to native code. The round trip proves the other
    // way too, before the message below is sent once and without a retry.
    ASSERT_TRUE (shown.answers());

    juce::var message;
    // The sample holds what a careless conversion would change: keys out of alphabetical order,
    // also in a nested object, an escaped quote and backslash, a closing script tag, a letter
    // outside ASCII, and 1234567890123, which doesn't fit in 32 bits.
    const auto sent = juce::String::fromUTF8 (R"({"type":"echo","zeta":1,"alpha":"ü \" \\ </script>","list":[3,{"b":1,"a":2}],"big":1234567890123})");
    ASSERT_TRUE (juce::JSON::parse (sent, message).wasOk());
    shown.view.send (message);
    ASSERT_TRUE (shown.waitFor ("echo"));
    for (const auto& m : shown.messages)
    {
        if (m["type"].toString() == "echo")
        {
            // JSON.stringify puts no blanks between fields, so `sent` is written without them and
            // the two texts can be compared as they are.
            EXPECT_EQ (m["got"].toString(), sent) << "the page saw the fields in the order they were sent";
        }
    }
    // The pings and the echo would each have woken the removed listener.
    EXPECT_EQ (shown.count ("removed listener ran"), 0);
}

TEST_F (BrowserFixture, FetchedNewerPageIsCachedAndReloaded)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    const auto page = echoPage ("fetched");
    server.route ("/browser-wasm/ui/v3/index.html", TestResponse::ok (page, "text/html"));
    ShownView shown;
    // The built-in page may say "ready" first, so the wait names the page it wants.
    ASSERT_TRUE (shown.waitFor ("ready", "fetched"));
    EXPECT_EQ (cachedPage().loadFileAsString(), rack::browser::withCrLf (page));
    const auto requests = server.requests();
    // Just one request: showing the page after caching it doesn't fetch it again.
    ASSERT_EQ (requests.size(), 1u);
    // The value of t changes with the time, so only the start is compared; rfind with position 0
    // can match nowhere else.
    EXPECT_EQ (requests[0].target.rfind ("/browser-wasm/ui/v3/index.html?t=", 0), 0u) << requests[0].target;

    // The next view starts with the cached copy at once.
    ShownView again;
    ASSERT_TRUE (again.waitFor ("ready", "fetched"));
    // The very first event comes from the cached page, so the built-in one didn't run before it.
    EXPECT_EQ (again.messages.getFirst()["page"].toString(), "fetched");
}

TEST_F (BrowserFixture, OverridePageWinsButIsNeverCached)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    // The regular page is routed as well, so its count of 0 below is the view's choice and not the
    // lack of a page.
    server.route ("/browser-wasm/ui/v3/index.html", TestResponse::ok (echoPage ("server"), "text/html"));
    server.route ("/dev/ui.html", TestResponse::ok (echoPage ("override"), "text/html"));
    ScopedEnvironment ui ("QUORVANE_BROWSER_UI", server.url ("/dev/ui.html?build=7"));
    ShownView shown;
    EXPECT_TRUE (shown.view.shownPage.contains ("__JUCE__")) << "the built-in page shows first";
    ASSERT_TRUE (shown.waitFor ("ready", "override"));
    // An override kept in the cache would go on showing after the variable is gone.
    EXPECT_FALSE (cachedPage().exists());
    EXPECT_EQ (server.countRequests ("/browser-wasm/ui/v3/index.html"), 0);
    const auto requests = server.requests();
    ASSERT_EQ (requests.size(), 1u);
    // The time goes after the override's own query (the HTTP layer escapes the second "?").
    const auto target = juce::URL::removeEscapeChars (requests[0].target);
    EXPECT_TRUE (target.startsWith ("/dev/ui.html?build=7?t=")) << target;
}

TEST_F (BrowserFixture, RefreshReloadsEvenWhenTheFetchFailsAndBadTextIsIgnored)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    // The answer has status 200 and type text/html, so just its text can tell that it is no page.
    server.route ("/browser-wasm/ui/v3/index.html", TestResponse::ok ("a proxy's error page", "text/html"));
    ShownView shown;
    ASSERT_TRUE (shown.waitFor ("ready"));
    // Nothing on the page changes that could be waited for, so the request itself is; the half
    // second after it gives the view time to act on the answer.
    runMessageLoopUntil ([&] { return server.countRequests ("/browser-wasm/ui/v3/index.html") == 1; }, 20000);
    runMessageLoopFor (500);
    EXPECT_FALSE (cachedPage().exists()) << "a text without <html is never cached";
    EXPECT_EQ (shown.count ("ready"), 1) << "nor shown";

    server.route ("/browser-wasm/ui/v3/index.html", TestResponse::withStatus (404));
    // With true the page is loaded again whatever the fetch brings, so a second "ready" comes in
    // spite of the 404.
    shown.view.fetchPage (true);
    EXPECT_TRUE (shown.waitFor ("ready", {}, 2));
    EXPECT_FALSE (cachedPage().exists());
}

TEST_F (BrowserFixture, TopFrameStaysOnTheRacksPage)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    FakeOpener opener;
    server.route ("/ui.html", TestResponse::ok (echoPage ("own"), "text/html"));
    server.route ("/elsewhere", TestResponse::ok (echoPage ("elsewhere"), "text/html"));
    server.route ("/framed", TestResponse::ok ("<html><body>an effect's web page</body></html>", "text/html"));
    ScopedEnvironment ui ("QUORVANE_BROWSER_UI", server.url ("/ui.html"));
    ShownView shown;
    ASSERT_TRUE (shown.waitFor ("ready", "own"));

    // None of these documents would have echoPage's listener, so a page that still answers shows
    // that the top frame didn't move.
    for (const char* url : { "file:///etc/hostname", "FILE:///etc/hostname", "data:text/html,<html>x</html>",
                             "webview-gui:///index.html" })
    {
        shown.send ("go", url);
        // Gives the navigation time to be tried; without the pause the page could answer while the
        // move was still pending.
        runMessageLoopFor (300);
        EXPECT_TRUE (shown.answers()) << url;
    }

    // A web address in the top frame goes to the user's browser, with the URL as one argument.
    const auto elsewhere = juce::String (server.url ("/elsewhere?a=1;b=$(touch x)"));
    // The address holds a semicolon, a blank and "$(...)", which a shell would act on, so the
    // recorded line shows whether it arrived whole.
    shown.send ("go", elsewhere);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return opener.calls().size() >= 1; }, 20000));
    EXPECT_EQ (opener.calls().joinIntoString ("|"), elsewhere.replace (" ", "%20")) << "one argument, as WebKit wrote it";
    EXPECT_TRUE (shown.answers());
    // The path has a route, so had it loaded in this view, its page would have said "ready" under
    // that name.
    EXPECT_EQ (shown.count ("ready", "elsewhere"), 0);

    // A new window is never opened here: a web address goes to the user's browser, anything else nowhere.
    shown.send ("blank", "file:///etc/hostname");
    // Sent after the file address, so while the test waits for this one, an opening of the file
    // has time to show up in the list as well.
    shown.send ("blank", "https://example.com/new");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return opener.calls().size() >= 2; }, 20000));
    EXPECT_EQ (opener.calls()[1], "https://example.com/new");
    EXPECT_TRUE (shown.answers());

    // A sub-frame may show a web page; nothing is opened for it.
    shown.send ("frame", server.url ("/framed"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return server.countRequests ("/framed") == 1; }, 20000));
    runMessageLoopFor (500);
    EXPECT_TRUE (shown.answers());
    // Still the two calls from above: the top frame's address and the new window's.
    EXPECT_EQ (opener.calls().size(), 2);
}
