// Support for tests of JUCE-based code: the test program's main() initialises JUCE on the main
// thread, which then is the message thread; tests pump it with runMessageLoopUntil().
#pragma once

#include "TemporaryHome.h"

#include <juce_events/juce_events.h>

#include <functional>

namespace quorvane::test
{
// Runs the message loop until `done` answers true or `timeoutMs` has passed; answers `done()`.
bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs = 5000);

// Runs the message loop for `ms` milliseconds.
void runMessageLoopFor (int ms);

// The id of a process that has ended and been reaped (a child that exits at once), so that no
// process has it for as long as the system does not hand it out again.
int endedProcessId();

// A routine that runs in a process of its own, for what only a process's end shows: the test
// program started again with "--child <name>" runs it in place of its tests (JUCE initialised, as
// for the tests) and returns what it returns from main(), so that all that a process's end runs,
// runs. Made at namespace scope.
struct ChildRoutine
{
    ChildRoutine (const char* name, std::function<int()> routine);
};

// Starts this test program again as the child routine `name`, with this process's environment,
// and waits for it: its exit status, or -1 when it could not run or a signal ended it.
int runChild (const char* name);
} // namespace quorvane::test
