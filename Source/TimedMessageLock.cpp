#include "TimedMessageLock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace rack
{
TimedMessageLock::TimedMessageLock (int timeoutMs) : TimedMessageLock (timeoutMs, nullptr) {}

TimedMessageLock::TimedMessageLock (int timeoutMs, std::function<bool()> waitsWithoutLimit)
{
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;

    std::thread watchdog ([&] {
        std::unique_lock<std::mutex> hold (mutex);
        const auto limit = std::chrono::milliseconds (timeoutMs);
        const auto poll = std::chrono::milliseconds (pollIntervalMs);
        auto deadline = Clock::now() + limit;
        bool unlimited = false;
        for (;;)
        {
            if (waitsWithoutLimit != nullptr)
            {
                const bool wasUnlimited = std::exchange (unlimited, waitsWithoutLimit());
                if (wasUnlimited && ! unlimited)
                    deadline = Clock::now() + limit;
            }
            const auto until = waitsWithoutLimit == nullptr ? deadline
                             : unlimited                    ? Clock::now() + poll
                                                            : std::min (deadline, Clock::now() + poll);
            if (wake.wait_until (hold, until, [&] { return done; }))
                return;
            if (! unlimited && Clock::now() >= deadline)
            {
                lock.abort();
                return;
            }
        }
    });

    // The attempt ends when the message thread takes the lock's message, when the watchdog aborts
    // it, or at once when the message can't be posted: the loop has been told to stop (or no
    // message manager is left), and no later attempt would get it either.
    locked = lock.tryEnter();

    {
        const std::lock_guard<std::mutex> hold (mutex);
        done = true;
    }
    wake.notify_one();
    watchdog.join();
}

TimedMessageLock::~TimedMessageLock()
{
    if (locked)
        lock.exit();
}
} // namespace rack
