/*
 * These tests drive a ContentStore through its public calls and look into its job map. A folder's
 * status comes from the running job when that job is for the wanted version, and otherwise from
 * the folder's .content.json marker. The first group covers status, job ownership and refused
 * addresses; the last test follows a whole install from manifest to marker, then repeats it.
 * Listener callbacks arrive on the message loop, so a test that expects silence has to run that
 * loop before it checks.
 */
#include "ContentFixture.h"

#include <unistd.h>

using namespace quorvane::test;
using rack::ContentStore;

namespace
{
const juce::String W = "Glass Verb's content";

void writeMarker (const juce::File& folder, const juce::String& text)
{
    folder.getChildFile (".content.json").replaceWithText (text);
}

// Repeatable test content whose pattern does not repeat every 256 bytes: i * 7 alone would, and i
// / 251 shifts it. Byte 0 is the seed, while byte 256 is seed + 1, because 1792 + 1 wraps to 1.
// Misplaced or repeated chunks therefore show up in a comparison.
std::string bytesOf (size_t n, char seed)
{
    std::string s (n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = (char) (seed + (char) (i * 7 + i / 251));
    return s;
}

// Searches subfolders too, since a file such as kit/two.bin is written below the top folder.
bool hasPartFiles (const juce::File& folder)
{
    return ! folder.findChildFiles (juce::File::findFiles, true, "*.part").isEmpty();
}
} // namespace

using ContentStoreStatus = ContentFixture;

TEST_F (ContentStoreStatus, reportsFromTheMarkerWhenNoJobRuns)
{
    rack::ContentSpec spec { "1.0", "https://cdn.quorvane.com/c/m.json", 1234 };

    // An empty version and an empty folder each mean there is nothing to fetch, whatever the rest
    // of the spec says, and start() must make no job for either.
    EXPECT_EQ (store->getStatus (folder, { "", spec.manifest, 5 }).state, ContentStore::nothingToFetch);
    EXPECT_EQ (store->getStatus (juce::File(), spec).state, ContentStore::nothingToFetch);
    store->start (folder, { "", spec.manifest, 5 }, "Glass Verb");
    store->start (juce::File(), spec, "Glass Verb");
    EXPECT_TRUE (store->jobs.empty());

    auto missing = store->getStatus (folder, spec);
    EXPECT_EQ (missing.state, ContentStore::notInstalled);
    // With no marker and no job, the total can only come from the spec's third field.
    EXPECT_EQ (missing.total, 1234);

    // The cases run in order on one folder, each replacing the marker the one before it left. The
    // marker text is 17 bytes, so padding it with 2^20 - 17 spaces gives exactly 1 MiB, the
    // largest size accepted, and one more space goes over.
    struct Case { const char* name; std::function<void()> make; bool installed; };
    const Case cases[] = {
        { "marker of the wanted version", [&] { writeMarker (folder, "{\"version\":\"1.0\"}"); }, true },
        { "version of another case", [&] { writeMarker (folder, "{\"version\":\"1.0A\"}"); }, false },
        { "no version", [&] { writeMarker (folder, "{\"manifest\":\"1.0\"}"); }, false },
        { "not JSON", [&] { writeMarker (folder, "1.0"); }, false },
        { "1 MiB marker", [&] { writeMarker (folder, "{\"version\":\"1.0\"}" + juce::String::repeatedString (" ", (1 << 20) - 17)); }, true },
        { "a byte over 1 MiB", [&] { writeMarker (folder, "{\"version\":\"1.0\"}" + juce::String::repeatedString (" ", (1 << 20) - 16)); }, false },
        { "link to a marker", [&] {
              // The link's target holds a valid marker of the wanted version, so only its being a
              // link can make the answer notInstalled. The target path is relative to the folder
              // that holds the link.
              folder.getSiblingFile ("elsewhere.json").replaceWithText ("{\"version\":\"1.0\"}");
              folder.getChildFile (".content.json").deleteFile();
              ::symlink ("../elsewhere.json", folder.getChildFile (".content.json").getFullPathName().toRawUTF8()); }, false },
        { "marker that is a folder", [&] { folder.getChildFile (".content.json").deleteFile(); folder.getChildFile (".content.json").createDirectory(); }, false },
    };
    for (auto& c : cases)
    {
        c.make();
        auto status = store->getStatus (folder, spec);
        EXPECT_EQ (status.state, c.installed ? ContentStore::installed : ContentStore::notInstalled) << c.name;
        // The markers written here carry no byte count, so the 1234 reported as done is the spec's
        // size.
        EXPECT_EQ (status.done, c.installed ? 1234 : 0) << c.name;
        EXPECT_EQ (status.total, 1234) << c.name;
        EXPECT_EQ (ContentStore::isInstalled (folder, spec), c.installed) << c.name;
    }

    // The last case left a folder in the marker's place, and it has to go before a marker file can
    // be written there.
    folder.getChildFile (".content.json").deleteRecursively();
    writeMarker (folder, "{\"version\":\"1.0\"}");
    store->start (folder, spec, "Glass Verb");
    EXPECT_TRUE (store->jobs.empty()) << "installed content starts no job";
}

TEST_F (ContentStoreStatus, namesStatesAsThePageDoes)
{
    // The index is the state's integer value, so reordering the states breaks this table. Both 0
    // and 5 must give "none".
    const char* names[] = { "none", "missing", "downloading", "ready", "failed", "none" };
    for (int state = 0; state < 6; ++state)
        EXPECT_EQ (ContentStore::getPageName (state), names[state]);
}

TEST_F (ContentStoreStatus, keepsOneJobPerFolderAndIgnoresItForAnotherVersion)
{
    auto response = TestResponse::ok ("{}");
    response.hang = TestResponse::Hang::beforeHeaders;
    server.route ("/c/slow/manifest.json", response);
    // Both specs share one manifest address and differ in version and size, so the version alone
    // has to tell their statuses apart.
    rack::ContentSpec a { "A", server.url ("/c/slow/manifest.json"), 10 }, b { "B", a.manifest, 20 };

    store->start (folder, a, "Glass Verb");
    ASSERT_EQ (store->jobs.size(), 1u);
    // This copy keeps the job alive after the store is destroyed, so its final state can still be
    // read below.
    auto job = store->jobs.begin()->second;
    store->start (folder, b, "Glass Verb");
    EXPECT_EQ (store->jobs.begin()->second, job) << "a running job is never replaced";

    EXPECT_EQ (store->getStatus (folder, a).state, ContentStore::downloading);
    EXPECT_EQ (store->getStatus (folder, a).total, 10);
    EXPECT_EQ (store->getStatus (folder, b).state, ContentStore::notInstalled);
    // The job for A is still hanging here, yet B's status follows the marker.
    writeMarker (folder, "{\"version\":\"B\"}");
    EXPECT_EQ (store->getStatus (folder, b).state, ContentStore::installed);

    // Destroying the store stops the hung request at once, and nobody hears of it afterwards.
    RecordingListener listener (*store, a);
    auto started = juce::Time::getMillisecondCounter();
    store.reset();
    listener.forgetStore();
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 8000u);
    // A job stopped by the store's destruction keeps its state and gets no message; it does not
    // turn into a failure.
    EXPECT_EQ (job->state.load(), ContentStore::downloading);
    EXPECT_EQ (job->message, "");
    // Gives any callback already queued for the message thread time to arrive before the list is
    // checked.
    runMessageLoopFor (300);
    EXPECT_TRUE (listener.seen.empty());
}

