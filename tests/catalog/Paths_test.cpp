#include "Paths.h"

#include "JuceTestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using quorvane::test::ScopedTemporaryHome;

TEST (Paths, foldersFollowHomeAndTheXdgVariables)
{
    ScopedTemporaryHome home;
    unsetenv ("XDG_DOWNLOAD_DIR");
    const auto h = home.getFolder().getFullPathName();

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
    setenv ("XDG_DATA_HOME", "relative/ignored", 1);
    setenv ("XDG_DOWNLOAD_DIR", (h + "/dl").toRawUTF8(), 1);
    EXPECT_EQ (rack::paths::catalogFile().getFullPathName(), h + "/c/Quorvane/Quorvane Browser/catalog.json");
    EXPECT_EQ (rack::paths::settingsFile().getFullPathName(), h + "/s/Quorvane/Quorvane Browser/Browser.settings");
    EXPECT_EQ (rack::paths::chainsFolder().getFullPathName(), h + "/.local/share/Quorvane/Quorvane Browser/Chains");
    EXPECT_EQ (rack::paths::downloads().getFullPathName(), h + "/dl");
    unsetenv ("XDG_DOWNLOAD_DIR");

    const auto voice = rack::paths::voiceModelFolders();
    ASSERT_EQ (voice.size(), 2);
    EXPECT_EQ (voice[0].getFullPathName(), h + "/.local/share/Quorvane/Quorvane Browser/Voice");
    EXPECT_EQ (voice[1].getFullPathName(), h + "/.local/share/Quorvane/Quorvane Tessaly 2/Voice");
}

TEST (Paths, makeFolderCreatesMissingParentsNeverWorldWritable)
{
    ScopedTemporaryHome home;
    const auto old = ::umask (0);
    const auto deep = home.getFolder().getChildFile ("a/b/c");
    EXPECT_TRUE (rack::paths::makeFolder (deep));
    EXPECT_TRUE (rack::paths::makeFolder (deep)); // already there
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
    EXPECT_FALSE (rack::paths::makeFolder (file.getChildFile ("below")));
}

TEST (Paths, aHomeThatIsNoAbsolutePathFallsBackToTheAccountsHome)
{
    ScopedTemporaryHome home; // restores HOME afterwards
    const auto* account = ::getpwuid (::getuid());
    ASSERT_NE (account, nullptr);
    for (const char* value : { "", "relative/home" })
    {
        setenv ("HOME", value, 1);
        EXPECT_EQ (rack::paths::home().getFullPathName(), juce::String::fromUTF8 (account->pw_dir)) << value;
    }
}
