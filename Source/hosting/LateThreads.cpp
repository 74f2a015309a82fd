#include "hosting/LateThreads.h"

#include <algorithm>

namespace rack
{
namespace
{
/** How often ended threads are looked for. */
constexpr int collectIntervalMs = 250;
} // namespace

LateThreads::~LateThreads()
{
    stopTimer();
    // Each was asked to exit and ends by itself (a call into a plug-in ends within the bridge's
    // deadline); the code they run must still be there when they do.
    for (auto& thread : threads)
        thread->waitForThreadToExit (-1);
    threads.clear();
}

void LateThreads::adopt (std::unique_ptr<juce::Thread> thread)
{
    if (thread == nullptr)
        return;
    thread->signalThreadShouldExit();
    threads.push_back (std::move (thread));
    if (! isTimerRunning())
        startTimer (collectIntervalMs);
}

void LateThreads::timerCallback()
{
    std::vector<std::unique_ptr<juce::Thread>> ended;
    for (auto& thread : threads)
        if (! thread->isThreadRunning())
            ended.push_back (std::move (thread));
    threads.erase (std::remove (threads.begin(), threads.end(), nullptr), threads.end());
    ended.clear(); // deletes what they kept, here on the message thread
    if (threads.empty())
        stopTimer();
}
} // namespace rack
