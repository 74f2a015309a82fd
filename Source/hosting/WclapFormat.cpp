// The format's answers to the framework and the creation of hosted effects.
#include "hosting/WclapFormat.h"

#include "catalog/PluginCatalog.h"

// The tests are case-sensitive: "fx.wasm" passes, "fx.WASM" doesn't unless a web prefix matches.
bool WclapFormat::fileMightContainThisPluginType (const juce::String& id)
{
    return id.startsWith ("https://") || id.startsWith ("http://") || id.endsWith (".wasm");
}

void WclapFormat::createPluginInstance (const juce::PluginDescription& description, double, int,
                                        PluginCreationCallback callback)
{
    juce::String error;
    // Blocks the caller while a module that isn't cached downloads; the empty cancel test never
    // stops it.
    const auto bundle = fetch (description.fileOrIdentifier, error, {});
    if (bundle == juce::File())
    {
        callback (nullptr, error);
        return;
    }

    // A failed open deletes the cached module only if `error` shows a refusal, so other failures
    // keep it for the next try.
    auto node = WclapNode::open (bundle, description.fileOrIdentifier, error, foldersFor (description));
    if (node != nullptr)
        node->coverImage = PluginCatalog::getImageFile (description);
    else
        forgetIfRefused (bundle, error);
    callback (std::move (node), error);
}
