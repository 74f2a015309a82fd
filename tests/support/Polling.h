// Waiting for something another thread does, by looking at it every few milliseconds (no message
// loop runs meanwhile; JuceTestSupport's runMessageLoopUntil is the one that pumps messages).
#pragma once

#include <chrono>
#include <thread>

namespace quorvane::test
{
/** Whether `done()` became true within `timeoutMs`, looked at every 5 ms. */
template <typename Predicate>
bool waitUntil (Predicate done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}
} // namespace quorvane::test
