// Support for tests of JUCE-based code: the test program's main() initialises JUCE on the main
// thread, which then is the message thread; tests pump it with runMessageLoopUntil().
#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace quorvane::test
{
// Runs the message loop until `done` answers true or `timeoutMs` has passed; answers `done()`.
bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs = 5000);

// Runs the message loop for `ms` milliseconds.
void runMessageLoopFor (int ms);

// A fresh temporary folder used as HOME (with the XDG folder variables cleared) for the lifetime of the
// object; the previous values come back and the folder is deleted on destruction.
class ScopedTemporaryHome
{
public:
    ScopedTemporaryHome();
    ~ScopedTemporaryHome();

    const juce::File& getFolder() const noexcept { return folder; }

private:
    juce::File folder;
    juce::StringPairArray saved;
};
} // namespace quorvane::test
