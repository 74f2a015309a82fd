/*
 * Checks the HTTP transfers and the background jobs of the catalog code against a local server.
 * The transfer tests route canned responses, some of them cut short, slow or hanging, and compare
 * what download and post hand back: an empty result stands for failure, and post also reports a
 * status. The job tests launch lambdas that report through atomics, because they run on other
 * threads. Destroying the owner has to cancel running transfers and wait for their jobs, which the
 * last test times.
 */
#include "catalog/BackgroundWork.h"

#include "JuceTestSupport.h"
#include "Polling.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using quorvane::test::TestResponse;
using quorvane::test::TestServer;
using rack::BackgroundWork;

namespace
{
// An empty block becomes an empty string, which is how the tables below spell "nothing was
// returned".
std::string text (const juce::MemoryBlock& block)
{
    return block.toString().toStdString();
}

/** Whether `done()` became true within `ms` (20 s unless given). */
template <typename Predicate>
bool waitFor (Predicate done, int ms = 20000)
{
    return quorvane::test::waitUntil (done, ms);
}
} // namespace

TEST (BackgroundWork, downloadKeepsOnlyWholeBodiesWithinTheLimit)
{
    TestServer server;
    server.route ("/ok", TestResponse::ok ("hello"));
    server.route ("/missing", TestResponse::withStatus (404, "nope"));
    server.route ("/empty", TestResponse::ok (""));
    auto closeDelimited = TestResponse::ok ("until close");
    // Without a declared length the client can tell the end of the body only by the connection
    // closing.
    closeDelimited.sendContentLength = false;
    server.route ("/close", closeDelimited);
    auto cutShort = TestResponse::ok ("half an im");
    // Ten bytes are sent but 20 are declared, so the close comes too early and the part that did
    // arrive must be dropped.
    cutShort.declaredLength = 20;
    server.route ("/short", cutShort);
    server.route ("/big", TestResponse::ok (std::string (2000, 'x')));
    auto bigWithoutLength = TestResponse::ok (std::string (2000, 'x'));
    // With no length to check up front, the limit of 1000 can be noticed only while the 2000 bytes
    // are arriving.
    bigWithoutLength.sendContentLength = false;
    server.route ("/big-unannounced", bigWithoutLength);
    auto slow = TestResponse::ok ("slow but whole");
    // The 14 bytes go out as 4, 4, 4 and 2 with pauses between them, so one read cannot be taken
    // for the whole body.
    slow.chunkBytes = 4;
    slow.chunkDelayMs = 20;
    server.route ("/slow", slow);
    server.route ("/moved", TestResponse::redirect (302, server.url ("/ok")));

    // The second value decides whether redirects are followed. The two redirect cases below differ
    // in nothing else.
    const BackgroundWork::Limits small { 1000, true }, guarded { 1000, false };
    struct Case { const char* what; const char* path; BackgroundWork::Limits limits; std::string body; };
    const Case cases[] = {
        { "a 200 with a body gives the body", "/ok", small, "hello" },
        { "a 404 gives nothing", "/missing", small, "" },
        { "an empty 200 gives nothing", "/empty", small, "" },
        { "a body ended by the close is whole", "/close", small, "until close" },
        { "a body cut short of its length gives nothing", "/short", small, "" },
        { "an announced body over the limit gives nothing", "/big", small, "" },
        { "an unannounced body over the limit gives nothing", "/big-unannounced", small, "" },
        { "a slow body arrives whole", "/slow", small, "slow but whole" },
        { "a redirect is followed where allowed", "/moved", small, "hello" },
        { "a redirect fails where an allow-list guards the URL", "/moved", guarded, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (text (BackgroundWork::download (server.url (c.path), 10000, c.limits)), c.body);
    }
    EXPECT_EQ (server.countRequests ("/ok"), 2); // once directly, once through the followed redirect
}

TEST (BackgroundWork, downloadWithoutLimitsTakesAPageAndNothingLarger)
{
    // The limit is inclusive: a page of exactly this many bytes arrives whole, and one byte more
    // gives an empty block.
    const auto limit = size_t (BackgroundWork::pageDocument.maxBytes);
    TestServer server;
    server.route ("/index.html", TestResponse::ok (std::string (limit, 'p')));
    server.route ("/huge.html", TestResponse::ok (std::string (limit + 1, 'p')));
    server.route ("/moved.html", TestResponse::redirect (302, server.url ("/index.html")));
    EXPECT_EQ (BackgroundWork::download (server.url ("/index.html"), 8000).getSize(), limit);
    EXPECT_EQ (BackgroundWork::download (server.url ("/moved.html"), 8000).getSize(), limit);
    EXPECT_TRUE (BackgroundWork::download (server.url ("/huge.html"), 8000).isEmpty());
}

TEST (BackgroundWork, postReturnsTheStatusAndTheReplyOfErrorsToo)
{
    TestServer server;
    server.route ("/api", TestResponse::withStatus (500, "{\"error\":\"broken\"}"));

    // Starting at -1 shows that post really wrote the status, since 0 is itself a meaningful
    // answer further down.
    int status = -1;
    EXPECT_EQ (BackgroundWork::post (server.url ("/api"), "{\"a\":1}", 15000, status), "{\"error\":\"broken\"}");
    EXPECT_EQ (status, 500);
    const auto log = server.requests();
    ASSERT_EQ (log.size(), 1u);
    EXPECT_EQ (log[0].method, "POST");
    EXPECT_EQ (log[0].body, "{\"a\":1}");
    EXPECT_EQ (log[0].header ("content-type"), "application/json");

    // The URL is taken while the server runs. After stop() nothing answers there, and post reports
    // that as status 0 with an empty reply.
    const auto gone = server.url ("/api");
    server.stop();
    status = -1;
    EXPECT_EQ (BackgroundWork::post (gone, "{}", 15000, status), "");
    EXPECT_EQ (status, 0);
}

TEST (BackgroundWork, launchRunsEachJobOnANamedThreadAndDropsFinishedOnes)
{
    BackgroundWork work;
    std::atomic<int> finished { 0 };
    std::string name;
    work.launch ([&] {
        // The plain string must be written before the atomic increment. The test reads it after
        // seeing the count reach 2, and that order makes the read free of a race.
        name = juce::Thread::getCurrentThread()->getThreadName().toStdString();
        ++finished;
    });
    work.launch ([&] { ++finished; });
    ASSERT_TRUE (waitFor ([&] { return finished == 2; }));
    // The threads may still be on their way out after the functions returned.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));

    std::atomic<bool> release { false };
    // This job stays alive until it is released or its thread is asked to exit, so it is still
    // running when the jobs are counted.
    work.launch ([&] { while (! release && ! juce::Thread::currentThreadShouldExit()) juce::Thread::sleep (1); });
    // Three jobs were launched, but the two finished ones no longer count. Without the pause
    // above, their threads could still be ending and the count could be higher.
    EXPECT_EQ (work.numJobs(), 1u);
    EXPECT_EQ (name, "Quorvane background work");
    release = true;
}

TEST (BackgroundWork, destroyingTheOwnerCancelsHungTransfersPromptly)
{
    TestServer server;
    TestResponse hangBefore, hangAfter;
    hangBefore.hang = TestResponse::Hang::beforeHeaders;
    hangAfter.hang = TestResponse::Hang::afterHeaders;
    hangAfter.body = std::string (100, 'y');
    // The headers and 10 of the 100 bytes arrive before the stall, so this transfer hangs in the
    // middle of its body.
    hangAfter.hangAfterBytes = 10;
    server.route ("/hang-before", hangBefore);
    server.route ("/hang-after", hangAfter);

    std::atomic<int> returned { 0 }, empty { 0 };
    auto work = std::make_unique<BackgroundWork>();
    for (auto* path : { "/hang-before", "/hang-after" })
        work->launch ([&, url = server.url (path)] {
            // The 60 s timeout is far above the 5 s allowed below, so a prompt return can come
            // only from the cancellation.
            if (BackgroundWork::download (url, 60000, BackgroundWork::catalogDocument).isEmpty())
                ++empty;
            ++returned;
        });
    std::atomic<int> postStatus { -1 };
    work->launch ([&, url = server.url ("/hang-before")] {
        int status = -1;
        if (BackgroundWork::post (url, "{}", 60000, status).isEmpty())
            ++empty;
        postStatus = status;
        ++returned;
    });
    // The download and the post both ask for /hang-before, hence two requests there and one for
    // /hang-after. All three transfers are under way once this holds.
    ASSERT_TRUE (waitFor ([&] { return server.countRequests ("/hang-before") == 2 && server.countRequests ("/hang-after") == 1; }));
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    const auto start = std::chrono::steady_clock::now();
    work.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (5));
    // The counters are read without polling: the destructor must not return before the three jobs
    // have.
    EXPECT_EQ (returned, 3);
    EXPECT_EQ (empty, 3);
    EXPECT_EQ (postStatus, 0); // a cancelled post got no answer
}
