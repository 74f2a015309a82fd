// The JUCE-based code links and runs: a message posted from a worker thread arrives on the
// message thread, and the temporary HOME is in force.
#include "JuceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST (JuceTestSupport, MessagesPostedFromAnotherThreadArriveOnTheMessageThread)
{
    std::atomic<bool> arrived { false };
    std::thread worker ([&] {
        juce::MessageManager::callAsync ([&] {
            EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
            arrived = true;
        });
    });
    worker.join();
    EXPECT_TRUE (quorvane::test::runMessageLoopUntil ([&] { return arrived.load(); }, 2000));
}

TEST (JuceTestSupport, TemporaryHomeReplacesHomeAndTheXdgFolders)
{
    juce::String before = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    {
        quorvane::test::ScopedTemporaryHome home;
        EXPECT_EQ (juce::SystemStats::getEnvironmentVariable ("HOME", {}), home.getFolder().getFullPathName());
        EXPECT_TRUE (juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {}).isEmpty());
        EXPECT_TRUE (home.getFolder().isDirectory());
    }
    EXPECT_EQ (juce::SystemStats::getEnvironmentVariable ("HOME", {}), before);
}
