/*
 * Checks the scripted server through JUCE's own web stream, so a real client judges the answers.
 * Each test starts its own server, scripts the routes, fetches from them and compares what the
 * client saw with the script or the server's log. The clients block, so the hanging case runs them
 * on threads of their own.
 */
#include "TestServer.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <chrono>
#include <thread>

using quorvane::test::TestResponse;
using quorvane::test::TestServer;

namespace
{
struct Fetched
{
    int status = 0;
    std::string body;
    bool error = false;
    juce::StringPairArray headers;
};

Fetched fetch (const std::string& url, const juce::String& extraHeaders = {})
{
    juce::WebInputStream stream (juce::URL (juce::String (url)), false);
    // Redirects are not followed, so a 3xx answer would reach the test as it is.
    stream.withExtraHeaders (extraHeaders).withConnectionTimeout (10000).withNumRedirectsToFollow (0);
    Fetched f;
    if (! stream.connect (nullptr))
    {
        // The status stays 0 here, which tells a failed connection from an HTTP error such as 404.
        f.error = true;
        return f;
    }
    f.status = stream.getStatusCode();
    f.headers = stream.getResponseHeaders();
    juce::MemoryOutputStream out;
    out.writeFromInputStream (stream, -1);
    f.body = out.toString().toStdString();
    // Asked after the body is read, because a transfer that breaks off shows only then.
    f.error = stream.isError();
    return f;
}
} // namespace

TEST (TestServer, answersScriptedRoutesAndLogsRequests)
{
    TestServer server;
    server.route ("/a.json", TestResponse::ok ("{\"x\":1}", "application/json"));

    // The query must reach the log but play no part in finding the route.
    auto f = fetch (server.url ("/a.json?t=5"), "X-Probe: yes");
    EXPECT_EQ (f.status, 200);
    EXPECT_EQ (f.body, "{\"x\":1}");
    EXPECT_EQ (f.headers["Content-Type"], "application/json");
    EXPECT_EQ (fetch (server.url ("/missing")).status, 404);

    const auto log = server.requests();
    ASSERT_EQ (log.size(), 2u);
    EXPECT_EQ (log[0].method, "GET");
    EXPECT_EQ (log[0].target, "/a.json?t=5");
    EXPECT_EQ (log[0].path, "/a.json");
    EXPECT_EQ (log[0].header ("x-probe"), "yes");
    EXPECT_EQ (server.countRequests ("/a.json"), 1);
}

TEST (TestServer, failsTheGivenNumberOfTimesThenSucceeds)
{
    TestServer server;
    server.failThenSucceed ("/f", 2, TestResponse::withStatus (503), TestResponse::ok ("fine"));
    EXPECT_EQ (fetch (server.url ("/f")).status, 503);
    EXPECT_EQ (fetch (server.url ("/f")).status, 503);
    EXPECT_EQ (fetch (server.url ("/f")).body, "fine");
    // The fourth request is past the end of the three scripted answers and shows that the last one
    // repeats.
    EXPECT_EQ (fetch (server.url ("/f")).body, "fine");
}

TEST (TestServer, servesByteRangesWhenAsked)
{
    TestServer server;
    auto r = TestResponse::ok ("0123456789");
    r.honourRanges = true;
    server.route ("/r", r);

    struct Case { const char* range; int status; const char* body; const char* contentRange; };
    // The first case sends no Range header and expects no Content-Range, which reads as an empty
    // string. The last starts at the body's length, the first position that can't be served.
    const Case cases[] = {
        { "", 200, "0123456789", "" },
        { "Range: bytes=4-", 206, "456789", "bytes 4-9/10" },
        { "Range: bytes=2-3", 206, "23", "bytes 2-3/10" },
        { "Range: bytes=10-", 416, "", "bytes */10" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.range);
        auto f = fetch (server.url ("/r"), c.range);
        EXPECT_EQ (f.status, c.status);
        EXPECT_EQ (f.body, c.body);
        EXPECT_EQ (f.headers["Content-Range"], juce::String (c.contentRange));
    }
}

TEST (TestServer, aShortBodyEndsInAnErrorAtTheClient)
{
    TestServer server;
    auto r = TestResponse::ok ("abc");
    // Three bytes arrive where ten were announced, so the client must report an error yet keep
    // what it got.
    r.declaredLength = 10;
    server.route ("/short", r);
    auto noLength = TestResponse::ok ("until close");
    // With no length announced, the close itself marks the end and is not an error.
    noLength.sendContentLength = false;
    server.route ("/close", noLength);

    auto f = fetch (server.url ("/short"));
    EXPECT_EQ (f.body, "abc");
    EXPECT_TRUE (f.error);
    auto g = fetch (server.url ("/close"));
    EXPECT_EQ (g.body, "until close");
    EXPECT_FALSE (g.error);
}

TEST (TestServer, stoppingEndsHungAnswersAndCountsOpenConnections)
{
    TestServer server;
    TestResponse hang;
    hang.hang = TestResponse::Hang::beforeHeaders;
    server.route ("/hang", hang);

    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back ([&] { fetch (server.url ("/hang")); });
    // Waits up to 5 seconds for all three requests to be logged. A connection is counted as open
    // before its request is read, so the maximum is settled by then.
    for (int i = 0; i < 500 && server.countRequests ("/hang") < 3; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    EXPECT_EQ (server.maxOpenConnections(), 3);

    const auto start = std::chrono::steady_clock::now();
    server.stop();
    // The clients can return only once their connections end, so joining them shows that the stop
    // released the hung answers.
    for (auto& c : clients)
        c.join();
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (5));
    // stop() has joined the connection threads, and each lowers the count before it ends.
    EXPECT_EQ (server.openConnections(), 0);
}
