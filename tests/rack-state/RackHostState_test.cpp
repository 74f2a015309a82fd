// The host's state calls from its own threads: a save while the message thread stays busy falls
// back to the last chunk within the watchdog's bound, and says so in the log.
#include "rack/RackDocument.h"
#include "StateFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using quorvane::test::runMessageLoopUntil;
using rack::test::RackEnvironment;

namespace
{
struct RecordingLogger : juce::Logger
{
    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> hold (lock);
        lines.add (message);
    }
    juce::String all()
    {
        const std::lock_guard<std::mutex> hold (lock);
        return lines.joinIntoString ("\n");
    }
    std::mutex lock;
    juce::StringArray lines;
};
} // namespace

TEST (RackHostState, ASaveWhileTheMessageThreadIsBlockedReturnsTheLastChunkWithinTheBound)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    rack->setMacroName (1, "Saved");
    juce::MemoryBlock saved;
    rack->getStateInformation (saved);
    rack->setMacroName (1, "Newer"); // not in the last chunk

    RecordingLogger logger;
    juce::Logger::setCurrentLogger (&logger);

    // The message thread (this one) is held until the host's save returns, or 20 s at most.
    std::atomic<bool> returned { false };
    juce::MemoryBlock got;
    double tookMs = 0.0;
    std::thread host ([&] {
        const auto start = std::chrono::steady_clock::now();
        rack->getStateInformation (got);
        tookMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        returned = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (! returned && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    const bool inTime = returned.load();
    if (! inTime)
        runMessageLoopUntil ([&] { return returned.load(); }, 60000);
    host.join();
    juce::Logger::setCurrentLogger (nullptr);

    ASSERT_TRUE (inTime) << "the save waited for the message thread";
    EXPECT_GE (tookMs, 1900.0); // it gave the message thread its 2000 ms
    EXPECT_EQ (got, saved);
    EXPECT_TRUE (logger.all().contains ("last saved state")) << logger.all();

    // With the message thread free again, a save from a host thread gets the rack as it is.
    std::atomic<bool> done { false };
    std::thread again ([&] {
        rack->getStateInformation (got);
        done = true;
    });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return done.load(); }, 20000));
    again.join();
    EXPECT_NE (got, saved);
    juce::String error;
    const auto document = rack::document::readChunk (got.getData(), got.getSize(), error);
    ASSERT_NE (document, nullptr) << error;
    EXPECT_EQ (document->getChildByName ("MACROS")->getChildElement (1)->getStringAttribute ("name"), "Newer");
}
