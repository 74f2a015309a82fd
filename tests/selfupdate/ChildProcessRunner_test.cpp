/*
 * Runs real shell scripts through ChildProcessRunner::run and checks the outcome it reports and
 * the side effects left on disk or in the process table. Scripts writes each program into a
 * temporary folder, and the run gets an argument list, a limit in milliseconds and, in one case, a
 * callback that can stop it. The tests rely on a POSIX shell and on /proc.
 */
#include "ChildProcessRunner.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

using rack::ChildProcessRunner;
using Outcome = ChildProcessRunner::Outcome;
using quorvane::test::Scripts;

TEST (ChildProcessRunner, reportsHowTheProgramEnded)
{
    const Scripts scripts;
    struct Case
    {
        const char* what;
        juce::String body;
        Outcome outcome;
        int exitCode;
        bool succeeded;
    };
    // An exit code exists only when the program exits by itself. After a signal the code is -1, so
    // succeeded() has to be false there too.
    const Case cases[] = {
        { "status 0 is a success", "exit 0", Outcome::exited, 0, true },
        { "another status is not", "exit 3", Outcome::exited, 3, false },
        { "a program ended by a signal is never a success", "kill -9 $$", Outcome::signalled, -1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = ChildProcessRunner::run ({ scripts.write ("case", c.body).getFullPathName() }, 30000);
        EXPECT_EQ (result.outcome, c.outcome);
        EXPECT_EQ (result.exitCode, c.exitCode);
        EXPECT_EQ (result.succeeded(), c.succeeded);
    }
}

TEST (ChildProcessRunner, aProgramThatCannotStartIsNotStarted)
{
    // Three ways to fail before anything runs: a missing absolute path, a bare name that no search
    // finds, and an empty argument list.
    EXPECT_EQ (ChildProcessRunner::run ({ "/nonexistent/program" }, 30000).outcome, Outcome::notStarted);
    EXPECT_EQ (ChildProcessRunner::run ({ "quorvane-no-such-program-in-path" }, 30000).outcome, Outcome::notStarted);
    EXPECT_EQ (ChildProcessRunner::run ({}, 30000).outcome, Outcome::notStarted);
}

TEST (ChildProcessRunner, passesEveryArgumentLiterallyWithoutAShell)
{
    const Scripts scripts;
    const auto program = scripts.recorder ("args", 0);
    const auto marker = scripts.getFolder().getChildFile ("touched");
    // A shell would expand or split these: the substitution would create the marker file and ";
    // exit 7" would change the status. The last argument must not be empty, because recorded()
    // trims trailing newlines and would lose it.
    const juce::StringArray arguments { "two words", "", "$(touch " + marker.getFullPathName() + ")",
                                        "; exit 7", "'quoted'", "-dash" };

    juce::StringArray call { program.getFullPathName() };
    call.addArray (arguments);
    EXPECT_TRUE (ChildProcessRunner::run (call, 30000).succeeded());

    EXPECT_EQ (scripts.recorded ("args"), arguments);
    EXPECT_FALSE (marker.exists());
}

TEST (ChildProcessRunner, theChildGetsNoneOfTheCallersOpenFiles)
{
    const Scripts scripts;
    const auto open = scripts.getFolder().getChildFile ("held-open");
    open.create();
    const int fd = ::open (open.getFullPathName().toRawUTF8(), O_RDONLY); // no close-on-exec
    // Descriptors 0 to 2 are the standard streams, which a child may have open in its own right,
    // so only a higher number proves anything.
    ASSERT_GE (fd, 3);

    // The script exits with 1 if the same descriptor number is open in it, which turns an
    // inherited file into a failed run.
    const auto program = scripts.write ("fds", "[ -e /proc/self/fd/" + juce::String (fd) + " ] && exit 1\nexit 0");
    EXPECT_TRUE (ChildProcessRunner::run ({ program.getFullPathName() }, 30000).succeeded());
    ::close (fd);
}

TEST (ChildProcessRunner, killsTheProgramAndWhatItStartedPastTheTimeLimit)
{
    const Scripts scripts;
    const auto pids = scripts.getFolder().getChildFile ("pids");
    // The script logs its own pid, then that of a background sleep, and waits, so both processes
    // are still alive when the limit passes.
    const auto program = scripts.write ("hang", "echo $$ > '" + pids.getFullPathName() + "'\nsleep 120 &\necho $! >> '"
                                                     + pids.getFullPathName() + "'\nwait");

    const auto result = ChildProcessRunner::run ({ program.getFullPathName() }, 500);
    EXPECT_EQ (result.outcome, Outcome::timedOut);
    EXPECT_FALSE (result.succeeded());

    juce::StringArray started;
    started.addLines (pids.loadFileAsString().trim());
    // Both pids must have been written within the 500 ms, or the check below would cover too
    // little.
    ASSERT_EQ (started.size(), 2);
    for (auto& pid : started)
        EXPECT_TRUE (quorvane::test::processEnds (pid.getIntValue())) << pid;
}

TEST (ChildProcessRunner, killsTheProgramWhenTheCallerStops)
{
    const Scripts scripts;
    // exec replaces the shell with sleep, so there is a single process to kill.
    const auto program = scripts.write ("hang", "exec sleep 120");
    std::atomic<int> polls { 0 };

    // The callback answers false 20 times and true from the 21st call on, so the run is under way
    // before it is told to stop.
    const auto result = ChildProcessRunner::run ({ program.getFullPathName() }, 120000, [&] { return ++polls > 20; });
    EXPECT_EQ (result.outcome, Outcome::stopped);
}
