/*
 * Runs the plugin catalog against a local server and a temporary home. Constructing a catalog
 * loads the cached document and starts a refresh on a background thread; its results are applied
 * through the message loop, so the tests have to pump that loop before they look. A refresh
 * downloads the document, stores it, fills the entries and content specs, and fetches missing
 * cover images. Failed refreshes leave cache and entries alone but still end with a broadcast. The
 * last tests cover URLs, keys, display names and lookup.
 */
#include "catalog/PluginCatalog.h"

#include "catalog/BrowserSettings.h"
#include "ContentOrigin.h"
#include "JuceTestSupport.h"
#include "Paths.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>

using quorvane::test::runMessageLoopFor;
using quorvane::test::runMessageLoopUntil;
using quorvane::test::ScopedTemporaryHome;
using quorvane::test::TestResponse;
using quorvane::test::TestServer;

namespace
{
// TEST_SOURCE_DIR has to be a string literal, because it is joined to the next one at compile
// time. A missing fixture gives an empty text.
std::string fixture (const char* name)
{
    return juce::File (TEST_SOURCE_DIR "/catalog/fixtures").getChildFile (name).loadFileAsString().toStdString();
}

std::string replaced (std::string text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, as an empty text is found at every position and
    // the loop would not end.
    for (auto at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size()))
        text.replace (at, from.size(), to);
    return text;
}

/** Counts the broadcasts of the catalog and of its images. */
struct Broadcasts : juce::ChangeListener
{
    // Declare this after the catalog it watches. Locals are destroyed in reverse order, so the
    // listener is then removed while the catalog still exists.
    explicit Broadcasts (PluginCatalog& c) : catalog (c)
    {
        catalog.addChangeListener (this);
        catalog.imagesChanged.addChangeListener (this);
    }
    ~Broadcasts() override
    {
        catalog.removeChangeListener (this);
        catalog.imagesChanged.removeChangeListener (this);
    }
    void changeListenerCallback (juce::ChangeBroadcaster* source) override
    {
        // The conditional yields one of the two counters itself, not a copy, and that counter is
        // incremented. A source other than the catalog counts as the images.
        ++(source == &catalog ? fromCatalog : fromImages);
    }

    PluginCatalog& catalog;
    int fromCatalog = 0, fromImages = 0;
};

/** A temporary home, a local server holding the fixture catalog and its images, and
    QUORVANE_WASM_CATALOG pointing at it. */
struct ServedCatalog
{
    // The variable is set last, when the routes are in place, so a catalog must be created after
    // this object to find its server.
    ServedCatalog()
    {
        // The server's address is known only once it runs, so the fixture carries a placeholder
        // that is filled in here.
        document = replaced (fixture ("catalog.json"), "{{ORIGIN}}", server.origin());
        server.route ("/wasm/catalog.json", TestResponse::ok (document, "application/json"));
        for (const auto& [path, bytes] : images)
            server.route (path, TestResponse::ok (bytes, "image/png"));
        setenv ("QUORVANE_WASM_CATALOG", server.url ("/wasm/catalog.json").c_str(), 1);
    }
    ~ServedCatalog() { unsetenv ("QUORVANE_WASM_CATALOG"); }

    std::string url (const std::string& path) const { return server.url (path); }

    // The home comes first among the members. It is therefore in place before the server starts
    // and is destroyed after it.
    ScopedTemporaryHome home;
    TestServer server;
    std::string document;
    // Although declared last, this list is filled before the constructor's body runs through it.
    const std::vector<std::pair<std::string, std::string>> images {
        { "/wasm/images/zeta.png", "PNG zeta" },  { "/art/alpha.png", "PNG alpha" },
        { "/wasm/images/noid.png", "PNG noid" },  { "/wasm/images/nourl.png", "PNG nourl" },
        { "/wasm/images/keys.png", "PNG keys" },  { "/wasm/images/bare.png", "PNG bare" },
    };
};

