/*
 * Checks how the browser's settings are read, written and defaulted, including the folder for
 * chains. Each test that touches the file first creates a temporary home, so that the settings
 * path resolves inside it, and then obtains the shared settings object. That object lives as long
 * as some SharedResourcePointer refers to it, which is why a test closes a scope to force a fresh
 * read from disk. The file is also parsed directly, to tell what was stored from what the object
 * holds in memory.
 */
#include "catalog/BrowserSettings.h"

#include "JuceTestSupport.h"
#include "Paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using quorvane::test::ScopedTemporaryHome;

namespace
{
// Reads the XML on disk without going through the settings object. A missing or foreign file and a
// missing key give different marker texts, so a failed check shows which of them happened.
juce::String storedValue (const char* key)
{
    const auto xml = juce::parseXML (rack::paths::settingsFile());
    if (xml == nullptr || ! xml->hasTagName ("PROPERTIES"))
        return "<no file>";
    for (auto* e : xml->getChildWithTagNameIterator ("VALUE"))
        if (e->getStringAttribute ("name") == key)
            return e->getStringAttribute ("val");
    return "<missing>";
}
} // namespace

TEST (BrowserSettings, withoutAFileEveryKeyHasItsDefault)
{
    ScopedTemporaryHome home;
    juce::SharedResourcePointer<BrowserSettings> settings;
    EXPECT_EQ (settings->getSort(), BrowserSettings::Sort::dateAdded);
    EXPECT_FALSE (settings->getSandbox());
    juce::PluginDescription d;
    d.name = "Quorvane Foo 2";
    // A missing entry reads as empty text, and its number is 0. An effect that was never used
    // therefore needs no entry.
    EXPECT_EQ (settings->properties.getValue (usedKey (d)).getLargeIntValue(), 0);
    EXPECT_EQ (settings->getChainFolder(), rack::paths::chainsFolder());
    EXPECT_FALSE (rack::paths::settingsFile().exists()); // reading writes nothing
}

TEST (BrowserSettings, valuesRoundTripThroughTheFileAsText)
{
    ScopedTemporaryHome home;
    {
        juce::SharedResourcePointer<BrowserSettings> settings;
        settings->setSort (BrowserSettings::Sort::lastUsed);
        settings->setSandbox (true);
        // The cast selects the 64-bit variant type. This value does not fit in 32 bits.
        settings->properties.setValue ("used.foo2", (juce::int64) 1700000000123);
    }
    EXPECT_EQ (rack::paths::settingsFile().getFullPathName(),
               home.getFolder().getFullPathName() + "/.config/Quorvane/Quorvane Browser/Browser.settings");
    EXPECT_EQ (storedValue ("sort"), "lastUsed");
    EXPECT_EQ (storedValue ("sandbox"), "1");
    EXPECT_EQ (storedValue ("used.foo2"), "1700000000123");

    // The first pointer went out of scope above, so this one creates a new object whose values
    // must come from the file.
    juce::SharedResourcePointer<BrowserSettings> reader;
    EXPECT_EQ (reader->getSort(), BrowserSettings::Sort::lastUsed);
    EXPECT_TRUE (reader->getSandbox());
    EXPECT_EQ (reader->properties.getValue ("used.foo2").getLargeIntValue(), 1700000000123);

    // Another instance's write is seen after a reload.
    juce::PropertiesFile other (rack::paths::settingsFile(), BrowserSettings::options());
    // The second instance writes at once, not when it is destroyed: both checks below run while it
    // still exists. The getter picks the change up without an explicit reload by the caller.
    other.setValue ("sandbox", "0");
    EXPECT_FALSE (reader->getSandbox());
    EXPECT_EQ (storedValue ("sandbox"), "0");
}

TEST (BrowserSettings, sortNamesAreExactAndAnythingElseIsDateAdded)
{
    struct Case { const char* text; BrowserSettings::Sort sort; };
    const Case cases[] = {
        { "dateAdded", BrowserSettings::Sort::dateAdded },
        { "alphabetical", BrowserSettings::Sort::alphabetical },
        { "lastUsed", BrowserSettings::Sort::lastUsed },
        { "Alphabetical", BrowserSettings::Sort::dateAdded },
        { "lastused", BrowserSettings::Sort::dateAdded },
        { "1", BrowserSettings::Sort::dateAdded },
        { "", BrowserSettings::Sort::dateAdded },
    };
    for (const auto& c : cases)
        EXPECT_EQ (BrowserSettings::sortFromName (c.text), c.sort) << c.text;
    // This is the opposite direction, from value to text. Together with the table above it ties
    // the names in the file to the enum.
    for (const auto& [sort, name] : BrowserSettings::sortNames)
        EXPECT_EQ (BrowserSettings::sortName (sort), name);
}

TEST (BrowserSettings, usedKeysAreTheKeysOfDisplayNames)
{
    struct Case { const char* name; const char* key; };
    const Case cases[] = {
        { "Quorvane Foo 2", "used.foo2" },
        { "quorvane Space-Echo!", "used.spaceecho" },
        { "Plain", "used.plain" },
        { "Quorvane ", "used." },
    };
    for (const auto& c : cases)
    {
        juce::PluginDescription d;
        d.name = c.name;
        // The maker's prefix goes first, then the remaining text is reduced to a key: "quorvane
        // Space-Echo!" becomes "Space-Echo!" and then "spaceecho". A name that is just the prefix
        // leaves an empty key, so "used." stands alone.
        EXPECT_EQ (usedKey (d), c.key) << c.name;
    }
}

TEST (BrowserSettings, theChainFolderFallsBackToTheDefaultAndKeepsTheStoredText)
{
    ScopedTemporaryHome home;
    juce::SharedResourcePointer<BrowserSettings> settings;

    const auto chosen = home.getFolder().getChildFile ("my chains");
    ASSERT_TRUE (chosen.createDirectory());
    settings->properties.setValue ("chainFolder", chosen.getFullPathName());
    EXPECT_EQ (settings->getChainFolder(), chosen);

    ASSERT_TRUE (chosen.deleteRecursively());
    // With no umask the folder gets exactly the permissions the code asks for. The common umask
    // 022 would turn a request for 0777 into 0755 and hide the difference.
    const auto old = ::umask (0);
    EXPECT_EQ (settings->getChainFolder(), rack::paths::chainsFolder());
    ::umask (old);
    EXPECT_TRUE (rack::paths::chainsFolder().isDirectory());
    struct stat info {};
    ASSERT_EQ (::stat (rack::paths::chainsFolder().getFullPathName().toRawUTF8(), &info), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ (info.st_mode & 07777, 0755u);
    // The fallback does not overwrite the setting, so the chosen folder counts again if it comes
    // back.
    EXPECT_EQ (settings->properties.getValue ("chainFolder"), chosen.getFullPathName());

    const auto aFile = home.getFolder().getChildFile ("not a folder");
    ASSERT_TRUE (aFile.replaceWithText ("x"));
    settings->properties.setValue ("chainFolder", aFile.getFullPathName());
    // A path that exists but is a plain file is as unusable as a missing one.
    EXPECT_EQ (settings->getChainFolder(), rack::paths::chainsFolder());
}
