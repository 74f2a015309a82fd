/*
 * Checks where the browser keeps its files and how it creates folders. The expected paths are
 * built from a temporary home, with XDG variables set or cleared around the calls, and the path
 * functions must follow such changes within one process. Relative values are ignored, and an
 * unusable HOME gives way to the account's entry in the user database. The environment is shared
 * by the whole test process, so values changed here have to be put back.
 */
#include "Paths.h"

#include "JuceTestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using quorvane::test::ScopedTemporaryHome;

TEST (Paths, foldersFollowHomeAndTheXdgVariables)
{
    ScopedTemporaryHome home;
    // A value inherited from the user's session would replace the default of Downloads below the
    // home.
    unsetenv ("XDG_DOWNLOAD_DIR");
    const auto h = home.getFolder().getFullPathName();

    // The functions are stored, not their results, so each path is computed inside the loop under
    // its own trace.
    struct Case { const char* what; juce::File (*get)(); juce::String expected; };
    const Case defaults[] = {
        { "cache", rack::paths::browserCache, h + "/.cache/Quorvane/Quorvane Browser" },
        { "catalog", rack::paths::catalogFile, h + "/.cache/Quorvane/Quorvane Browser/catalog.json" },
        { "images", rack::paths::imagesFolder, h + "/.cache/Quorvane/Quorvane Browser/images" },
        { "modules", rack::paths::moduleCache, h + "/.cache/Quorvane/Quorvane Browser/WCLAP" },
        { "page", rack::paths::pageCache, h + "/.cache/Quorvane/Quorvane Browser/ui" },
        { "settings", rack::paths::settingsFile, h + "/.config/Quorvane/Quorvane Browser/Browser.settings" },
        { "chains", rack::paths::chainsFolder, h + "/.local/share/Quorvane/Quorvane Browser/Chains" },
        { "effect info", rack::paths::effectInfoFolder, h + "/.local/share/Quorvane/Quorvane Browser/Plugins" },
        { "effect data", rack::paths::effectDataBase, h + "/.local/share/Quorvane/Quorvane" },
        { "presets", rack::paths::effectPresetsBase, h + "/.local/share/Audio/Presets/Quorvane/Quorvane" },
        { "downloads", rack::paths::downloads, h + "/Downloads" },
    };
    for (const auto& c : defaults)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (c.get().getFullPathName(), c.expected);
    }

    setenv ("XDG_CACHE_HOME", (h + "/c").toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", (h + "/s").toRawUTF8(), 1);
    // This value is not absolute, so the data folder must stay at its default. The chains path
    // checked below shows that.
    setenv ("XDG_DATA_HOME", "relative/ignored", 1);
    setenv ("XDG_DOWNLOAD_DIR", (h + "/dl").toRawUTF8(), 1);
    EXPECT_EQ (rack::paths::catalogFile().getFullPathName(), h + "/c/Quorvane/Quorvane Browser/catalog.json");
    EXPECT_EQ (rack::paths::settingsFile().getFullPathName(), h + "/s/Quorvane/Quorvane Browser/Browser.settings");
    EXPECT_EQ (rack::paths::chainsFolder().getFullPathName(), h + "/.local/share/Quorvane/Quorvane Browser/Chains");
    EXPECT_EQ (rack::paths::downloads().getFullPathName(), h + "/dl");
    unsetenv ("XDG_DOWNLOAD_DIR");

    // The voice models: the system-wide folders first (the browser's own, then the other
    // product's), the user's own last.
    unsetenv ("XDG_DATA_HOME");
    const char* systemFolders = std::getenv ("XDG_DATA_DIRS");
    // The text is copied because a later setenv may invalidate the pointer from getenv. The
    // pointer itself is then used only to tell "was not set" from "was empty".
    const std::string saved = systemFolders != nullptr ? systemFolders : "";
    juce::StringArray voice;
    // The cast gives the list one element type, as nullptr alone would not match the strings. The
    // three rounds are an unset variable, a list with a relative entry, and an empty text.
    for (const char* dirs : { (const char*) nullptr, "/opt/share:relative/ignored:/srv/share", "" })
    {
        if (dirs != nullptr)
            setenv ("XDG_DATA_DIRS", dirs, 1);
        else
            unsetenv ("XDG_DATA_DIRS");
        juce::StringArray paths;
        for (const auto& f : rack::paths::voiceModelFolders())
            paths.add (f.getFullPathName());
        // The order of the folders matters as much as their names, so each round is kept as one
        // joined text.
        voice.add (paths.joinIntoString (" | "));
    }
    // The variable is restored before the comparisons. If it was unset it must be unset again, not
    // set to an empty text.
    if (systemFolders != nullptr)
        setenv ("XDG_DATA_DIRS", saved.c_str(), 1);
    else
        unsetenv ("XDG_DATA_DIRS");
    const auto browser = "/Quorvane/Quorvane Browser/Voice", tessaly = "/Quorvane/Quorvane Tessaly 2/Voice";
    // Starting with a juce::String makes the plus signs join text; two plain literals could not be
    // added.
    const auto standard = juce::String ("/usr/local/share") + browser + " | /usr/share" + browser + " | /usr/local/share" + tessaly
                          + " | /usr/share" + tessaly + " | " + h + "/.local/share" + tessaly;
    EXPECT_EQ (voice[0], standard);
    // The relative entry is gone. Both remaining folders appear with the browser's own subfolder
    // first, then both with the other product's, and the home folder closes the list.
    EXPECT_EQ (voice[1], juce::String ("/opt/share") + browser + " | /srv/share" + browser + " | /opt/share" + tessaly + " | /srv/share"
                             + tessaly + " | " + h + "/.local/share" + tessaly);
    EXPECT_EQ (voice[2], standard) << "an empty list means the default";
}

TEST (Paths, makeFolderCreatesMissingParentsNeverWorldWritable)
{
    ScopedTemporaryHome home;
    // Without a umask, permissions requested too widely would show in the modes checked below.
    const auto old = ::umask (0);
    const auto deep = home.getFolder().getChildFile ("a/b/c");
    EXPECT_TRUE (rack::paths::makeFolder (deep));
    EXPECT_TRUE (rack::paths::makeFolder (deep)); // already there
    // The parents are checked too, since they were created by the same call and could have been
    // given other permissions.
    for (auto f : { deep, deep.getParentDirectory(), deep.getParentDirectory().getParentDirectory() })
    {
        struct stat info {};
        ASSERT_EQ (::stat (f.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 07777, 0755u) << f.getFullPathName();
    }
    ::umask (old);

    const auto file = home.getFolder().getChildFile ("plain");
    ASSERT_TRUE (file.replaceWithText ("x"));
    EXPECT_FALSE (rack::paths::makeFolder (file));
    // The parent is a plain file, so no folder can be created below it, and the call has to report
    // that.
    EXPECT_FALSE (rack::paths::makeFolder (file.getChildFile ("below")));
}

TEST (Paths, aHomeThatIsNoAbsolutePathFallsBackToTheAccountsHome)
{
    ScopedTemporaryHome home; // restores HOME afterwards
    // The expected folder comes from the user database, which does not depend on HOME.
    const auto* account = ::getpwuid (::getuid());
    ASSERT_NE (account, nullptr);
    for (const char* value : { "", "relative/home" })
    {
        setenv ("HOME", value, 1);
        EXPECT_EQ (rack::paths::home().getFullPathName(), juce::String::fromUTF8 (account->pw_dir)) << value;
    }
}