/** Runs the message loop until the running refresh has ended and its broadcast has arrived. */
bool waitForRefresh (PluginCatalog& catalog, Broadcasts& broadcasts)
{
    // A broadcast must arrive after this point. The flag alone is not enough, since broadcasts are
    // delivered through the message loop and may trail the end of the refresh. Call this before
    // pumping the loop in another way, or the awaited broadcast may already have been counted.
    const int before = broadcasts.fromCatalog;
    return runMessageLoopUntil ([&] { return ! catalog.fetching && broadcasts.fromCatalog > before; }, 30000);
}

// The catalog keeps a document's plugin id in descriptiveName, so this lists the ids in display
// order.
std::vector<std::string> ids (const PluginCatalog& catalog)
{
    std::vector<std::string> out;
    for (const auto& e : catalog.entries)
        out.push_back (e.descriptiveName.toStdString());
    return out;
}

// Repeats the hash of Java's String.hashCode for ASCII text: "ab" gives 97 * 31 + 98 = 3105. The
// sum is kept unsigned because its overflow then wraps, which signed arithmetic does not
// guarantee.
int javaHash (const std::string& s)
{
    juce::uint32 h = 0;
    for (unsigned char c : s)
        h = 31 * h + c;
    return (int) h;
}

// A missing image reads as an empty text, so comparing with the expected bytes also proves that
// the file exists.
juce::String imageText (const char* key)
{
    return rack::paths::imagesFolder().getChildFile (key).loadFileAsString();
}
} // namespace

TEST (PluginCatalog, aRefreshGivesTheEntriesOrderAndFieldsOfTheDocument)
{
    ServedCatalog served;
    PluginCatalog catalog;
    Broadcasts broadcasts (catalog);
    EXPECT_TRUE (catalog.entries.isEmpty()); // no cache yet
    ASSERT_TRUE (waitForRefresh (catalog, broadcasts));

    // The order follows the names, not the ids: fx.bare, whose display name is empty, comes first
    // and "Zeta 10" last.
    const std::vector<std::string> order { "fx.bare", "fx.alpha", "inst.keys", "fx.zeta9", "fx.zeta" };
    EXPECT_EQ (ids (catalog), order);

    const auto base = served.url ("/wasm/");
    const auto& zeta = catalog.entries[4];
    EXPECT_EQ (zeta.name, "Quorvane Zeta 10");
    EXPECT_EQ (PluginCatalog::getDisplayName (zeta), "Zeta 10");
    EXPECT_EQ (zeta.pluginFormatName, "WCLAP");
    EXPECT_EQ (zeta.category, "Fx");
    EXPECT_EQ (zeta.manufacturerName, "Quorvane");
    EXPECT_EQ (zeta.version, "1.2.0");
    EXPECT_EQ (zeta.fileOrIdentifier, juce::String (base + "zeta.wclap"));
    // The last three digits are the 500 ms of the document's time, so fractions of a second must
    // survive the parsing.
    EXPECT_EQ (zeta.lastFileModTime.toMilliseconds(), 1714558830500);
    EXPECT_EQ (zeta.lastInfoUpdateTime.toMilliseconds(), 1714558830500);
    // The number is derived from the id, so it stays the same from one run to the next. Both id
    // fields get the same value.
    EXPECT_EQ (zeta.uniqueId, javaHash ("fx.zeta"));
    EXPECT_EQ (zeta.deprecatedUid, javaHash ("fx.zeta"));
    EXPECT_FALSE (zeta.isInstrument);
    EXPECT_EQ (zeta.numInputChannels, 2);
    EXPECT_EQ (zeta.numOutputChannels, 2);
    EXPECT_FALSE (zeta.hasSharedContainer);
    EXPECT_FALSE (zeta.hasARAExtension);

    const auto& alpha = catalog.entries[1];
    EXPECT_EQ (alpha.version, "7"); // a number where text is expected
    EXPECT_EQ (alpha.fileOrIdentifier, juce::String (served.url ("/modules/alpha.wclap")));
    EXPECT_EQ (alpha.lastFileModTime.toMilliseconds(), 0);

    const auto& keys = catalog.entries[2];
    EXPECT_EQ (keys.category, "Instrument");
    EXPECT_TRUE (keys.isInstrument);
    // For an instrument the inputs are 0, whereas the effect above has 2. Both have two outputs.
    EXPECT_EQ (keys.numInputChannels, 0);
    EXPECT_EQ (keys.numOutputChannels, 2);
    // The value is 2023-01-02 00:00 UTC. Parsing the date as local time would shift it by the
    // machine's offset.
    EXPECT_EQ (keys.lastFileModTime.toMilliseconds(), 1672617600000); // a date alone is midnight UTC

    const auto& zeta9 = catalog.entries[3];
    EXPECT_EQ (zeta9.fileOrIdentifier, juce::String (base + "HTTPS://elsewhere/zeta9.wclap")); // schemes are case-sensitive
    EXPECT_EQ (zeta9.lastFileModTime.toMilliseconds(), 0);
    EXPECT_EQ (PluginCatalog::getDisplayName (catalog.entries[0]), "");

    // Five entries but two specs: an entry without content has no item in this map, and at() would
    // throw for it.
    ASSERT_EQ (catalog.contentSpecs.size(), 2u);
    const auto& spec = catalog.contentSpecs.at ("fx.zeta");
    EXPECT_EQ (spec.version, "2");
    EXPECT_EQ (spec.manifest, juce::String (base + "content/zeta/manifest.json"));
    EXPECT_EQ (spec.bytes, 1234); // a numeric text
    EXPECT_EQ (catalog.contentSpecs.at ("fx.zeta9").bytes, 0); // negative
    EXPECT_EQ (catalog.contentSpecs.at ("fx.zeta9").manifest, juce::String (served.url ("/c/m.json")));

    juce::MemoryBlock cached;
    ASSERT_TRUE (rack::paths::catalogFile().loadFileAsData (cached));
    // The cache holds the document as it was received, not a version rebuilt from the parsed
    // entries.
    EXPECT_EQ (cached.toString().toStdString(), served.document);
    EXPECT_EQ (catalog.catalogText.toStdString(), served.document);

    const auto log = served.server.requests();
    ASSERT_FALSE (log.empty());
    EXPECT_EQ (log[0].path, "/wasm/catalog.json");
    // The target still includes the query that the path leaves out, so the time has to be cut from
    // there.
    const juce::String query = juce::String (log[0].target).fromFirstOccurrenceOf ("?t=", false, false);
    EXPECT_TRUE (query.containsOnly ("0123456789") && query.isNotEmpty()) << log[0].target;
    // The query holds the current time in milliseconds; ten minutes of difference either way are
    // tolerated.
    EXPECT_NEAR ((double) query.getLargeIntValue(), (double) juce::Time::currentTimeMillis(), 600000.0);
}

