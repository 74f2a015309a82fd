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
} // namespace quorvane::test
