/*
 * Builds each location by appending fixed names to a few base folders, which come from the XDG
 * variables or, failing those, from the home folder. The bases are worked out again on each call
 * and nothing is cached, so two calls can differ if the environment changes between them. The
 * lookups only compute paths and do not say whether anything exists there; creating a folder is a
 * separate step through makeFolder.
 */
#include "Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace rack::paths
{
namespace
{
// An XDG variable counts only when it holds an absolute path (the XDG rule for relative ones).
juce::File fromEnvironment (const char* name, const char* fallbackBelowHome)
{
    if (const char* value = std::getenv (name))
    {
        const juce::String path = juce::String::fromUTF8 (value);
        // A relative value such as "cache" fails this test and ends at the default below home,
        // just like an unset variable.
        if (juce::File::isAbsolutePath (path))
            return juce::File (path);
    }
    return home().getChildFile (fallbackBelowHome);
}

// Appended to the cache, config and data bases alike, so changing it moves all three trees at
// once.
const char* const browserFolder = "Quorvane/Quorvane Browser";
} // namespace

juce::File home()
{
    if (const char* value = std::getenv ("HOME"))
    {
        const juce::String path = juce::String::fromUTF8 (value);
        if (juce::File::isAbsolutePath (path))
            return juce::File (path);
    }
    // No usable HOME: the account's own home folder.
    if (const auto* account = ::getpwuid (::getuid()); account != nullptr && account->pw_dir != nullptr)
        if (const auto path = juce::String::fromUTF8 (account->pw_dir); juce::File::isAbsolutePath (path))
            return juce::File (path);
    // Last resort, so that callers still get an absolute path.
    return juce::File ("/tmp");
}

juce::File cacheHome() { return fromEnvironment ("XDG_CACHE_HOME", ".cache"); }
juce::File configHome() { return fromEnvironment ("XDG_CONFIG_HOME", ".config"); }
juce::File dataHome() { return fromEnvironment ("XDG_DATA_HOME", ".local/share"); }
juce::File downloads() { return fromEnvironment ("XDG_DOWNLOAD_DIR", "Downloads"); }

juce::File browserCache() { return cacheHome().getChildFile (browserFolder); }
juce::File catalogFile() { return browserCache().getChildFile ("catalog.json"); }
juce::File imagesFolder() { return browserCache().getChildFile ("images"); }
juce::File moduleCache() { return browserCache().getChildFile ("WCLAP"); }
juce::File pageCache() { return browserCache().getChildFile ("ui"); }

juce::File settingsFolder() { return configHome().getChildFile (browserFolder); }
juce::File settingsFile() { return settingsFolder().getChildFile ("Browser.settings"); }

juce::File browserSupport() { return dataHome().getChildFile (browserFolder); }
juce::File chainsFolder() { return browserSupport().getChildFile ("Chains"); }
juce::File effectInfoFolder() { return browserSupport().getChildFile ("Plugins"); }
juce::File dragFiles() { return browserSupport().getChildFile ("Drags"); }

juce::File effectDataBase() { return dataHome().getChildFile ("Quorvane/Quorvane"); }
juce::File effectPresetsBase() { return dataHome().getChildFile ("Audio/Presets/Quorvane/Quorvane"); }

juce::Array<juce::File> systemDataFolders()
{
    juce::Array<juce::File> folders;
    if (const char* value = std::getenv ("XDG_DATA_DIRS"))
        for (const auto& path : juce::StringArray::fromTokens (juce::String::fromUTF8 (value), ":", {}))
            if (juce::File::isAbsolutePath (path))
                folders.add (juce::File (path));
    // The defaults replace an empty list and are never added to a filled one: "share:/opt/share"
    // gives only /opt/share, while "share" alone gives both defaults.
    if (folders.isEmpty())
        folders = { juce::File ("/usr/local/share"), juce::File ("/usr/share") };
    return folders;
}

juce::Array<juce::File> voiceModelFolders()
{
    const char* const shared = "Quorvane/Quorvane Tessaly 2/Voice"; // the maker's other product
    juce::Array<juce::File> folders;
    // The product is the outer loop, so order goes by product first: with the two default system
    // folders, entries 1 and 2 are the browser's own, 3 and 4 the shared ones, and the user's
    // folder comes fifth.
    for (const auto* product : { "Quorvane/Quorvane Browser/Voice", shared })
        for (const auto& system : systemDataFolders())
            folders.add (system.getChildFile (product));
    folders.add (dataHome().getChildFile (shared));
    return folders;
}

bool makeFolder (const juce::File& folder)
{
    if (folder == juce::File() || folder.isDirectory())
        return folder.isDirectory();
    const auto parent = folder.getParentDirectory();
    // The root is its own parent, which ends the recursion there. Parents made before a failure
    // stay on disk.
    if (parent != folder && ! makeFolder (parent))
        return false;
    // Another process may make the same folder at the same moment; that counts as success.
    if (::mkdir (folder.getFullPathName().toRawUTF8(), 0755) != 0 && errno != EEXIST)
        return false;
    // EEXIST is also what mkdir reports for a plain file of that name, so only this check tells
    // the two apart.
    return folder.isDirectory();
}
} // namespace rack::paths
