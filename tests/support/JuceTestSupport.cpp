/*
 * Pumps JUCE's message loop from inside a test body, makes the id of a finished process and starts
 * the test program. The pumping functions must be called on the thread that runs main, since that
 * is where JUCE is initialised.
 */
#include "JuceTestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace quorvane::test
{
bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs)
{
    auto* mm = juce::MessageManager::getInstance();
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        // Asks once more at the deadline, so a condition fulfilled at the last moment still
        // counts.
        if (juce::Time::getMillisecondCounter() >= end)
            return done();
        mm->runDispatchLoopUntil (5);
    }
    return true;
}

void runMessageLoopFor (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

int endedProcessId()
{
    char program[] = "/bin/true";
    char* const arguments[] = { program, nullptr };
    pid_t child = 0;
    int status = 0;
    // Waiting reaps the child, so its id doesn't linger as a zombie.
    if (::posix_spawn (&child, program, nullptr, nullptr, arguments, environ) != 0
        || ::waitpid (child, &status, 0) != child)
    {
        ADD_FAILURE() << "couldn't run " << program;
        return 0;
    }
    return (int) child;
}
} // namespace quorvane::test

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
