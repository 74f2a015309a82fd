#include "JuceTestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace quorvane::test
{
bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs)
{
    auto* mm = juce::MessageManager::getInstance();
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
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

static const char* const homeVariables[] = { "HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOWNLOAD_DIR" };

ScopedTemporaryHome::ScopedTemporaryHome()
{
    folder = juce::File::createTempFile ("home");
    folder.createDirectory();
    for (auto* name : homeVariables)
        if (auto* value = std::getenv (name))
            saved.set (name, value);
    setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
    for (auto* name : homeVariables)
        if (juce::String (name) != "HOME")
            unsetenv (name);
}

ScopedTemporaryHome::~ScopedTemporaryHome()
{
    for (auto* name : homeVariables)
    {
        if (saved.containsKey (name))
            setenv (name, saved[name].toRawUTF8(), 1);
        else
            unsetenv (name);
    }
    folder.deleteRecursively();
}
} // namespace quorvane::test

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
