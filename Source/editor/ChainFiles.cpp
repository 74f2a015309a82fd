/*
 * Writes the rack's state to an XML chain file, reads such files back and builds their names.
 * Loading goes through `read`, which checks the size, then the XML and its root tag, then the
 * module of every PLUGIN element. Only a document that passes all three reaches `applyState`, so a
 * refused file leaves the rack as it was. Failures travel as a sentence for the user, and an empty
 * string from `load` means success.
 */
#include "editor/ChainFiles.h"

#include "ContentOrigin.h"

namespace rack::chains
{
namespace
{
// Recurses through the whole tree, so a PLUGIN element is found at any depth. A missing format
// attribute reads as empty text and is refused.
bool everyModuleAllowed (const juce::XmlElement& element, const juce::StringArray& catalogModules)
{
    if (element.hasTagName ("PLUGIN")
        && (element.getStringAttribute ("format") != "WCLAP"
            || ! isAllowedModule (element.getStringAttribute ("file"), catalogModules)))
        return false;
    for (auto* child : element.getChildIterator())
        if (! everyModuleAllowed (*child, catalogModules))
            return false;
    return true;
}
} // namespace

juce::String suggestedName (const juce::StringArray& displayNames)
{
    if (displayNames.isEmpty())
        return "Chain.qvx";
    juce::StringArray first;
    for (int i = 0; i < std::min (3, displayNames.size()); ++i)
        first.add (displayNames[i]);
    auto name = first.joinIntoString (" + ");
    // Five effects A to E give "A + B + C +2.qvx": three names, then the count of the rest.
    if (displayNames.size() > 3)
        name << " +" << juce::String (displayNames.size() - 3);
    return juce::File::createLegalFileName (name) + ".qvx";
}

juce::File withChainExtension (const juce::File& file)
{
    // Another extension is replaced, not kept: "Lead.wav" becomes "Lead.qvx".
    return file.hasFileExtension ("qvx") ? file : file.withFileExtension ("qvx");
}

bool isAllowedModule (const juce::String& url, const juce::StringArray& catalogModules)
{
    // The test for empty text matters because a catalog entry with an empty identifier would
    // otherwise match a PLUGIN element without a file. A catalog match is accepted whatever its
    // scheme.
    if (url.isNotEmpty() && catalogModules.contains (url))
        return true;
    const bool secure = url.startsWith ("https://") || ContentOrigin::developmentOrigins;
    return secure && ContentOrigin::isOnOrigin (url);
}

juce::StringArray catalogModules (const PluginCatalog& catalog)
{
    juce::StringArray modules;
    for (const auto& entry : catalog.entries)
        modules.add (entry.fileOrIdentifier);
    return modules;
}

bool save (RackProcessor& processor, const juce::File& file)
{
    const auto document = processor.createStateXml();
    return document != nullptr && document->writeTo (file);
}

std::unique_ptr<juce::XmlElement> read (const juce::File& file, juce::String& why, const juce::StringArray& catalogModules)
{
    const auto quoted = "\"" + file.getFileName() + "\"";
    // Tested before parsing, so an oversized file isn't read into memory. A missing file has size
    // 0 and fails at the parse instead.
    if (file.getSize() > maxFileBytes)
    {
        why = quoted + " is too large for a Quorvane chain.";
        return nullptr;
    }
    auto document = juce::parseXML (file);
    if (document == nullptr || ! document->getTagName().equalsIgnoreCase ("QuorvaneRack"))
    {
        why = quoted + " isn't a Quorvane chain.";
        return nullptr;
    }
    if (! everyModuleAllowed (*document, catalogModules))
    {
        why = quoted + " names an effect that doesn't come from Quorvane.";
        return nullptr;
    }
    return document;
}

juce::String load (RackProcessor& processor, const juce::File& file)
{
    juce::String why;
    const auto document = read (file, why, catalogModules (*processor.catalog));
    if (document == nullptr)
        return why;
    {
        // The inner scope releases the lock before `applyState` runs; a JUCE SpinLock isn't
        // re-entrant, so it must not be held across code that may take it again.
        const juce::SpinLock::ScopedLockType hold (processor.pendingLock);
        processor.pendingState.reset();
    }
    processor.applyState (*document, RackProcessor::Origin::user);
    return {};
}
} // namespace rack::chains
