/*
 * Checks how a plug-in's URL becomes a module on disk: bundleFor derives a folder under the module
 * cache, fetch fills its module.wasm or reuses it, and isDownloaded reports whether it is there. A
 * download shows up as a ".part" file beside the target, so most tests also look for leftovers.
 * The fixture gives each test a temporary home and a local server, and nothing carries over from
 * one test to the next. Tests register a route before fetching, and some stop the server to prove
 * that the cache alone answers. The last test covers foldersFor, which maps an effect's display
 * name to its presets and data folders.
 */
#include "FormatFixture.h"

#include "Paths.h"

#include <unistd.h>

using namespace quorvane::test;

namespace
{
// Returns the error text, so an empty result means success; the bundle comes back through the
// reference and is an empty File when the fetch failed.
juce::String fetch (const juce::String& url, juce::File& bundle, const WclapFormat::CancelTest& cancel = {})
{
    juce::String error;
    bundle = WclapFormat::fetch (url, error, cancel);
    return error;
}

// Searches subfolders too, so it can be given a bundle or a folder above it.
bool hasPartFiles (const juce::File& folder)
{
    return ! folder.findChildFiles (juce::File::findFiles, true, "*.part").isEmpty();
}

// Fills in nothing but the name, which is all these tests vary when they ask foldersFor for
// folders.
juce::PluginDescription named (const juce::String& name)
{
    juce::PluginDescription d;
    d.name = name;
    return d;
}
} // namespace

using ModuleCache = FormatFixture;

TEST_F (ModuleCache, namesOneBundlePerUrl)
{
    const auto root = rack::paths::moduleCache();
    struct Case { const char* url; const char* stem; };
    // The stem is what follows the last slash, cut at its first dot, so "a.b.wasm" gives "a". If
    // nothing is left, as for "e/" or ".wasm", it falls back to "plugin".
    const Case cases[] = {
        { "https://x.test/e/", "plugin" },
        { "https://x.test/e/echo.wasm", "echo" },
        { "https://x.test/e/a.b.wasm", "a" },
        { "https://x.test/e/.wasm", "plugin" },
        { "https://x.test/e/echo.wasm?v=1.2", "echo" },
        { "noslash", "noslash" },
    };
    for (auto& c : cases)
    {
        const auto bundle = WclapFormat::bundleFor (c.url);
        EXPECT_EQ (bundle.getParentDirectory(), root) << c.url;
        // Cutting at the last dash removes the hash and the extension together, leaving the stem:
        // "echo-<hash>.wclap" becomes "echo".
        EXPECT_EQ (bundle.getFileName().upToLastOccurrenceOf ("-", false, false), c.stem) << c.url;
        EXPECT_TRUE (bundle.getFileName().endsWith (".wclap")) << c.url;
    }

    // The hash runs over code points (e-acute is 0xe9, not two bytes), wraps at 64 bits and prints
    // in lower-case hex without leading zeros.
    EXPECT_EQ (WclapFormat::bundleFor ("ab"), root.getChildFile ("ab-26a7.wclap"));
    EXPECT_EQ (WclapFormat::bundleFor (""), root.getChildFile ("plugin-0.wclap"));
    // fromUTF8 decodes the two bytes into one character, 0xe9; that single value is then the whole
    // hash.
    EXPECT_EQ (WclapFormat::bundleFor (juce::String::fromUTF8 ("\xc3\xa9")).getFileName(), juce::String::fromUTF8 ("\xc3\xa9-e9.wclap"));
    // Forty characters are far more than 64 bits can hold at a factor of 101 each, so this value
    // pins the wrap-around.
    EXPECT_EQ (WclapFormat::bundleFor (juce::String::repeatedString ("z", 40)).getFileName(),
               juce::String::repeatedString ("z", 40) + "-7b461dd1d5e048f0.wclap");

    // Same URL, same bundle; a query changes only the hash; nothing is made on disk.
    const juce::String a = "https://x.test/e/echo.wasm?v=1", b = "https://x.test/e/echo.wasm?v=2";
    EXPECT_EQ (WclapFormat::bundleFor (a), WclapFormat::bundleFor (a));
    EXPECT_NE (WclapFormat::bundleFor (a), WclapFormat::bundleFor (b));
    // Holds because naming a bundle is pure computation; it would fail if bundleFor began creating
    // folders.
    EXPECT_FALSE (root.exists());
}

