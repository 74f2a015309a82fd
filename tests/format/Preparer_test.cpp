#include "FormatFixture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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

/** While it lives, the process has no file descriptor left: the soft limit is lowered to just above
    the highest descriptor open and every free one below it is taken. Both are given back at its end,
    so that only what runs meanwhile finds none. */
class NoFileDescriptorsLeft
{
public:
    NoFileDescriptorsLeft()
    {
        int highest = 2;
        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
            highest = std::max (highest, std::atoi (entry.path().filename().c_str()));
        taken.reserve ((size_t) highest + 64);
        ::getrlimit (RLIMIT_NOFILE, &saved);
        auto lowered = saved;
        lowered.rlim_cur = (rlim_t) highest + 1;
        ::setrlimit (RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back (fd);
        exhausted = errno == EMFILE;
    }

    ~NoFileDescriptorsLeft()
    {
        for (const int fd : taken)
            ::close (fd);
        ::setrlimit (RLIMIT_NOFILE, &saved);
    }

    bool exhausted = false;

private:
    rlimit saved {};
    std::vector<int> taken;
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
    EXPECT_TRUE (outcomes.texts[3].startsWith ("could not open WCLAP: invalid module: ")) << outcomes.texts[3];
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
    // traps, a file that doesn't compile or one without a clap_entry does. Both places that open
    // modules decide alike. The error begins as given (the runtime's own text follows for a file
    // that doesn't compile) and stays on one line.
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
        { "/m/broken.wasm", notAModule(), "could not open WCLAP: invalid module: ", false },
        { "/m/noentry.wasm", moduleFromText ("(module (memory (export \"memory\") 1))"),
          "could not open WCLAP: invalid module: clap_entry not exported", false },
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

        EXPECT_TRUE (outcomes.texts[0].startsWith (c.error)) << outcomes.texts[0];
        EXPECT_EQ (error, outcomes.texts[0]);
        EXPECT_FALSE (error.containsAnyOf ("\r\n")) << error;
        EXPECT_EQ (keptByPreparer, c.kept);
        EXPECT_EQ (WclapFormat::isDownloaded (url (c.path)), c.kept);
        EXPECT_EQ (server.countRequests (c.path), c.kept ? 1 : 2) << "a refused module is fetched again";
    }
}

TEST_F (Preparer, aModuleTheMachineCanNotOpenStaysInTheCacheAndAnEmptyOneGoes)
{
    server.route ("/m/gain.wasm", TestResponse::ok (guestBytes ("gain32.wasm")));
    juce::String error;
    const auto bundle = WclapFormat::fetch (url ("/m/gain.wasm"), error, {});
    ASSERT_NE (bundle, juce::File()) << error;
    ASSERT_EQ (WclapFormat::Preparer::openOnce (bundle), "") << "the bridge is started before the descriptors run out";

    // A session of many plug-ins that used up the process's file descriptors: neither the
    // preparation nor the direct creation may take that for a bad file.
    WclapFormat format;
    juce::PluginDescription description;
    description.name = "Gain";
    description.pluginFormatName = "WCLAP";
    description.fileOrIdentifier = url ("/m/gain.wasm");
    juce::String prepared, created;
    bool exhausted = false;
    testing::internal::CaptureStderr();
    {
        const NoFileDescriptorsLeft noneLeft;
        exhausted = noneLeft.exhausted;
        prepared = WclapFormat::Preparer::openOnce (bundle);
        EXPECT_EQ (format.createInstanceFromDescription (description, 48000.0, 512, created), nullptr);
    }
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE (exhausted);
    const juce::String reason = "could not open WCLAP: Couldn't open ?.wclap/module.wasm or ?.wclap (Too many open files)";
    EXPECT_EQ (prepared, reason);
    EXPECT_EQ (created, reason);
    EXPECT_TRUE (WclapFormat::isDownloaded (url ("/m/gain.wasm")));
    EXPECT_EQ (WclapFormat::Preparer::openOnce (bundle), "") << "once descriptors are free again it opens";
    EXPECT_EQ (server.countRequests ("/m/gain.wasm"), 1);

    // An empty module (a write cut short) can never open: it goes, so that the next try downloads.
    ASSERT_EQ (::truncate (bundle.getChildFile ("module.wasm").getFullPathName().toRawUTF8(), 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ (WclapFormat::Preparer::openOnce (bundle), "could not open WCLAP: invalid module: Couldn't read WASM file (the file is empty)");
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE (WclapFormat::isDownloaded (url ("/m/gain.wasm")));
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