TEST (PluginCatalog, aRefreshStoresCoverImagesWithTheirSidecars)
{
    ServedCatalog served;
    PluginCatalog catalog;
    Broadcasts broadcasts (catalog);
    ASSERT_TRUE (waitForRefresh (catalog, broadcasts));

    struct Case { const char* key; const char* bytes; std::string url; };
    const Case cases[] = {
        { "zeta10", "PNG zeta", served.url ("/wasm/images/zeta.png") },   // under its display name's key
        { "alphadelay", "PNG alpha", served.url ("/art/alpha.png") },     // an absolute image URL
        { "noid", "PNG noid", served.url ("/wasm/images/noid.png") },     // entries left out of the list count too
        { "nourl", "PNG nourl", served.url ("/wasm/images/nourl.png") },
        { "keys", "PNG keys", served.url ("/wasm/images/keys.png") },     // instruments too
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.key);
        EXPECT_EQ (imageText (c.key), c.bytes);
        // The sidecar records the URL the image came from. A later refresh can compare it with the
        // document to see whether the image is still current.
        EXPECT_EQ (rack::paths::imagesFolder().getChildFile (juce::String (c.key) + ".url").loadFileAsString(), juce::String (c.url));
    }
    EXPECT_EQ (served.server.countRequests ("/wasm/images/bare.png"), 0); // its key is empty
    // Five images with one sidecar each make ten, so no temporary or partial file may be left
    // behind either.
    EXPECT_EQ (rack::paths::imagesFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 10);

    EXPECT_EQ (PluginCatalog::getImageFile (catalog.entries[4]), rack::paths::imagesFolder().getChildFile ("zeta10"));
    // Asking a folder for a child with an empty name gives the folder itself, so the empty key
    // needs this separate answer.
    EXPECT_EQ (PluginCatalog::getImageFile (catalog.entries[0]), juce::File()); // empty key, never the folder
}

