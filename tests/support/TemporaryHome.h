// A temporary home for a test or a benchmark, so that the user's own caches and settings are left alone.
#pragma once

#include <juce_core/juce_core.h>

namespace quorvane::test
{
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
