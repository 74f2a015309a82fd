// What the tests of the page services share: an X display made ready for JUCE windows.
#pragma once

namespace quorvane::test
{
/** Whether an X display is there; when it is, the atoms that a window manager would make exist,
    so that JUCE's windows work on a bare X server (Xvfb). */
bool prepareDisplay();
} // namespace quorvane::test