TEST (PluginCatalog, slowImagesAreAnnouncedWhileTheRefreshRuns)
{
    ServedCatalog served;
    for (const auto& [path, bytes] : served.images)
    {
        auto slow = TestResponse::ok (bytes, "image/png");
        // The delay spreads the downloads over time, so that some image broadcasts fall due before
        // the refresh ends.
        slow.delayMs = 300;
        served.server.route (path, slow);
    }
    PluginCatalog catalog;
    Broadcasts broadcasts (catalog);
    ASSERT_TRUE (waitForRefresh (catalog, broadcasts));
    // An image broadcast may still be queued when the wait ends; this delivers it before the
    // counting.
    quorvane::test::runMessageLoopFor (50);
    EXPECT_GE (broadcasts.fromImages, 1); // at most one per 500 ms, the rest with the final broadcast
    // Five images are stored, so one broadcast for each of them would exceed this bound.
    EXPECT_LE (broadcasts.fromImages, 4);
    EXPECT_EQ (imageText ("keys"), "PNG keys");
}

TEST (PluginCatalog, anUnchangedCatalogCostsOneRequestAndLostImagesComeBack)
{
    ServedCatalog served;
    PluginCatalog catalog;
    Broadcasts broadcasts (catalog);
    ASSERT_TRUE (waitForRefresh (catalog, broadcasts));

    // The first refresh already filled the log, and clearing it makes the sizes below count the
    // following refresh alone.
    served.server.clearLog();
    catalog.startRefresh();
    ASSERT_TRUE (waitForRefresh (catalog, broadcasts));
    // The one request is for the document, which is always asked for. The images are skipped
    // because both file and sidecar are there.
    ASSERT_EQ (served.server.requests().size(), 1u);
    EXPECT_EQ (served.server.requests()[0].path, "/wasm/catalog.json");

    // An image deleted while its sidecar stays is fetched again.
    ASSERT_TRUE (rack::paths::imagesFolder().getChildFile ("keys").deleteFile());
    served.server.clearLog();
    catalog.startRefresh();
    ASSERT_TRUE (waitForRefresh (catalog, broadcasts));
    // One request is for the document and one for the deleted image. The sidecar alone does not
    // count as proof that the image is stored.
    EXPECT_EQ (served.server.requests().size(), 2u);
    EXPECT_EQ (imageText ("keys"), "PNG keys");
}

TEST (PluginCatalog, aTruncatedOrOversizedImageIsNeverMarkedStored)
{
    ServedCatalog served;
    auto cut = TestResponse::ok ("PNG ke", "image/png");
    // Six bytes arrive where 100 are declared, so the download counts as cut short.
    cut.declaredLength = 100;
    served.server.route ("/wasm/images/keys.png", cut);
    // The body is 16 * 1048576 + 1 = 16777217 bytes, one more than 16 MiB.
    served.server.route ("/art/alpha.png", TestResponse::ok (std::string ((16 << 20) + 1, 'x'), "image/png"));

    PluginCatalog catalog;
    Broadcasts broadcasts (catalog);
    ASSERT_TRUE (waitForRefresh (catalog, broadcasts));
    // The sidecars must be missing as well. One left behind would claim an image that was never
    // stored whole.
    for (auto* name : { "keys", "keys.url", "alphadelay", "alphadelay.url" })
        EXPECT_FALSE (rack::paths::imagesFolder().getChildFile (name).exists()) << name;
    // A failure with one image does not keep the others from being stored.
    EXPECT_EQ (imageText ("zeta10"), "PNG zeta");

    served.server.route ("/wasm/images/keys.png", TestResponse::ok ("PNG keys", "image/png"));
    // The failed images left no trace on disk, so the next refresh asks for them again and now
    // gets the whole file.
    catalog.startRefresh();
    ASSERT_TRUE (waitForRefresh (catalog, broadcasts));
    EXPECT_EQ (imageText ("keys"), "PNG keys");
}

