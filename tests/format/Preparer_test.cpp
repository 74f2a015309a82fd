#include "FormatFixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <vector>

using namespace quorvane::test;

namespace
{
/** Completions as they arrive on the message thread. */
struct Outcomes
{
    WclapFormat::Preparer::Completion next()
    {
        const auto index = texts.size();
        texts.push_back ({});
        counts.push_back (0);
        return [this, index] (const juce::String& error) {
            texts[index] = error;
            ++counts[index];
        };
    }

    bool allArrived() const
    {
        for (auto c : counts)
            if (c == 0)
                return false;
        return true;
    }

    std::vector<juce::String> texts;
    std::vector<int> counts;
};

/** The threads of this process whose name is `name`. */
int threadsNamed (const juce::String& name)
{
    int count = 0;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        count += task.getChildFile ("comm").loadFileAsString().trim() == name ? 1 : 0;
    return count;
}
} // namespace

using Preparer = FormatFixture;

TEST_F (Preparer, reportsEachOutcomeOnce)
{
    server.route ("/m/gain.wasm", TestResponse::ok (guestBytes ("gain32.wasm")));
    server.route ("/m/gain64.wasm", TestResponse::ok (guestBytes ("gain64.wasm")));
    server.route ("/m/404.wasm", TestResponse::withStatus (404));
    server.route ("/m/broken.wasm", TestResponse::ok (notAModule()));

    WclapFormat::Preparer preparer;
    Outcomes outcomes;
    for (auto* path : { "/m/gain.wasm", "/m/gain64.wasm", "/m/404.wasm", "/m/broken.wasm" })
        preparer.prepare (url (path), outcomes.next());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return outcomes.allArrived(); }, 60000));
    runMessageLoopFor (100);

    EXPECT_EQ (outcomes.counts, (std::vector<int> { 1, 1, 1, 1 }));
    EXPECT_EQ (outcomes.texts[0], "");
    EXPECT_EQ (outcomes.texts[1], "");
    EXPECT_EQ (outcomes.texts[2], "Couldn't download the plug-in (HTTP 404)");
    EXPECT_EQ (outcomes.texts[3], "could not open WCLAP: unknown error");
    EXPECT_TRUE (WclapFormat::isDownloaded (url ("/m/gain.wasm")));
}

TEST_F (Preparer, aCachedModuleIsOpenedWithoutNetworkAndABrokenOneIsFetchedAgain)
{
    server.route ("/m/gain.wasm", TestResponse::ok (guestBytes ("gain32.wasm")));
    server.route ("/m/broken.wasm", TestResponse::ok (notAModule()));

    WclapFormat::Preparer preparer;
    Outcomes outcomes;
    for (int round = 0; round < 2; ++round)
    {
        preparer.prepare (url ("/m/gain.wasm"), outcomes.next());
        preparer.prepare (url ("/m/broken.wasm"), outcomes.next());
        ASSERT_TRUE (runMessageLoopUntil ([&] { return outcomes.allArrived(); }, 60000));
    }
    EXPECT_EQ (outcomes.texts[0], "");
    EXPECT_EQ (outcomes.texts[2], "");
    EXPECT_EQ (server.countRequests ("/m/gain.wasm"), 1);

    // A module the bridge can't open leaves the cache, so that the next try downloads it again.
    EXPECT_EQ (outcomes.texts[1], outcomes.texts[3]);
    EXPECT_FALSE (WclapFormat::isDownloaded (url ("/m/broken.wasm")));
    EXPECT_EQ (server.countRequests ("/m/broken.wasm"), 2);
}

TEST_F (Preparer, onlyAModuleTheBridgeRefusesLeavesTheCache)
{
    // A start that overruns its deadline (a loaded machine) says nothing about the file; one that
    // traps, or a file that doesn't compile, does. Both places that open modules decide alike.
    struct Case
    {
        const char* path;
        std::string module;
        const char* error;
        bool kept;
    };
    const Case cases[] = {
        { "/m/slow.wasm", moduleStarting ("(loop (br 0))"), "could not open WCLAP: Failed to start instance (timeout)", true },
        { "/m/traps.wasm", moduleStarting ("unreachable"), "could not open WCLAP: Failed to start instance (trap)", false },
        { "/m/broken.wasm", notAModule(), "could not open WCLAP: unknown error", false },
    };
    WclapFormat::Preparer preparer;
    WclapFormat format;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        server.route (c.path, TestResponse::ok (c.module));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Outcomes outcomes;
        preparer.prepare (url (c.path), outcomes.next());
        ASSERT_TRUE (runMessageLoopUntil ([&] { return outcomes.allArrived(); }, 60000));
        const bool keptByPreparer = WclapFormat::isDownloaded (url (c.path));

        juce::PluginDescription description;
        description.name = "Slow";
        description.pluginFormatName = "WCLAP";
        description.fileOrIdentifier = url (c.path);
        juce::String error;
        EXPECT_EQ (format.createInstanceFromDescription (description, 48000.0, 512, error), nullptr);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();

        EXPECT_EQ (outcomes.texts[0], c.error);
        EXPECT_EQ (error, c.error);
        EXPECT_EQ (keptByPreparer, c.kept);
        EXPECT_EQ (WclapFormat::isDownloaded (url (c.path)), c.kept);
        EXPECT_EQ (server.countRequests (c.path), c.kept ? 1 : 2) << "a refused module is fetched again";
    }
}

