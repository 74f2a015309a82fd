/*
 * Keeps the browser's choices in one settings file, as text under fixed keys. Setters save at
 * once, and the sort and sandbox getters read the file again first, so they see what another
 * instance has saved. A missing or unknown value gives a default.
 */
#include "catalog/BrowserSettings.h"

#include "catalog/PluginCatalog.h"
#include "Paths.h"

// These texts are what the file holds: after a change to one, settings saved with the old text
// read as `dateAdded`.
const std::pair<BrowserSettings::Sort, const char*> BrowserSettings::sortNames[3] = {
    { Sort::dateAdded, "dateAdded" },
    { Sort::alphabetical, "alphabetical" },
    { Sort::lastUsed, "lastUsed" },
};

juce::PropertiesFile::Options BrowserSettings::options()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "Browser";
    o.filenameSuffix = ".settings";
    o.folderName = "Quorvane/Quorvane Browser";
    o.osxLibrarySubFolder = "Application Support";
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = false;
    o.doNotSave = false;
    // With 0, a changed value is saved within `setValue` itself. After a delay instead, `reload`
    // in a getter could bring back the old value.
    o.millisecondsBeforeSaving = 0;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    o.processLock = nullptr;
    return o;
}

namespace
{
// The framework would put the file in ~/.config/<folderName>; the folder is ours to choose, and
// is made with the mode of the rack's other folders before the framework saves into it.
juce::File settingsFileInItsFolder()
{
    rack::paths::makeFolder (rack::paths::settingsFolder());
    return rack::paths::settingsFile();
}
} // namespace

BrowserSettings::BrowserSettings() : properties (settingsFileInItsFolder(), options())
{
}

juce::String BrowserSettings::sortName (Sort sort)
{
    for (const auto& [value, name] : sortNames)
        if (value == sort)
            return name;
    return sortNames[0].second;
}

BrowserSettings::Sort BrowserSettings::sortFromName (const juce::String& name)
{
    for (const auto& [value, text] : sortNames)
        if (name == text)
            return value;
    return Sort::dateAdded;
}

void BrowserSettings::setSort (Sort sort)
{
    properties.setValue ("sort", sortName (sort));
}

BrowserSettings::Sort BrowserSettings::getSort()
{
    properties.reload();
    return sortFromName (properties.getValue ("sort"));
}

void BrowserSettings::setSandbox (bool on)
{
    properties.setValue ("sandbox", on ? "1" : "0");
}

bool BrowserSettings::getSandbox()
{
    properties.reload();
    return properties.getBoolValue ("sandbox", false);
}

juce::File BrowserSettings::getChainFolder()
{
    const auto stored = properties.getValue ("chainFolder", {});
    if (stored.isNotEmpty())
    {
        // `getChildFile` takes an absolute path as it is and resolves a relative one against the
        // working directory. When the folder is gone the fallback is used, but the stored path
        // stays and counts again once the folder is back.
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (stored);
        if (folder.isDirectory())
            return folder;
    }
    const auto fallback = rack::paths::chainsFolder();
    rack::paths::makeFolder (fallback);
    return fallback;
}

juce::String usedKey (const juce::PluginDescription& description)
{
    // The prefix keeps these keys apart from `sort`, `sandbox` and `chainFolder`. Descriptions
    // with the same display name share one key.
    return "used." + PluginCatalog::getKey (PluginCatalog::getDisplayName (description));
}