TEST (PluginCatalog, aFailedRefreshKeepsTheCacheAndStillClearsRefreshing)
{
    ServedCatalog served;
    {
        // This first catalog exists to fill the cache. It is gone before the failing responses are
        // routed.
        PluginCatalog first;
        Broadcasts broadcasts (first);
        ASSERT_TRUE (waitForRefresh (first, broadcasts));
    }
    const auto cached = rack::paths::catalogFile().loadFileAsString();

    struct Case { const char* what; TestResponse response; };
    // The bodies of the first and last case are acceptable JSON with an empty plugins array. Only
    // the status or the declared length can reject them, and if that check were missing the
    // catalog would become empty.
    const Case cases[] = {
        { "a 404", TestResponse::withStatus (404, "{\"plugins\":[]}") },
        { "an empty body", TestResponse::ok ("") },
        { "text that is no JSON", TestResponse::ok ("<html>") },
        { "no plugins array", TestResponse::ok ("{\"plugins\":{}}") },
        { "a body cut short", [] { auto r = TestResponse::ok ("{\"plugins\":[]}"); r.declaredLength = 500; return r; }() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        served.server.route ("/wasm/catalog.json", c.response);
        PluginCatalog catalog; // loads the cache at once
        Broadcasts broadcasts (catalog);
        // No message loop has run yet, so these five entries can come only from the cache file.
        EXPECT_EQ (catalog.entries.size(), 5);
        // The constructor has already started the refresh, so the flag is up before the first
        // message is handled.
        EXPECT_TRUE (catalog.fetching);
        // This would time out if a failed refresh left the flag set or sent no broadcast.
        ASSERT_TRUE (waitForRefresh (catalog, broadcasts));
        EXPECT_EQ (catalog.entries.size(), 5);
        EXPECT_EQ (rack::paths::catalogFile().loadFileAsString(), cached);
    }
}

TEST (PluginCatalog, anEmptyPluginsArrayIsAcceptedAndEmptiesTheCatalog)
{
    ServedCatalog served;
    {
        PluginCatalog first;
        Broadcasts broadcasts (first);
        ASSERT_TRUE (waitForRefresh (first, broadcasts));
    }
    // Unlike the failures above, this is a valid answer that happens to list nothing, so it
    // replaces the five cached entries.
    served.server.route ("/wasm/catalog.json", TestResponse::ok ("{\"plugins\":[]}"));
    PluginCatalog catalog;
    Broadcasts broadcasts (catalog);
    EXPECT_EQ (catalog.entries.size(), 5);
    ASSERT_TRUE (waitForRefresh (catalog, broadcasts));
    EXPECT_TRUE (catalog.entries.isEmpty());
    EXPECT_TRUE (catalog.contentSpecs.empty());
    EXPECT_EQ (rack::paths::catalogFile().loadFileAsString(), "{\"plugins\":[]}");
}

TEST (PluginCatalog, aRefreshAskedForWhileOneRunsFollowsIt)
{
    ServedCatalog served;
    auto slow = TestResponse::ok (served.document, "application/json");
    // The delay keeps the first refresh running long enough for the requests below to fall into
    // it.
    slow.delayMs = 700;
    served.server.route ("/wasm/catalog.json", slow);

    PluginCatalog catalog;
    Broadcasts broadcasts (catalog);
    catalog.startRefresh(); // one runs already: nothing new
    ASSERT_TRUE (runMessageLoopUntil ([&] { return served.server.countRequests ("/wasm/catalog.json") == 1; }, 20000));
    // The pause gives a wrongly started second download time to show up in the count.
    runMessageLoopFor (200);
    EXPECT_EQ (served.server.countRequests ("/wasm/catalog.json"), 1);

    // The caller's protocol: mark the request, then ask.
    ASSERT_TRUE (catalog.fetching);
    // startRefresh does nothing during a run unless this flag is set. The total of 2 at the end
    // confirms it: the unmarked call above added no download, and the marked one added exactly
    // one.
    catalog.pendingRefresh = true;
    catalog.startRefresh();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return served.server.countRequests ("/wasm/catalog.json") == 2; }, 20000));
    // The flag is cleared by the time the follow-up runs; left set, it would ask for yet another
    // refresh after this one.
    EXPECT_FALSE (catalog.pendingRefresh);
    EXPECT_TRUE (catalog.fetching);
    EXPECT_EQ (catalog.entries.size(), 5); // applied by the first refresh's final completion
    ASSERT_TRUE (waitForRefresh (catalog, broadcasts));
    EXPECT_EQ (served.server.countRequests ("/wasm/catalog.json"), 2);
}