TEST_F (ModuleCache, downloadsOnceThenServesFromTheCache)
{
    const auto module = guestBytes ("gain32.wasm");
    // guestBytes returns an empty string when the guest can't be read, so this stops the test
    // before it compares nothing with nothing.
    ASSERT_GT (module.size(), 8u);
    server.route ("/m/gain.wasm", TestResponse::ok (module));

    juce::File bundle;
    EXPECT_EQ (fetch (url ("/m/gain.wasm"), bundle), "");
    EXPECT_EQ (bundle, WclapFormat::bundleFor (url ("/m/gain.wasm")));
    juce::MemoryBlock stored;
    ASSERT_TRUE (bundle.getChildFile ("module.wasm").loadFileAsData (stored));
    EXPECT_EQ (std::string ((const char*) stored.getData(), stored.getSize()), module);
    EXPECT_FALSE (hasPartFiles (bundle));
    EXPECT_TRUE (WclapFormat::isDownloaded (url ("/m/gain.wasm")));

    // Cached: no network at all, also with the server gone.
    server.stop();
    // A marker value: a cache hit must leave the caller's error as it was, so callers can't rely
    // on fetch to clear an old message.
    juce::String error = "untouched";
    EXPECT_EQ (WclapFormat::fetch (url ("/m/gain.wasm"), error, {}), bundle);
    EXPECT_EQ (error, "untouched");
    EXPECT_EQ (server.countRequests ("/m/gain.wasm"), 1);
}

TEST_F (ModuleCache, theNextFetchRemovesDownloadsThatAnEndedProcessLeft)
{
    // A cached module beside two unfinished downloads: one of a process that has ended, one of this
    // process, still writing.
    const auto cached = url ("/m/cached.wasm"), other = url ("/m/other.wasm");
    const auto bundle = WclapFormat::bundleFor (cached);
    ASSERT_TRUE (bundle.createDirectory());
    ASSERT_TRUE (bundle.getChildFile ("module.wasm").replaceWithText ("cached"));
    const auto ended = juce::String (endedProcessId()), self = juce::String ((int) ::getpid());
    const auto dead = bundle.getChildFile ("module.wasm." + ended + "-1.part");
    const auto live = bundle.getChildFile ("module.wasm." + self + "-1.part");
    // Only the path is worked out here; the file is written later, so the first fetch has nothing
    // to do with it.
    const auto deadElsewhere = WclapFormat::bundleFor (other).getChildFile ("module.wasm." + ended + "-1.part");
    for (const auto& file : { dead, live })
        ASSERT_TRUE (file.replaceWithText ("part"));

    juce::File found;
    // No route is registered for this URL and "cached" is not a module, so success shows that a
    // stored file is used without a request or a new check of its contents.
    EXPECT_EQ (fetch (cached, found), "");
    EXPECT_EQ (found, bundle);
    EXPECT_FALSE (dead.exists());
    // The process id in the name decides: this one belongs to the running test process, so the
    // file could still be in use and must survive.
    EXPECT_TRUE (live.exists());
    EXPECT_EQ (bundle.getChildFile ("module.wasm").loadFileAsString(), "cached");

    // A download into a bundle also removes what an ended one left there.
    server.route ("/m/other.wasm", TestResponse::ok (guestBytes ("gain32.wasm")));
    // Neither bundleFor nor the fetch of the other URL made this folder, and the leftover can't be
    // written without it.
    ASSERT_TRUE (deadElsewhere.getParentDirectory().createDirectory());
    ASSERT_TRUE (deadElsewhere.replaceWithText ("part"));
    EXPECT_EQ (fetch (other, found), "");
    EXPECT_FALSE (hasPartFiles (found));
}