TEST_F (ContentStoreStatus, refusesManifestsOffTheContentServerWithoutARequest)
{
    // In order: another host over plain http, the local server's own address with its scheme in
    // capitals, a host that only begins with the CDN's name, and a different scheme on the
    // loopback address.
    const juce::String urls[] = { "http://example.com/c/m.json", juce::String (server.url ("/c/m.json")).replace ("http", "HTTP"),
                                  "https://cdn.quorvane.com.evil.example/c/m.json", "ftp://127.0.0.1/c/m.json" };
    int i = 0;
    for (auto& url : urls)
    {
        // Each address gets its own folder, so no job or status from an earlier one can answer for
        // it.
        auto f = folder.getSiblingFile ("refused" + juce::String (i++));
        f.createDirectory();
        auto job = install (f, { "1", url, 0 });
        // A refusal still yields a job, which is how the message reaches getStatus().
        ASSERT_NE (job, nullptr);
        EXPECT_EQ (store->getStatus (f, { "1", url, 0 }).message, W + " isn't on Quorvane's CDN, so it wasn't downloaded.") << url;
    }
    EXPECT_TRUE (server.requests().empty());
}

using ContentInstall = ContentFixture;

TEST_F (ContentInstall, installsReportsAndWritesTheMarker)
{
    // The manifest comes slowly enough that the first tick finds the job running.
    auto spec = serve ("fx", { { "one.bin", bytesOf (70000, 'a') }, { "kit/two.bin", bytesOf (1000, 'b') }, { "~", "tilde" } }, "1.0", 600);
    auto listener = std::make_unique<RecordingListener> (*store, spec);

    auto job = install (folder, spec);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (job->message, "");

    // The states are copied out before the listener goes, so the later installs in this test add
    // nothing to them.
    auto states = listener->statesFor (folder);
    listener.reset();
    ASSERT_GE (states.size(), 2u);
    EXPECT_EQ (states.front(), ContentStore::downloading);
    EXPECT_EQ (states.back(), ContentStore::installed);
    EXPECT_EQ (std::count (states.begin(), states.end(), (int) ContentStore::installed), 1);

    juce::MemoryBlock one;
    folder.getChildFile ("one.bin").loadFileAsData (one);
    EXPECT_EQ (std::string ((const char*) one.getData(), one.getSize()), bytesOf (70000, 'a'));
    EXPECT_EQ (folder.getChildFile ("kit/two.bin").getSize(), 1000);
    // The path is joined as text because getChildFile ("~") would take the name as the home
    // folder.
    EXPECT_EQ (juce::File (folder.getFullPathName() + "/~").loadFileAsString(), "tilde") << "a leading ~ is a name inside the folder";
    EXPECT_FALSE (hasPartFiles (folder));

    juce::MemoryBlock raw;
    // Read as raw bytes because loading it as a string would hide a byte-order mark.
    folder.getChildFile (".content.json").loadFileAsData (raw);
    auto text = raw.toString();
    EXPECT_NE ((unsigned char) raw[0], 0xef) << "no byte-order mark";
    EXPECT_TRUE (text.contains ("\r\n"));
    auto marker = juce::JSON::parse (text);
    auto& props = marker.getDynamicObject()->getProperties();
    ASSERT_EQ (props.size(), 5);
    // The properties keep the order they were written in, so this checks the order of the keys as
    // well as their names.
    const char* keys[] = { "version", "manifest", "bytes", "files", "installed" };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (props.getName (i).toString(), keys[i]);
    EXPECT_EQ (marker["version"].toString(), "1.0");
    EXPECT_EQ (marker["manifest"].toString(), spec.manifest);
    // 70000 + 1000 + 5 bytes for "tilde"; the manifest counts neither here nor among the three
    // files.
    EXPECT_EQ ((juce::int64) marker["bytes"], 71005);
    EXPECT_EQ ((int) marker["files"], 3);
    // A text that isn't a valid ISO 8601 time parses to zero, so a positive value proves the
    // format.
    EXPECT_TRUE (juce::Time::fromISO8601 (marker["installed"].toString()).toMilliseconds() > 0);

    auto status = store->getStatus (folder, spec);
    EXPECT_EQ (status.state, ContentStore::installed);
    EXPECT_EQ (job->done.load(), 71005);

    // Installed: starting again asks nothing of the server, in this store or a new one.
    server.clearLog();
    store->start (folder, spec, "Glass Verb");
    // A new store knows of no earlier job, so only the marker on disk can keep it from fetching.
    store = std::make_unique<ContentStore>();
    store->start (folder, spec, "Glass Verb");
    runMessageLoopFor (300);
    EXPECT_TRUE (server.requests().empty());

    // Without its marker, intact files are verified and kept: only the manifest is fetched.
    folder.getChildFile (".content.json").deleteFile();
    job = install (folder, spec);
    EXPECT_EQ (job->message, "");
    EXPECT_EQ (contentRequests(), 0);
    EXPECT_TRUE (ContentStore::isInstalled (folder, spec));
}
