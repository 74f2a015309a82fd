// What every plug-in format of the rack's own has in common: its plug-ins are named by an
// identifier and opened from it, never found by scanning the disk.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** A plug-in format that never scans: the identifier is the plug-in's name, and a plug-in once
    named stays. Derived formats say which identifiers are theirs and open them. */
class UnscannedFormat : public juce::AudioPluginFormat
{
public:
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override { return fileOrIdentifier; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
};
