/*
 * Pumps JUCE's message loop for tests and runs helper processes to their end. runChild() starts
 * this same executable with "--child" and a name; main() there finds the routine that a
 * ChildRoutine object registered before main() began, and runs it in place of the tests.
 */
#include "JuceTestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <spawn.h>
#include <map>
#include <string>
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
        // Asked once more at the deadline, so a condition that came true during the last 5 ms
        // slice still counts.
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
    // Until waitpid() reaps it, the ended child stays a zombie and keeps its id.
    if (::posix_spawn (&child, program, nullptr, nullptr, arguments, environ) != 0
        || ::waitpid (child, &status, 0) != child)
    {
        ADD_FAILURE() << "couldn't run " << program;
        return 0;
    }
    return (int) child;
}

namespace
{
std::map<std::string, std::function<int()>>& childRoutines()
{
    // Built on first use, so ChildRoutine objects in other source files can register whatever the
    // order of static initialisation.
    static std::map<std::string, std::function<int()>> routines;
    return routines;
}
} // namespace

ChildRoutine::ChildRoutine (const char* name, std::function<int()> routine)
{
    childRoutines()[name] = std::move (routine);
}

int runChild (const char* name)
{
    char program[] = "/proc/self/exe", flag[] = "--child";
    std::string routine (name);
    char* const arguments[] = { program, flag, routine.data(), nullptr };
    pid_t child = 0;
    int status = 0;
    if (::posix_spawn (&child, program, nullptr, nullptr, arguments, environ) != 0 || ::waitpid (child, &status, 0) != child)
        return -1;
    // Only the low 8 bits of a routine's result arrive: 3 stays 3, 256 becomes 0. An unregistered
    // name gives 127.
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}
} // namespace quorvane::test

int main (int argc, char** argv)
{
    if (argc == 3 && std::string (argv[1]) == "--child")
    {
        const auto routine = quorvane::test::childRoutines().find (argv[2]);
        if (routine == quorvane::test::childRoutines().end())
            return 127;
        juce::ScopedJuceInitialiser_GUI juce;
        return routine->second();
    }
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
