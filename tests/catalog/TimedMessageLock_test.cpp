#include "TimedMessageLock.h"

#include "JuceTestSupport.h"
#include "Polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

long long msBetween (Clock::time_point from, Clock::time_point to)
{
    return (long long) std::chrono::duration_cast<std::chrono::milliseconds> (to - from).count();
}

/** A lock attempted on a thread of its own, held until the attempt ends. The test's thread is the
    message thread: it grants the lock only while it runs the message loop. */
struct Attempt
{
    Attempt (int timeoutMs, std::function<bool()> waitsWithoutLimit)
        : thread ([this, timeoutMs, waitsWithoutLimit] {
              const rack::TimedMessageLock lock (timeoutMs, waitsWithoutLimit);
              locked = lock.isLocked();
              endedAt = Clock::now();
              ended = true;
          })
    {
    }
    ~Attempt() { join(); }

    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    /** Runs the message loop until the attempt has ended. */
    void grant()
    {
        EXPECT_TRUE (quorvane::test::runMessageLoopUntil ([this] { return ended.load(); }, 60000));
        join();
    }

    const Clock::time_point startedAt = Clock::now();
    std::atomic<bool> ended { false };
    bool locked = false;
    Clock::time_point endedAt;
    std::thread thread;
};
} // namespace

TEST (TimedMessageLock, givesUpAfterItsBoundWhileTheMessageThreadDoesNotAnswer)
{
    Attempt attempt (300, nullptr);
    attempt.join();
    EXPECT_FALSE (attempt.locked);
    EXPECT_GE (msBetween (attempt.startedAt, attempt.endedAt), 300);

    Attempt answered (60000, nullptr);
    answered.grant();
    EXPECT_TRUE (answered.locked);
}

TEST (TimedMessageLock, waitsWithoutLimitWhileItsConditionHoldsAndHasItsBoundFromEachMomentItStops)
{
    constexpr int boundMs = 300;
    {
        SCOPED_TRACE ("the condition holds for five times the bound: the lock is had once the loop runs");
        std::atomic<bool> unlimited { true };
        Attempt attempt (boundMs, [&] { return unlimited.load(); });
        std::this_thread::sleep_for (std::chrono::milliseconds (5 * boundMs));
        attempt.grant();
        EXPECT_TRUE (attempt.locked);
    }
    {
        SCOPED_TRACE ("the condition stops holding: the bound counts from then");
        std::atomic<bool> unlimited { true };
        Attempt attempt (boundMs, [&] { return unlimited.load(); });
        std::this_thread::sleep_for (std::chrono::milliseconds (3 * boundMs));
        const auto stoppedAt = Clock::now();
        unlimited = false;
        attempt.join();
        EXPECT_FALSE (attempt.locked);
        EXPECT_GE (msBetween (stoppedAt, attempt.endedAt), boundMs);
    }
    {
        SCOPED_TRACE ("the condition holds again before the bound has passed: no limit again");
        constexpr int longBoundMs = 2000; // only needs to outlast the time this thread takes to answer an ask
        std::atomic<bool> unlimited { false };
        std::atomic<int> asks { 0 };
        Attempt attempt (longBoundMs, [&] {
            ++asks;
            return unlimited.load();
        });
        ASSERT_TRUE (quorvane::test::waitUntil ([&] { return asks.load() > 0; }, 60000));
        unlimited = true;
        std::this_thread::sleep_for (std::chrono::milliseconds (2 * longBoundMs));
        attempt.grant();
        EXPECT_TRUE (attempt.locked);
    }
}

TEST (TimedMessageLock, endsAtOnceWhenTheLoopHasBeenToldToStopEvenWithoutLimit)
{
    // Posting fails at once then, and no later attempt would get the lock: the attempt must end
    // rather than try for ever. (In a child process: the stop can't be taken back.)
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (
        {
            alarm (60); // an attempt that never ends fails the test instead of hanging it
            juce::MessageManager::getInstance()->stopDispatchLoop();
            Attempt attempt (60000, [] { return true; });
            attempt.join();
            std::_Exit (attempt.locked ? 1 : 0);
        },
        ::testing::ExitedWithCode (0), "");
}
