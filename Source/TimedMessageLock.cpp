/*
 * Tries for the message-manager lock while a helper thread watches the deadline; the constructor
 * leaves the outcome in `locked`, which the destructor reads.
 */
#include "TimedMessageLock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rack
{
TimedMessageLock::TimedMessageLock (int timeoutMs)
{
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::atomic<bool> timedOut { false };

    std::thread watchdog ([&] {
        std::unique_lock<std::mutex> hold (mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        if (! wake.wait_until (hold, deadline, [&] { return done; }))
        {
            // Set before the abort, so the loop below does not try again once tryEnter fails.
            timedOut = true;
            lock.abort();
        }
    });

    while (! timedOut.load())
        if ((locked = lock.tryEnter()))
            break;

    {
        // A watchdog that is not yet waiting still sees `done`, so the join is not held up until
        // the deadline.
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