TEST_F (Preparer, runsTwoJobsAtOnceInQueueOrder)
{
    // Each answer is held back while the server counts how many are being answered at once.
    std::atomic<int> answering { 0 }, most { 0 };
    const auto module = guestBytes ("gain32.wasm");
    for (auto* path : { "/a.wasm", "/b.wasm", "/c.wasm" })
        server.handle (path, [&, module] (const TestRequest&) {
            const int now = ++answering;
            for (int seen = most.load(); now > seen && ! most.compare_exchange_weak (seen, now);)
                ;
            std::this_thread::sleep_for (std::chrono::milliseconds (400));
            --answering;
            return TestResponse::ok (module);
        });

    WclapFormat::Preparer preparer;
    Outcomes outcomes;
    for (auto* path : { "/a.wasm", "/b.wasm", "/c.wasm" })
        preparer.prepare (url (path), outcomes.next());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return outcomes.allArrived(); }, 60000));

    EXPECT_EQ (most.load(), 2);
    const auto requests = server.requests();
    ASSERT_EQ (requests.size(), 3u);
    EXPECT_EQ (requests[2].path, "/c.wasm");
    EXPECT_EQ (outcomes.texts, (std::vector<juce::String> { "", "", "" }));
    EXPECT_EQ (outcomes.counts, (std::vector<int> { 1, 1, 1 }));
}

TEST_F (Preparer, destructionStopsDownloadsAndDeliversNothing)
{
    auto hung = TestResponse::ok (std::string ("\0asm\x01\0\0\0", 8) + std::string (1 << 20, 'x'));
    hung.hang = TestResponse::Hang::afterHeaders;
    hung.hangAfterBytes = 70000;
    server.route ("/hung.wasm", hung);
    server.route ("/queued.wasm", TestResponse::ok (guestBytes ("gain32.wasm")));

    auto calls = std::make_shared<std::atomic<int>> (0);
    auto preparer = std::make_unique<WclapFormat::Preparer>();
    for (auto* path : { "/hung.wasm", "/hung.wasm", "/queued.wasm" })
        preparer->prepare (url (path), [calls] (const juce::String&) { ++*calls; });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return server.openConnections() == 2; }, 20000));

    // Both stalled downloads are cancelled at once, and the queued job never starts.
    const auto start = juce::Time::getMillisecondCounter();
    preparer.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, (juce::uint32) 5000);
    EXPECT_EQ (server.countRequests ("/queued.wasm"), 0);
    runMessageLoopFor (300);
    EXPECT_EQ (calls->load(), 0);
    EXPECT_FALSE (WclapFormat::isDownloaded (url ("/hung.wasm")));
}

TEST_F (Preparer, aJobStillCompilingWhenThePoolGoesIsWaitedFor)
{
    // A job inside the bridge can't be interrupted: the pool's end waits for it, so that no thread
    // of the pool runs on once the last plug-in instance (and perhaps the plug-in's code) is gone.
    const auto module = guestBytes ("demo_gainpan.wasm");
    ASSERT_FALSE (module.empty());
    server.route ("/m/big.wasm", TestResponse::ok (module));
    juce::String error;
    const auto bundle = WclapFormat::fetch (url ("/m/big.wasm"), error, {});
    ASSERT_NE (bundle, juce::File()) << error;
    // The runtime's own compile threads start with the first compile and take the name of the
    // thread that starts them (perhaps "Pool" too): they are there before the count is taken.
    ASSERT_EQ (WclapFormat::Preparer::openOnce (bundle), "");
    const int before = threadsNamed ("Pool");

    auto calls = std::make_shared<std::atomic<int>> (0);
    for (int round = 0; round < 4; ++round)
    {
        auto preparer = std::make_unique<WclapFormat::Preparer>();
        for (int i = 0; i < 2; ++i)
            preparer->prepare (url ("/m/big.wasm"), [calls] (const juce::String&) { ++*calls; });
        std::this_thread::sleep_for (std::chrono::milliseconds (5 * round));
        preparer.reset();
        EXPECT_EQ (threadsNamed ("Pool"), before) << "round " << round;
    }
    runMessageLoopFor (500);
    EXPECT_LE (calls->load(), 8) << "only jobs that ended before they were asked to stop report";
    EXPECT_TRUE (WclapFormat::isDownloaded (url ("/m/big.wasm")));
}
