// The browser's preferences, kept in one properties file per user.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <utility>

/** The browser's settings file, shared by every plug-in instance in every host process: the sort
    order ("sort"), the sandbox catalog switch ("sandbox"), each effect's time of last use
    ("used." + its key, see `usedKey`) and the folder of the last chain file ("chainFolder").

    Reached through `juce::SharedResourcePointer<BrowserSettings>` and held for one operation
    only; every reader calls `properties.reload()` first, since another instance may have written
    the file since. Every change is saved at once. [main-thread] */
class BrowserSettings
{
public:
    enum class Sort
    {
        dateAdded = 0,
        alphabetical = 1,
        lastUsed = 2
    };

    /** Each order and the text it is stored as. */
    static const std::pair<Sort, const char*> sortNames[3];

    BrowserSettings();

    BrowserSettings (const BrowserSettings&) = delete;
    BrowserSettings& operator= (const BrowserSettings&) = delete;

    /** The options `properties` is built with (its file is given apart, see `rack::paths`). */
    static juce::PropertiesFile::Options options();

    /** The stored text of an order, and back: any other text means dateAdded. */
    static juce::String sortName (Sort sort);
    static Sort sortFromName (const juce::String& name);

    void setSort (Sort sort);
    /** Reloads the file and reads "sort". */
    Sort getSort();
    void setSandbox (bool on);
    /** Reloads the file and reads "sandbox" (off when absent). */
    bool getSandbox();

    /** The stored "chainFolder" when it names an existing folder; otherwise the default chain
        folder, made (mode 0755) when missing and returned even when that fails. The stored value
        is left as it was. */
    juce::File getChainFolder();

    juce::PropertiesFile properties;
};

/** "used." followed by the catalog key of the effect's display name: the settings key of its time
    of last use. [thread-safe] */
juce::String usedKey (const juce::PluginDescription& description);