TEST_F (ModuleCache, failedDownloadsReportAndCacheNothing)
{
    const auto module = guestBytes ("gain32.wasm");
    auto shortBody = TestResponse::ok (module);
    // The body itself is a valid module, so only the missing 100 bytes can cause the failure.
    shortBody.declaredLength = (std::int64_t) module.size() + 100;
    auto tooLarge = TestResponse::ok (module);
    // One byte over the limit is merely announced; the body stays small, so the refusal has to
    // come from the declared length.
    tooLarge.declaredLength = WclapFormat::maxModuleBytes + 1;
    // The explicit length is needed because the text starts with a zero byte, where a plain C
    // string would end. These 8 bytes are the shortest body accepted here; the "/seven.wasm" row
    // has one fewer and is refused.
    auto unannounced = TestResponse::ok (std::string ("\0asm\x01\0\0\0", 8));
    unannounced.sendContentLength = false;

    struct Case { const char* path; TestResponse response; const char* error; };
    // An empty error marks a row that should succeed. The 500 row carries a real module, to show
    // that the status decides before the contents do.
    const Case cases[] = {
        { "/404.wasm", TestResponse::withStatus (404), "Couldn't download the plug-in (HTTP 404)" },
        { "/500.wasm", TestResponse::withStatus (500, module), "Couldn't download the plug-in (HTTP 500)" },
        { "/short.wasm", shortBody, "The download stopped before the end. Try again." },
        { "/huge.wasm", tooLarge, "The plug-in is too large to download" },
        { "/seven.wasm", TestResponse::ok (std::string ("\0asm\x01\0\0", 7)), "The download isn't a WebAssembly module" },
        { "/text.wasm", TestResponse::ok ("<html>not found</html>"), "The download isn't a WebAssembly module" },
        { "/empty.wasm", TestResponse::ok (""), "The download isn't a WebAssembly module" },
        { "/unannounced.wasm", unannounced, "" },
    };
    for (auto& c : cases)
    {
        server.route (c.path, c.response);
        juce::File bundle;
        const auto error = fetch (url (c.path), bundle);
        EXPECT_EQ (error, c.error) << c.path;
        // The two sides must agree: a non-empty expected error means no bundle, and an empty one
        // means a bundle was returned.
        EXPECT_EQ (bundle == juce::File(), *c.error != 0) << c.path;
        EXPECT_EQ (WclapFormat::isDownloaded (url (c.path)), *c.error == 0) << c.path;
        EXPECT_FALSE (hasPartFiles (WclapFormat::bundleFor (url (c.path)))) << c.path;
    }

    // Not downloadable at all: plain http off loopback, and a server that isn't there.
    juce::File bundle;
    EXPECT_EQ (fetch ("http://x.test/m/gain.wasm", bundle), "Couldn't download the plug-in (HTTP 0)");
    const auto gone = url ("/gone.wasm");
    server.stop();
    EXPECT_EQ (fetch (gone, bundle), "Couldn't download the plug-in (HTTP 0)");
}

TEST_F (ModuleCache, aPlainHttpModuleInTheCacheIsUsedAndAFolderInItsPlaceIsNot)
{
    const juce::String http = "http://x.test/m/gain.wasm";
    const auto bundle = WclapFormat::bundleFor (http);
    // Also creates the bundle folder around it, which stays when the inner folder is deleted below
    // and then holds the real file.
    bundle.getChildFile ("module.wasm").createDirectory();
    EXPECT_FALSE (WclapFormat::isDownloaded (http));

    bundle.getChildFile ("module.wasm").deleteRecursively();
    bundle.getChildFile ("module.wasm").replaceWithText ("cached");
    juce::File found;
    // Downloading this same URL fails with HTTP 0 in the test above, so success can only come from
    // the cached file.
    EXPECT_EQ (fetch (http, found), "");
    EXPECT_EQ (found, bundle);
}