TEST (PluginCatalog, destroyingItDuringAHungDownloadReturnsWithinSeconds)
{
    ServedCatalog served;
    TestResponse hang;
    hang.hang = TestResponse::Hang::afterHeaders;
    // The real document is used, but it stalls after 20 bytes, so the catalog never receives a
    // complete body.
    hang.body = served.document;
    hang.hangAfterBytes = 20;
    served.server.route ("/wasm/catalog.json", hang);

    auto catalog = std::make_unique<PluginCatalog>();
    // The catalog must be destroyed in the middle of the transfer, so the test waits until the
    // server has seen the request.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return served.server.countRequests ("/wasm/catalog.json") == 1; }, 20000));
    runMessageLoopFor (200);
    const auto start = std::chrono::steady_clock::now();
    catalog.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (5));
    runMessageLoopFor (100); // queued completions find the catalog gone and do nothing
    // The 20 bytes that arrived must not have been written as a cache.
    EXPECT_FALSE (rack::paths::catalogFile().exists());
}

TEST (PluginCatalog, theCatalogUrlComesFromTheEnvironmentOrTheSandboxSetting)
{
    ScopedTemporaryHome home;
    // Both variables influence the URL, so neither may be inherited from the shell.
    unsetenv ("QUORVANE_WASM_CATALOG");
    unsetenv ("QUORVANE_CONTENT_ORIGIN");
    const auto origin = rack::ContentOrigin::get();
    EXPECT_EQ (PluginCatalog::getCatalogUrl(), origin + "/wasm/catalog.json");
    {
        juce::SharedResourcePointer<BrowserSettings> settings;
        // The setting is stored in the temporary home, and getCatalogUrl must find it on its next
        // call.
        settings->setSandbox (true);
    }
    EXPECT_EQ (PluginCatalog::getCatalogUrl(), origin + "/sandbox/catalog.json");

    TestServer server;
    server.route ("/list", TestResponse::ok ("{\"plugins\":[]}"));
    const auto withQuery = server.url ("/list?channel=beta");
    setenv ("QUORVANE_WASM_CATALOG", withQuery.c_str(), 1);
    EXPECT_EQ (PluginCatalog::getCatalogUrl(), juce::String (withQuery));
    {
        // The scope ends the catalog before the variable is cleared and the requests are counted.
        PluginCatalog catalog;
        Broadcasts broadcasts (catalog);
        ASSERT_TRUE (waitForRefresh (catalog, broadcasts));
    }
    unsetenv ("QUORVANE_WASM_CATALOG");
    ASSERT_EQ (server.requests().size(), 1u);
    // The framework's URL re-encodes the second "?" inside the first query's value.
    const auto target = juce::URL::removeEscapeChars (server.requests()[0].target);
    // The time is appended as "?t=" even when the URL already has a query, so the server sees it
    // as part of the value of channel.
    EXPECT_TRUE (target.startsWith ("/list?channel=beta?t=")) << target;
}

