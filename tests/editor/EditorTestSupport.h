// Helpers of the editor tests: a desktop window to show components in, a stand-in for xdg-open,
// screenshots of the virtual display.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace quorvane::test
{
/** Whether an X display is there (web views need one). */
bool haveDisplay();

/** A top-level window holding `content` at the given size, on screen while it lives. */
class DesktopWindow
{
public:
    DesktopWindow (juce::Component& content, int width, int height);
    ~DesktopWindow();

    juce::Component& window() { return holder; }

private:
    juce::Component holder;
};

/** Puts a program named `xdg-open` first in PATH that appends each of its arguments as a line to
    `calls()`, for the lifetime of the object. */
class FakeOpener
{
public:
    FakeOpener();
    ~FakeOpener();

    juce::StringArray calls() const;

private:
    juce::TemporaryFile folderFile;
    juce::File folder, log;
    juce::String savedPath;
};

/** Saves a PNG of the whole virtual display as `name` in the test artifact folder; answers the file. */
juce::File saveScreenshot (const juce::String& name);

/** Sets an environment variable for the lifetime of the object (empty `value`: unset). */
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* name, const juce::String& value);
    ~ScopedEnvironment();

private:
    juce::String name, saved;
    bool wasSet;
};
} // namespace quorvane::test

#define EDITOR_TEST_NEEDS_DISPLAY()                                                                   \
    do {                                                                                              \
        if (! quorvane::test::haveDisplay())                                                          \
            GTEST_SKIP() << "no X display: web-view tests need one (run them under xvfb-run -a)";     \
    } while (false)
