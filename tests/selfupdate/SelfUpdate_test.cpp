/*
 * Runs the self-updater against a local HTTP server, a temporary home folder and scripts in place
 * of the opener and sometimes the verifier. A typical test publishes an installer with its
 * signature, makes an updater, starts it and runs the message loop until a report other than
 * progress arrives. It then compares the reports, the files in Downloads, the server's request log
 * and the arguments the opener recorded. The URL tests need none of this and call the name check
 * directly. The last tests destroy the updater at a chosen stage and look for leftover processes,
 * files and reports.
 */
#include "catalog/SelfUpdate.h"
#include "ContentOrigin.h"
#include "Fixtures.h"
#include "JuceTestSupport.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using quorvane::test::Scripts;
using quorvane::test::SigningKey;
using quorvane::test::TestResponse;
using quorvane::test::TestServer;

TEST (SelfUpdateUrls, acceptsOnlyTheMakersInstallers)
{
    const juce::String origin = "https://cdn.quorvane.test";
    struct Case
    {
        juce::String url;
        juce::String name; // empty: refused
    };
    // An accepted URL yields its last path segment, unescaped, with `+` read as a space. The
    // origin and folder must match in exact case, though the extension may be `.PKG`. Escaped
    // separators are refused because they would turn into real ones once the name is unescaped:
    // `a%2FRack.pkg` would become `a/Rack.pkg`.
    const Case cases[] = {
        { origin + "/plugins/Orlix/Quorvane%20Rack%202.pkg", "Quorvane Rack 2.pkg" },
        { origin + "/plugins/Orlix/Quorvane+Rack.pkg", "Quorvane Rack.pkg" },
        { origin + "/plugins/Orlix/RACK.PKG", "RACK.PKG" },
        { origin + "/plugins/Orlix/2.0/Rack.pkg", "Rack.pkg" },
        { "http://cdn.quorvane.test/plugins/Orlix/Rack.pkg", {} },     // not https
        { "HTTPS://cdn.quorvane.test/plugins/Orlix/Rack.pkg", {} },    // prefix in another case
        { "https://CDN.quorvane.test/plugins/Orlix/Rack.pkg", {} },
        { origin + "/plugins/orlix/Rack.pkg", {} },
        { origin + "/plugins/Rack.pkg", {} },
        { origin + ".evil.test/plugins/Orlix/Rack.pkg", {} },          // another host
        { "https://evil.test/" + origin + "/plugins/Orlix/Rack.pkg", {} },
        { origin + "/plugins/Orlix/", {} },
        { origin + "/plugins/Orlix/.pkg", {} },
        { origin + "/plugins/Orlix/.Rack.pkg", {} },
        { origin + "/plugins/Orlix/a%2FRack.pkg", {} },                // an escaped "/"
        { origin + "/plugins/Orlix/a%5CRack.pkg", {} },                // "\"
        { origin + "/plugins/Orlix/C%3ARack.pkg", {} },                // ":"
        { origin + "/plugins/Orlix/Rack.pkg?v=2", {} },
        { origin + "/plugins/Orlix/Rack.pkg.zip", {} },
        { origin + "/plugins/Orlix/Rack.dmg", {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ (SelfUpdate::installerName (c.url, origin), c.name) << c.url;
}

TEST (SelfUpdateUrls, acceptsPlainHttpOnlyFromALoopbackServerInADevelopmentBuild)
{
    const juce::String local = "http://127.0.0.1:8123";
    const juce::String url = local + "/plugins/Orlix/Rack.pkg";
    // Compared with the build's own flag, so the test holds in both kinds of build: a name is
    // expected where development origins are on, an empty string where they are off.
    EXPECT_EQ (SelfUpdate::installerName (url, local).isNotEmpty(), rack::ContentOrigin::developmentOrigins);
    EXPECT_EQ (SelfUpdate::installerName ("http://example.test/plugins/Orlix/Rack.pkg", "http://example.test"), "");
    EXPECT_EQ (SelfUpdate::installerName (url, local + "/"), ""); // not an origin
}

class SelfUpdateTest : public ::testing::Test
{
protected:
    // One call of the updater's callback. The fixture keeps them in order of arrival, so the last
    // one tells how a run stands.
    struct Report
    {
        juce::String state;
        double progress;
        juce::String error;
    };

    SelfUpdateTest()
    {
        if (auto* value = std::getenv ("XDG_DOWNLOAD_DIR"))
            savedDownloadDir = value;
        // With the variable set, the download folder could lie outside the temporary home, and
        // `downloads()` would look in the wrong place. The value is kept so that the destructor
        // can put it back.
        unsetenv ("XDG_DOWNLOAD_DIR");
    }

    ~SelfUpdateTest() override
    {
        // The updater goes first, while the environment, the server and `reports` that it may
        // still use are as they were during the test.
        updater.reset();
        if (savedDownloadDir.isNotEmpty())
            setenv ("XDG_DOWNLOAD_DIR", savedDownloadDir.toRawUTF8(), 1);
    }

    SelfUpdate::Settings settings() const
    {
        SelfUpdate::Settings s;
        s.origin = server.origin();
        s.publicKey = maker.publicKeyBase64();
        s.verifierProgram = "openssl";
        // An opener that succeeds and records its arguments. Tests that need a failing or hanging
        // one replace this field before calling `make`.
        s.openerProgram = scripts.recorder ("opener", 0).getFullPathName();
        return s;
    }

    // Replaces any earlier updater; the old one is destroyed only after the new one has been
    // built. The callback holds `this` and appends to `reports`, so the updater must not outlive
    // the fixture.
    void make (const SelfUpdate::Settings& s)
    {
        updater = std::make_unique<SelfUpdate> (
            [this] (const juce::String& state, double progress, const juce::String& error) {
                reports.push_back ({ state, progress, error });
            },
            s);
    }

    /** Serves `body` as installer `name` with the maker's signature beside it; answers its URL. */
    juce::String publish (const juce::String& name, const std::string& body, TestResponse response = {})
    {
        // Status and body are overwritten, while the caller's other choices in `response`, such as
        // delays or a false length, stay in force.
        response.status = 200;
        response.body = body;
        // `name` goes into the route as given, so a name with escapes must be passed in its
        // escaped form.
        const auto path = "/plugins/Orlix/" + name.toStdString();
        server.route (path, response);
        const auto signature = maker.sign (body.data(), body.size());
        // The size is passed along because a raw signature may contain zero bytes, at which a
        // plain C string would end.
        server.route (path + ".sig", TestResponse::ok (std::string ((const char*) signature.getData(), signature.getSize())));
        return server.url (path);
    }

    // The run has ended once the newest report is not progress. A report left from an earlier run
    // would satisfy this at once, so clear `reports` before starting again in the same test.
    bool waitForEnd (int timeoutMs = 60000)
    {
        return quorvane::test::runMessageLoopUntil ([this] { return ! reports.empty() && reports.back().state != "progress"; },
                                                    timeoutMs);
    }

    bool waitFor (const std::function<bool()>& condition)
    {
        return quorvane::test::runMessageLoopUntil (condition, 60000);
    }

    /** Makes an updater whose verifier takes a moment before the real check, starts installer
        `name` at `url`, and returns once its check has begun, so that a test can act meanwhile. */
    bool startAndWaitForTheCheck (const std::string& name, const juce::String& url)
    {
        auto s = settings();
        // `exec` with `"$@"` hands the arguments on unchanged and makes openssl's exit code the
        // script's own, so the verdict is the real one, one second later.
        s.verifierProgram = scripts.write ("slow-openssl", "sleep 1\nexec openssl \"$@\"").getFullPathName();
        make (s);
        updater->start (url);
        // The signature request marks the moment: the script still has its second to sleep after
        // it, which is the time a test has to act.
        return waitFor ([&] { return server.countRequests ("/plugins/Orlix/" + name + ".sig") == 1; });
    }

    juce::File downloads() const { return home.getFolder().getChildFile ("Downloads"); }

    // Lists folders and hidden files too, so a forgotten temporary file shows up. A missing
    // Downloads folder gives an empty list. The sort is by character code, which puts `Rack
    // (2).pkg` before `Rack.pkg`, since a space comes before a dot.
    juce::StringArray filesInDownloads() const
    {
        juce::StringArray names;
        for (auto& f : downloads().findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (f.getFileName());
        names.sort (false);
        return names;
    }

    static std::string bytes (size_t size)
    {
        std::string s (size, '\0');
        // The `i / 251` term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but
        // byte 256 is (33536 + 1) & 0xff = 1. A block stored at the wrong place or twice therefore
        // changes the content.
        for (size_t i = 0; i < size; ++i)
            s[i] = (char) ((i * 131 + i / 251) & 0xff);
        return s;
    }

    /** The last report is this failure, and every one before it was progress. */
    void expectFailure (const juce::String& error)
    {
        // Calling `back()` on an empty vector is undefined, so this check has to stop the helper.
        ASSERT_FALSE (reports.empty());
        EXPECT_EQ (reports.back().state, "failed");
        EXPECT_EQ (reports.back().progress, 0.0);
        EXPECT_EQ (reports.back().error, error);
        for (size_t i = 0; i + 1 < reports.size(); ++i)
            EXPECT_EQ (reports[i].state, "progress");
    }

    const quorvane::test::ScopedTemporaryHome home;
    juce::String savedDownloadDir;
    TestServer server;
    const Scripts scripts;
    const SigningKey maker;
    std::vector<Report> reports;
    // Declared last, so the things it works with are built before it; the settings it gets are
    // made from `server`, `maker` and `scripts`.
    std::unique_ptr<SelfUpdate> updater;
};

TEST_F (SelfUpdateTest, reportsEachWholePercentOnceThenOpensTheCheckedInstaller)
{
    const auto body = bytes (1 << 20);
    const auto url = publish ("QuorvaneRack-2.0.pkg", body);
    make (settings());

    updater->start (url);
    ASSERT_TRUE (waitForEnd());

    ASSERT_GE (reports.size(), 20u);
    double last = -1.0;
    for (size_t i = 0; i + 1 < reports.size(); ++i)
    {
        EXPECT_EQ (reports[i].state, "progress");
        // Strictly rising whole percents between 0 and 1 mean that none is reported twice, which
        // allows at most 101 progress reports.
        EXPECT_GT (reports[i].progress, last);
        // Compares with a small tolerance, because a fraction such as 0.07 times 100 need not come
        // out as exactly 7 in floating point.
        EXPECT_DOUBLE_EQ (reports[i].progress * 100.0, std::round (reports[i].progress * 100.0));
        EXPECT_LE (reports[i].progress, 1.0);
        EXPECT_EQ (reports[i].error, "");
        last = reports[i].progress;
    }
    EXPECT_EQ (reports.back().state, "opened");
    EXPECT_EQ (reports.back().progress, 1.0);
    EXPECT_EQ (reports.back().error, "");

    const auto installer = downloads().getChildFile ("QuorvaneRack-2.0.pkg");
    // The installer is the only file left: neither the temporary download nor the signature stays
    // beside it.
    EXPECT_EQ (filesInDownloads(), juce::StringArray { "QuorvaneRack-2.0.pkg" });
    juce::MemoryBlock stored;
    installer.loadFileAsData (stored);
    EXPECT_EQ (std::string ((const char*) stored.getData(), stored.getSize()), body);
    EXPECT_EQ (scripts.recorded ("opener"), juce::StringArray { installer.getFullPathName() });
}

TEST_F (SelfUpdateTest, aDownloadOfUnknownLengthShowsNoProgress)
{
    TestResponse unannounced;
    unannounced.sendContentLength = false;
    const auto url = publish ("Rack.pkg", bytes (300000), unannounced);
    make (settings());

    updater->start (url);
    ASSERT_TRUE (waitForEnd());
    // Without a length there is no fraction to compute, so the final report is the only one.
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].state, "opened");
    EXPECT_EQ (downloads().getChildFile ("Rack.pkg").getSize(), 300000);
}

TEST_F (SelfUpdateTest, anEscapedNameIsStoredUnescaped)
{
    // The server knows the file by its escaped path; only the stored name has `%20` and `+` turned
    // into spaces.
    const auto url = publish ("Quorvane%20Rack+2.pkg", bytes (3000));
    make (settings());

    updater->start (url);
    ASSERT_TRUE (waitForEnd());
    EXPECT_EQ (reports.back().state, "opened");
    EXPECT_EQ (filesInDownloads(), juce::StringArray { "Quorvane Rack 2.pkg" });
}

TEST_F (SelfUpdateTest, anHttpErrorFailsWithItsStatusAndLeavesNothing)
{
    server.route ("/plugins/Orlix/Rack.pkg", TestResponse::withStatus (404, "not here"));
    make (settings());

    updater->start (server.url ("/plugins/Orlix/Rack.pkg"));
    ASSERT_TRUE (waitForEnd());
    expectFailure ("the download failed (404)");
    EXPECT_EQ (filesInDownloads(), juce::StringArray());
    // A failed download ends the run before the signature is asked for.
    EXPECT_EQ (server.countRequests ("/plugins/Orlix/Rack.pkg.sig"), 0);
    EXPECT_EQ (scripts.recorded ("opener"), juce::StringArray());
}

TEST_F (SelfUpdateTest, aBodyCutShortOfItsLengthFailsAndLeavesNothing)
{
    TestResponse cut;
    cut.declaredLength = 9000; // then the connection closes after 5000 bytes
    const auto url = publish ("Rack.pkg", bytes (5000), cut);
    make (settings());

    updater->start (url);
    ASSERT_TRUE (waitForEnd());
    // The status was 200, so unlike an HTTP error this message carries no number.
    expectFailure ("the download failed");
    EXPECT_EQ (filesInDownloads(), juce::StringArray());
    EXPECT_EQ (server.countRequests ("/plugins/Orlix/Rack.pkg.sig"), 0);
}

TEST_F (SelfUpdateTest, aRefusalAtStartIsAnsweredAtOnceWithoutARequest)
{
    const auto url = publish ("Rack.pkg", bytes (5000));
    struct Case
    {
        const char* what;
        juce::String url;
        std::function<void (SelfUpdate::Settings&)> arrange;
        juce::String error;
    };
    // All three refusals depend only on the address and the settings, so they can be decided
    // before any connection is made.
    const Case cases[] = {
        { "an address elsewhere", "https://elsewhere.test/plugins/Orlix/Rack.pkg", [] (SelfUpdate::Settings&) {},
          "not one of our installers" },
        { "no key configured", url, [] (SelfUpdate::Settings& s) { s.publicKey = {}; }, "couldn't check the installer" },
        { "a key that is no Ed25519 key", url, [] (SelfUpdate::Settings& s) { s.publicKey = "bm90IGEga2V5"; },
          "couldn't check the installer" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        reports.clear();
        auto s = settings();
        c.arrange (s);
        make (s);
        updater->start (c.url);
        // No message loop has run since `start`, so the report must have come from within that
        // call.
        ASSERT_EQ (reports.size(), 1u);
        expectFailure (c.error);
        EXPECT_TRUE (server.requests().empty());
        EXPECT_EQ (filesInDownloads(), juce::StringArray());
    }
}

TEST_F (SelfUpdateTest, aServerThatCannotBeReachedMeansTheDownloadCouldNotStart)
{
    auto s = settings();
    {
        // The server lives only in this block. Its origin stays well formed, but nothing listens
        // there any more when the download starts.
        TestServer gone;
        s.origin = gone.origin();
    }
    make (s);
    updater->start (s.origin + "/plugins/Orlix/Rack.pkg");
    EXPECT_TRUE (reports.empty()); // the connection is made off the message thread
    ASSERT_TRUE (waitForEnd());
    expectFailure ("couldn't start the download");
    EXPECT_EQ (filesInDownloads(), juce::StringArray());
}

TEST_F (SelfUpdateTest, anExistingInstallerIsKeptAndTheNewOneTakesTheNextFreeName)
{
    const auto url = publish ("Rack.pkg", bytes (5000));
    downloads().createDirectory();
    downloads().getChildFile ("Rack.pkg").replaceWithText ("the older one");
    auto s = settings();
    s.openerProgram = scripts.recorder ("opener", 1).getFullPathName(); // the opener fails
    make (s);

    updater->start (url);
    ASSERT_TRUE (waitForEnd());
    // Failing to open does not delete the checked installer. The message names the file as it was
    // stored, so the user can find it.
    expectFailure ("couldn't open Rack (2).pkg");
    EXPECT_EQ (downloads().getChildFile ("Rack.pkg").loadFileAsString(), "the older one");
    EXPECT_EQ (downloads().getChildFile ("Rack (2).pkg").getSize(), 5000);
    EXPECT_EQ (filesInDownloads(), (juce::StringArray { "Rack (2).pkg", "Rack.pkg" }));
}

TEST_F (SelfUpdateTest, anInstallerThatIsNotProvenTheMakersIsDeletedUnopened)
{
    const SigningKey stranger;
    struct Case
    {
        const char* what;
        std::function<void (SelfUpdate::Settings&)> arrange;
        juce::String error;
        int signatureRequests;
    };
    const Case cases[] = {
        { "signed by someone else",
          [&] (SelfUpdate::Settings& s) { s.publicKey = stranger.publicKeyBase64(); },
          "the installer isn't signed by Quorvane", 1 },
        { "no signature on the server",
          [&] (SelfUpdate::Settings&) { server.removeRoute ("/plugins/Orlix/Rack.pkg.sig"); },
          "the installer isn't signed by Quorvane", 1 },
        { "no verifier", [] (SelfUpdate::Settings& s) { s.verifierProgram = "/nonexistent/openssl"; },
          "couldn't check the installer", 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        reports.clear();
        server.clearLog();
        // Publishing in each round restores the signature route that the second case removes. It
        // has to come before `arrange`, or that removal would be undone.
        const auto url = publish ("Rack.pkg", bytes (5000));
        auto s = settings();
        c.arrange (s);
        make (s);

        updater->start (url);
        ASSERT_TRUE (waitForEnd());
        expectFailure (c.error);
        EXPECT_EQ (server.countRequests ("/plugins/Orlix/Rack.pkg.sig"), c.signatureRequests);
        EXPECT_EQ (filesInDownloads(), juce::StringArray());
        EXPECT_EQ (scripts.recorded ("opener"), juce::StringArray());
    }
}

TEST_F (SelfUpdateTest, aSecondStartWhileDownloadingChangesNothing)
{
    TestResponse slow;
    // 256 KiB in pieces of 8 KiB are 32 pieces; at 20 ms each the download lasts over half a
    // second, long enough for the two further starts to fall within it.
    slow.chunkBytes = 8192;
    slow.chunkDelayMs = 20;
    const auto first = publish ("First.pkg", bytes (256 * 1024), slow);
    const auto second = publish ("Second.pkg", bytes (1000));
    make (settings());

    updater->start (first);
    // The first progress report proves that the download is under way before the next start is
    // tried.
    ASSERT_TRUE (waitFor ([this] { return ! reports.empty(); }));
    updater->start (second);
    updater->start ("https://elsewhere.test/plugins/Orlix/Third.pkg"); // not even a refusal is reported
    ASSERT_TRUE (waitForEnd());

    EXPECT_EQ (reports.back().state, "opened");
    for (size_t i = 0; i + 1 < reports.size(); ++i)
        EXPECT_EQ (reports[i].state, "progress");
    EXPECT_EQ (server.countRequests ("/plugins/Orlix/Second.pkg"), 0);
    EXPECT_EQ (filesInDownloads(), juce::StringArray { "First.pkg" });
}


TEST_F (SelfUpdateTest, aSecondStartDuringTheCheckIsIgnoredAndTheFirstKeepsItsOwnFiles)
{
    const auto first = publish ("First.pkg", bytes (4000));
    const auto second = publish ("Second.pkg", bytes (1000));
    ASSERT_TRUE (startAndWaitForTheCheck ("First.pkg", first));
    updater->start (second);
    ASSERT_TRUE (waitForEnd());

    EXPECT_EQ (reports.back().state, "opened");
    EXPECT_EQ (server.countRequests ("/plugins/Orlix/Second.pkg"), 0);
    EXPECT_EQ (filesInDownloads(), juce::StringArray { "First.pkg" });
    // The opener gets the first installer's path, so the ignored start has not changed what is
    // being checked or opened.
    EXPECT_EQ (scripts.recorded ("opener"), juce::StringArray { downloads().getChildFile ("First.pkg").getFullPathName() });

    // Once the first has ended, the next start is accepted.
    reports.clear();
    updater->start (second);
    ASSERT_TRUE (waitForEnd());
    EXPECT_EQ (reports.back().state, "opened");
    EXPECT_EQ (filesInDownloads(), (juce::StringArray { "First.pkg", "Second.pkg" }));
}

TEST_F (SelfUpdateTest, theFinalMoveNeverReplacesAFileThatAppearedMeanwhile)
{
    const auto url = publish ("Rack.pkg", bytes (4000));
    ASSERT_TRUE (startAndWaitForTheCheck ("Rack.pkg", url));
    // `Rack.pkg` was still free when the download began. The file written here takes the name
    // during the check, so the updater has to notice it at the final move and use `Rack (2).pkg`.
    downloads().getChildFile ("Rack.pkg").replaceWithText ("saved by the user meanwhile");
    ASSERT_TRUE (waitForEnd());

    EXPECT_EQ (reports.back().state, "opened");
    EXPECT_EQ (downloads().getChildFile ("Rack.pkg").loadFileAsString(), "saved by the user meanwhile");
    EXPECT_EQ (filesInDownloads(), (juce::StringArray { "Rack (2).pkg", "Rack.pkg" }));
    EXPECT_EQ (downloads().getChildFile ("Rack (2).pkg").getSize(), 4000);
    EXPECT_EQ (scripts.recorded ("opener"), juce::StringArray { downloads().getChildFile ("Rack (2).pkg").getFullPathName() });
}

// A helper program that never answers: it writes its process id to `pidFile` and sleeps.
static juce::String hangingProgram (const Scripts& scripts, const juce::File& pidFile)
{
    // `exec` keeps the process id, so the number the shell wrote is that of the sleeping program,
    // and a test can watch for its end. The quotes allow for spaces in the path.
    return scripts.write ("hang", "echo $$ > '" + pidFile.getFullPathName() + "'\nexec sleep 1200").getFullPathName();
}

// Takes the settings by value, so the caller's copy stays as it was.
static SelfUpdate::Settings withHangingVerifier (SelfUpdate::Settings s, const Scripts& scripts, const juce::File& pidFile,
                                                 int timeLimitMs)
{
    s.verifierProgram = hangingProgram (scripts, pidFile);
    s.checkTimeLimitMs = timeLimitMs;
    return s;
}

static int processIdIn (const juce::File& pidFile)
{
    // A missing or empty file reads as 0, which is no program's id, so tests poll for a value
    // above 0 to learn that the program has started.
    return pidFile.loadFileAsString().trim().getIntValue();
}

TEST_F (SelfUpdateTest, aVerifierPastItsTimeLimitIsKilledAndNothingIsOpened)
{
    const auto url = publish ("Rack.pkg", bytes (4000));
    const auto pidFile = scripts.getFolder().getChildFile ("verifier.pid");
    make (withHangingVerifier (settings(), scripts, pidFile, 500));

    updater->start (url);
    ASSERT_TRUE (waitForEnd());
    expectFailure ("couldn't check the installer");
    // The updater reports only that it couldn't check. Whether the program was really ended is
    // asked of the system, through the id it wrote.
    EXPECT_TRUE (quorvane::test::processEnds (processIdIn (pidFile)));
    EXPECT_EQ (filesInDownloads(), juce::StringArray());
    EXPECT_EQ (scripts.recorded ("opener"), juce::StringArray());
}

TEST_F (SelfUpdateTest, destroyingMidDownloadStopsItAndLeavesNoTemporaryFile)
{
    TestResponse stalls;
    stalls.hang = TestResponse::Hang::afterHeaders;
    // 4096 of 1048576 bytes is less than half a percent, so the transfer stalls near its start and
    // cannot finish before the updater is destroyed.
    stalls.hangAfterBytes = 4096;
    const auto url = publish ("Rack.pkg", bytes (1 << 20), stalls);
    make (settings());

    updater->start (url);
    ASSERT_TRUE (waitFor ([this] { return ! reports.empty(); })); // connected, the first bytes are in
    EXPECT_EQ (filesInDownloads(), juce::StringArray { "Rack.pkg.download" });

    const auto seen = reports.size();
    updater.reset();
    // A report already queued when the updater went away would be delivered in this time; the
    // unchanged count shows that none is.
    quorvane::test::runMessageLoopFor (300);
    EXPECT_EQ (reports.size(), seen);
    EXPECT_EQ (filesInDownloads(), juce::StringArray());
}

TEST_F (SelfUpdateTest, destroyingDuringTheCheckKillsTheVerifierAtOnce)
{
    const auto url = publish ("Rack.pkg", bytes (4000));
    const auto pidFile = scripts.getFolder().getChildFile ("verifier.pid");
    // Ten minutes, so that the time limit cannot be what ends the verifier in this test.
    make (withHangingVerifier (settings(), scripts, pidFile, 600000));

    updater->start (url);
    ASSERT_TRUE (waitFor ([&] { return processIdIn (pidFile) > 0; }));

    const auto before = std::chrono::steady_clock::now();
    updater.reset();
    // Far below the verifier's time limit: the destructor did not wait for it.
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (60));
    EXPECT_TRUE (quorvane::test::processEnds (processIdIn (pidFile)));
    const auto seen = reports.size();
    quorvane::test::runMessageLoopFor (300);
    EXPECT_EQ (reports.size(), seen);
    // Destroying the updater is not a failure to report: the last thing heard is still progress
    // from the download.
    EXPECT_EQ (reports.back().state, "progress");
    EXPECT_EQ (filesInDownloads(), juce::StringArray());
}

TEST_F (SelfUpdateTest, destroyingWhileTheOpenerRunsStopsItAndKeepsTheInstaller)
{
    const auto url = publish ("Rack.pkg", bytes (4000));
    const auto pidFile = scripts.getFolder().getChildFile ("opener.pid");
    auto s = settings();
    s.openerProgram = hangingProgram (scripts, pidFile);
    s.openTimeLimitMs = 600000;
    make (s);

    updater->start (url);
    ASSERT_TRUE (waitFor ([&] { return processIdIn (pidFile) > 0; }));
    const auto seen = reports.size();
    updater.reset();
    EXPECT_TRUE (quorvane::test::processEnds (processIdIn (pidFile)));
    quorvane::test::runMessageLoopFor (300);
    EXPECT_EQ (reports.size(), seen);
    // By the time the opener runs, the installer has passed its check and has its final name, so
    // stopping the opener leaves it in place, unlike in the two tests above.
    EXPECT_EQ (filesInDownloads(), juce::StringArray { "Rack.pkg" });
}