TEST (PluginCatalog, keysAndDisplayNames)
{
    // Which characters count as letters depends on the process's locale. Another locale could keep
    // accented letters and change the expected "cafber".
    std::setlocale (LC_ALL, "C");
    struct Case { const char* name; const char* display; const char* key; };
    // The name with the umlaut is split after \x9c because a hex escape takes in all hex digits
    // that follow, and b and e are such digits.
    const Case cases[] = {
        { "Quorvane Foo 2", "Foo 2", "foo2" },
        { "quorvane Foo", "Foo", "foo" },              // the maker's name in any case
        { "QUORVANE  Two Spaces", " Two Spaces", "twospaces" },
        { "Quorvane ", "", "" },                        // just the maker's name
        { "Quorvane", "Quorvane", "quorvane" },        // no space: no prefix
        { "QuorvaneX", "QuorvaneX", "quorvanex" },
        { "Echo-Plex (Deluxe) #3!", "Echo-Plex (Deluxe) #3!", "echoplexdeluxe3" },
        { "Caf\xc3\xa9 \xc3\x9c" "ber", "Caf\xc3\xa9 \xc3\x9c" "ber", "cafber" }, // the C locale knows only ASCII letters
        { "--- ***", "--- ***", "" },
        { "", "", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::PluginDescription d;
        d.name = juce::String::fromUTF8 (c.name);
        EXPECT_EQ (PluginCatalog::getDisplayName (d), juce::String::fromUTF8 (c.display));
        // The key is made from the display name, not the full name. "QUORVANE  Two Spaces" loses
        // the maker's name and one blank, leaving " Two Spaces", and then becomes "twospaces".
        EXPECT_EQ (PluginCatalog::getKey (PluginCatalog::getDisplayName (d)), juce::String::fromUTF8 (c.key));
    }
}

TEST (PluginCatalog, resolvesRelativeUrlsAgainstTheCatalogFolder)
{
    const juce::String catalog = "https://cdn.example.com/wasm/catalog.json";
    struct Case { const char* text; const char* resolved; };
    const Case cases[] = {
        { "fx.wclap", "https://cdn.example.com/wasm/fx.wclap" },
        { "sub/fx.wclap", "https://cdn.example.com/wasm/sub/fx.wclap" },
        { "https://other.example.com/a", "https://other.example.com/a" },
        { "http://other.example.com/a", "http://other.example.com/a" },
        { "HTTPS://other.example.com/a", "https://cdn.example.com/wasm/HTTPS://other.example.com/a" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (PluginCatalog::resolve (c.text, catalog), juce::String (c.resolved)) << c.text;
}

TEST (PluginCatalog, findMatchesTheIdThenTheDisplayName)
{
    ScopedTemporaryHome home;
    // No route is set, so the refresh that the constructor starts cannot replace the entries
    // loaded by hand below.
    TestServer server; // its refresh finds nothing there
    setenv ("QUORVANE_WASM_CATALOG", server.url ("/catalog.json").c_str(), 1);
    // Declared before the catalog and therefore destroyed after it, so the variable stays set for
    // the catalog's whole life, even if the test leaves early.
    struct Unset { ~Unset() { unsetenv ("QUORVANE_WASM_CATALOG"); } } unsetAfterTheCatalog;
    PluginCatalog catalog;
    // Feeding the parsed document in directly fills the entries at once, with no download and no
    // message loop.
    catalog.load (juce::JSON::parse (R"({"plugins":[
        {"id":"a","name":"Quorvane Same","url":"a.wclap"},
        {"id":"b","name":"Other","url":"b.wclap"},
        {"id":"c","name":"same","url":"c.wclap"}]})"));

    const auto describe = [] (const char* id, const char* name) {
        juce::PluginDescription d;
        d.descriptiveName = id;
        d.name = name;
        return d;
    };
    struct Case { const char* what; juce::PluginDescription d; const char* found; };
    const Case cases[] = {
        { "by id, whatever the name", describe ("b", "Renamed"), "b" },
        { "an unknown id falls back to the name", describe ("gone", "OTHER"), "b" },
        { "no id: by display name ignoring case", describe ("", "Quorvane other"), "b" },
        { "names equal but for case: the first in order", describe ("", "SAME"), "a" },
        { "ids are case-sensitive", describe ("B", "nothing"), "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The id is tried first and must match exactly. Failing that, display names are compared
        // without regard to case: "SAME" fits both "Quorvane Same" and "same", and the first entry
        // wins.
        const auto found = catalog.find (c.d);
        EXPECT_EQ (found.has_value() ? found->descriptiveName : juce::String(), juce::String (c.found));
    }
}
