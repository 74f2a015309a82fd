// The editor's resource provider for effect pages: each page's files from its own plug-in, under
// "/fx/<page id>/".
#include "editor/PluginEditor.h"

#include "BinaryData.h"
#include "editor/EffectPages.h"

namespace
{
// Tells the rack's page whether a text field of the effect page has the keyboard focus.
const juce::String& focusScript()
{
    static const juce::String script = juce::String::fromUTF8 (BinaryData::effectpagefocus_js, BinaryData::effectpagefocus_jsSize);
    return script;
}
} // namespace

std::optional<WebResource> RackEditor::serveEffectPage (const juce::String& url)
{
    WclapNode* node = nullptr;
    juce::String path = url;
    const auto fx = rack::pages::fxPathOf (url);
    if (fx)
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
    // Pages under "/fx/" run in sandboxed frames of an opaque origin: they learn where their
    // keyboard focus is from the start script, and may fetch their own files (module scripts, JSON,
    // wasm) across that origin. The rack's own files allow no other origin.
    rack::pages::prepareServedFile (bytes, mediaType, fx ? focusScript() : juce::String());

    WebResource resource;
    const auto* begin = static_cast<const std::byte*> (bytes.getData());
    resource.data.assign (begin, begin + bytes.getSize());
    resource.mimeType = mediaType;
    if (fx)
        resource.headers.emplace_back ("Access-Control-Allow-Origin", "*");
    return resource;
}
