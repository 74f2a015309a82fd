// The editor's resource provider for effect pages: each page's files from its own plug-in, under
// "/fx/<page id>/".
#include "PluginEditor.h"

#include "EffectPages.h"

std::optional<WebResource> RackEditor::serveEffectPage (const juce::String& url)
{
    WclapNode* node = nullptr;
    juce::String path = url;
    if (const auto fx = rack::pages::fxPathOf (url))
    {
        if (auto* effect = effectOfPage (fx->pageId))
            node = dynamic_cast<WclapNode*> (effect->instance.get());
        path = fx->path;
    }
    else if (auto* effect = selectedEffect())
    {
        // A page asking for an absolute path outside "/fx/" gets it from the selected effect.
        node = dynamic_cast<WclapNode*> (effect->instance.get());
    }
    if (node == nullptr || node->webview == nullptr || node->gui == nullptr)
        return std::nullopt;

    if (! node->pageOpen)
        node->openPage (pageSinkFor (node->pageId));

    juce::MemoryBlock bytes;
    juce::String mediaType;
    if (! node->getPageResource (path, bytes, mediaType))
        return std::nullopt;
    rack::pages::prepareServedFile (bytes, mediaType);

    WebResource resource;
    const auto* begin = static_cast<const std::byte*> (bytes.getData());
    resource.data.assign (begin, begin + bytes.getSize());
    resource.mimeType = mediaType;
    return resource;
}
