/*
 * Redirects the process-wide environment to an empty folder and later puts it back, so overlapping
 * instances must end in reverse order of construction.
 */
#include "TemporaryHome.h"

#include <cstdlib>

namespace quorvane::test
{
static const char* const homeVariables[] = { "HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOWNLOAD_DIR" };

ScopedTemporaryHome::ScopedTemporaryHome()
{
    folder = juce::File::createTempFile ("home");
    folder.createDirectory();
    // Saves before anything is overwritten. A variable that is unset gets no key, which tells the
    // destructor to unset it again.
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