TEST_F (ModuleCache, aCancelledDownloadWritesNothing)
{
    // The body is 300008 bytes, sent in five chunks of at most 65536 with pauses, so the transfer
    // is still under way when the last case stops it. It begins with a valid header, so its first
    // bytes are no reason to refuse it.
    auto slow = TestResponse::ok (std::string ("\0asm\x01\0\0\0", 8) + std::string (300000, 'x'));
    slow.chunkBytes = 65536;
    slow.chunkDelayMs = 20;
    server.route ("/slow.wasm", slow);

    // The test is asked before connecting, once connected, then after every block received.
    struct Case
    {
        const char* when;
        int stopAt;
    };
    const Case cases[] = { { "before connecting", 1 }, { "once connected", 2 }, { "after two blocks", 4 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.when);
        int asked = 0;
        juce::File bundle;
        // The counter makes the answer turn true at question stopAt and stay true. With 4,
        // questions 1 and 2 pass before any data, 3 follows the first block and 4 the second.
        EXPECT_EQ (fetch (url ("/slow.wasm"), bundle, [&] { return ++asked >= c.stopAt; }), "Stopped");
        EXPECT_EQ (bundle, juce::File());
        EXPECT_FALSE (WclapFormat::isDownloaded (url ("/slow.wasm")));
        EXPECT_FALSE (WclapFormat::bundleFor (url ("/slow.wasm")).getChildFile ("module.wasm").exists());
    }
    // The count runs over all three cases: the first never reaches the server, the other two make
    // one request each.
    EXPECT_EQ (server.countRequests ("/slow.wasm"), 2) << "no request when stopped before connecting";
}

TEST_F (ModuleCache, twoFetchesOfOneUrlAtOnceBothSucceed)
{
    // The delay holds back the response so that the two fetches overlap, instead of the second
    // finding a finished module.
    auto slow = TestResponse::ok (guestBytes ("gain32.wasm"));
    slow.delayMs = 100;
    server.route ("/m/gain.wasm", slow);

    juce::String errors[2];
    juce::File bundles[2];
    // Each thread writes only its own array slot, and the results are read after the join, so no
    // lock is needed.
    std::thread other ([&] { bundles[1] = WclapFormat::fetch (url ("/m/gain.wasm"), errors[1], {}); });
    bundles[0] = WclapFormat::fetch (url ("/m/gain.wasm"), errors[0], {});
    other.join();
    EXPECT_EQ (errors[0], "");
    EXPECT_EQ (errors[1], "");
    EXPECT_EQ (bundles[0], bundles[1]);
    // A full-size file shows that neither fetch left a truncated or doubled module behind.
    EXPECT_EQ (bundles[0].getChildFile ("module.wasm").getSize(), (juce::int64) guestBytes ("gain32.wasm").size());
    EXPECT_FALSE (hasPartFiles (bundles[0]));
}

TEST_F (ModuleCache, effectFoldersAreNamedByDisplayNameAndStayInsideTheirBases)
{
    const auto presets = rack::paths::effectPresetsBase(), data = rack::paths::effectDataBase();

    const auto echo = WclapFormat::foldersFor (named ("Quorvane Echo"));
    EXPECT_EQ (echo.presets, presets.getChildFile ("Echo"));
    EXPECT_EQ (echo.data, data.getChildFile ("Echo"));
    EXPECT_TRUE (echo.presets.isDirectory());
    EXPECT_TRUE (echo.data.isDirectory());
    // The "Quorvane " prefix is dropped whatever its case, and a name without it is used as it is,
    // so all three names share one folder.
    EXPECT_EQ (WclapFormat::foldersFor (named ("quorvane Echo")).data, echo.data);
    EXPECT_EQ (WclapFormat::foldersFor (named ("Echo")).data, echo.data);

    // Each of these names must be refused outright with both members empty; "Quorvane .." shows
    // that the check also covers what remains once the prefix is gone.
    for (auto* name : { "", "Quorvane ", "\"?*|", ".", "..", "Quorvane ..", ".hidden", "...", "../../escape" })
    {
        const auto folders = WclapFormat::foldersFor (named (juce::String::fromUTF8 (name)));
        EXPECT_EQ (folders.presets, juce::File()) << name;
        EXPECT_EQ (folders.data, juce::File()) << name;
    }
    // The one visible folder is Echo's, so the refused names added none beside it.
    EXPECT_EQ (presets.findChildFiles (juce::File::findDirectories | juce::File::ignoreHiddenFiles, false).size(), 1);
    EXPECT_FALSE (data.getParentDirectory().getChildFile ("escape").exists());

    // A base that can't hold folders gives an empty member, not a failure.
    data.getChildFile ("Blocked").replaceWithText ("a file in the way");
    // The file blocks only the data folder; the presets folder is still made, so callers have to
    // test each member separately.
    const auto blocked = WclapFormat::foldersFor (named ("Blocked"));
    EXPECT_TRUE (blocked.presets.isDirectory());
    EXPECT_EQ (blocked.data, juce::File());
}
