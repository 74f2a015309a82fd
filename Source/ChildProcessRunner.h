// Runs a helper program (the installer's signature check, the document opener) as a child process
// and reports how it ended.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace rack
{
/** Starts a program with an argument list, never through a shell, and waits for it with a time
    limit. The child gets /dev/null for its standard streams, none of the caller's other file
    descriptors, default signal handling and a process group of its own; past the time limit, or
    when `shouldStop` answers true, the whole group is killed and reaped, so a call always returns
    without leaving the child behind.

    Stateless: `run` may be called on any thread, several at once. It blocks its caller, so in this
    program it runs on background threads only. [thread-safe] */
class ChildProcessRunner
{
public:
    enum class Outcome
    {
        notStarted,  // the program could not be started (missing, not executable, no resources)
        exited,      // it ended by itself; `exitCode` holds its status
        signalled,   // it was ended by a signal that it did not get from us
        timedOut,    // killed at the time limit
        stopped      // killed because the caller asked to stop
    };

    struct Result
    {
        Outcome outcome = Outcome::notStarted;
        int exitCode = -1;

        /** True only for a program that ran and exited with status 0. */
        bool succeeded() const noexcept { return outcome == Outcome::exited && exitCode == 0; }
    };

    /** `arguments[0]` is the program: a path, or a name looked up in PATH. `shouldStop` is polled
        every few milliseconds while the child runs; it may be empty. [thread-safe] */
    static Result run (const juce::StringArray& arguments, int timeLimitMs,
                       const std::function<bool()>& shouldStop = {});
};
} // namespace rack
