// The requests of effect pages: finding a page's effect, confining its paths to the effect's
// folders, replies in the host envelope, offline renders and content state.
#include "editor/PluginEditor.h"

#include "catalog/PluginCatalog.h"
#include "editor/EffectPages.h"
#include "editor/RenderRequests.h"
#include "hosting/WclapFormat.h"

// Matches on the id held by the WclapNode, so an effect whose instance is null or of another kind
// is passed over. The pointer belongs to `processor.effects`: look it up again for each request
// rather than keeping it, as the effect may have left the rack by then.
RackProcessor::Effect* RackEditor::effectOfPage (int pageId) const
{
    for (auto& effect : processor.effects)
        if (auto* node = dynamic_cast<WclapNode*> (effect->instance.get()); node != nullptr && node->pageId == pageId)
            return effect.get();
    return nullptr;
}

// An unknown page gives the empty file, the same answer as a refused path, so callers have one
// failure to test for.
juce::File RackEditor::fileOfEffect (int pageId, const juce::String& path, bool writable) const
{
    auto* effect = effectOfPage (pageId);
    if (effect == nullptr)
        return {};
    return rack::pages::fileInFolders (WclapFormat::foldersFor (effect->description), path, writable);
}

void RackEditor::replyToPage (int pageId, const juce::var& req, bool ok, const juce::String& error)
{
    sendToPage (pageId, rack::pages::reply (req, ok, error));
}

void RackEditor::render (const juce::var& message)
{
    const int pageId = (int) message["id"];
    const auto req = message["req"];
    auto* effect = effectOfPage (pageId);
    if (effect == nullptr)
        return replyToPage (pageId, req, false, "not a WAV file in its data folder");

    // One render slot per page, made on its first request and used again after that.
    // `rackEffectWillBeRemoved` erases it, which ends a render still running.
    auto& slot = renders[pageId];
    if (slot == nullptr)
        slot = std::make_unique<WclapRender>();
    // The static cast holds because `effectOfPage` returns only effects whose instance is a
    // WclapNode.
    auto& live = *static_cast<WclapNode*> (effect->instance.get());
    // The completion may come after the editor has gone, hence the SafePointer; `req` is copied so
    // the answer can still be matched to its request.
    rack::pages::startRender (*slot, live, WclapFormat::foldersFor (effect->description), message,
                              [editor = juce::Component::SafePointer<RackEditor> (this), pageId, req] (bool ok, const juce::String& error) {
                                  if (editor != nullptr)
                                      editor->replyToPage (pageId, req, ok, error);
                              });
}

void RackEditor::content (const juce::var& message)
{
    const int pageId = (int) message["id"];
    auto* effect = effectOfPage (pageId);
    if (effect == nullptr)
        return;
    // A retry starts a download only when the catalog has a spec for this effect and the effect
    // has a data folder. Otherwise the request still registers the page and is answered ok.
    const auto& specs = processor.catalog->contentSpecs;
    if (message["op"].toString() == "retry")
        if (auto spec = specs.find (effect->description.descriptiveName); spec != specs.end())
            if (const auto data = WclapFormat::foldersFor (effect->description).data; data != juce::File())
                contentStore->start (data, spec->second, PluginCatalog::getDisplayName (effect->description));
    // From here on `contentChanged` sends this page its progress. The current status follows at
    // once, so the page needn't wait for the next change.
    contentPages.insert (pageId);
    replyToPage (pageId, message["req"], true, {});
    sendContentTo (pageId);
}

void RackEditor::sendContentTo (int pageId)
{
    auto* effect = effectOfPage (pageId);
    if (effect == nullptr)
        return;
    // An effect without a content spec gets the default status rather than silence.
    rack::ContentStore::Status status;
    const auto& specs = processor.catalog->contentSpecs;
    if (auto spec = specs.find (effect->description.descriptiveName); spec != specs.end())
        status = contentStore->getStatus (WclapFormat::foldersFor (effect->description).data, spec->second);
    sendToPage (pageId, rack::pages::contentEvent (status));
}
