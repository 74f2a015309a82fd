// Adds that wait for a module or for content, and updates to newer modules, on the message thread.
#include "rack/PluginProcessor.h"

namespace
{
/** The effect's content and the folder it goes into, when it has content to fetch. */
struct Content
{
    juce::File folder;
    rack::ContentSpec spec;
};

// Content is looked up by the description's descriptiveName. Both a missing spec and an empty data
// folder give no value, which callers take to mean there is nothing to fetch.
std::optional<Content> contentOf (const PluginCatalog& catalog, const juce::PluginDescription& description)
{
    const auto spec = catalog.contentSpecs.find (description.descriptiveName);
    if (spec == catalog.contentSpecs.end())
        return std::nullopt;
    const auto folder = WclapFormat::foldersFor (description).data;
    if (folder.getFullPathName().isEmpty())
        return std::nullopt;
    return Content { folder, spec->second };
}
} // namespace

void RackProcessor::addWhenReady (const juce::PluginDescription& entry, int index, std::function<void()> done)
{
    // A non-empty `adding` doubles as the busy flag, so a second request is dropped, its `done`
    // included, until finishAdd or a failure clears it.
    if (adding.isNotEmpty())
        return;
    // addEffect refuses this case and sets the error text, so going there directly avoids
    // preparing a module that could not be used.
    if (entry.isInstrument && role == Role::effect)
    {
        addEffect (entry);
        return;
    }

    adding = PluginCatalog::getDisplayName (entry);
    lastError.clear();
    tellChainChanged();

    // The target is held by serial because the chain may be edited during the wait and shift
    // indices. An index outside the chain, negative ones included (the cast makes them huge),
    // gives 0, meaning append.
    const std::uint64_t replacing = (size_t) index < effects.size() ? effects[(size_t) index]->serial : 0;
    // The callback can come after this object is gone, so it holds its own copy of `alive` and
    // tests that before touching `this`.
    preparer->prepare (entry.fileOrIdentifier, [this, token = alive, entry, replacing, done = std::move (done)] (const juce::String& error) {
        if (! token->load())
            return;
        if (error.isNotEmpty())
        {
            adding.clear();
            lastError = error;
            tellChainChanged();
            return;
        }
        // The store is asked first and its answer taken after: content that another process
        // installs meanwhile makes no job (nothing would ever end the wait) and reads as installed.
        const auto content = contentOf (*catalog, entry);
        if (content.has_value())
        {
            contentStore->start (content->folder, content->spec, adding);
            if (contentStore->getStatus (content->folder, content->spec).state != rack::ContentStore::installed)
            {
                // `adding` stays set here, so the add still counts as busy. contentChanged ends
                // the wait.
                waiting = WaitingForContent { entry, replacing, done, content->folder, content->spec };
                tellChainChanged();
                return;
            }
        }
        finishAdd (entry, replacing, done);
    });
}

void RackProcessor::contentChanged (const juce::File& folder)
{
    // Notices for other folders are ignored, since content is also fetched for effects already in
    // the chain.
    if (! waiting.has_value() || waiting->folder != folder)
        return;
    const auto status = contentStore->getStatus (waiting->folder, waiting->spec);
    if (status.state == rack::ContentStore::downloading)
        return;
    if (status.state == rack::ContentStore::installed)
    {
        // The wait is emptied before the add runs, so a content notice arriving during finishAdd
        // finds nothing to complete a second time.
        auto add = std::move (*waiting);
        waiting.reset();
        finishAdd (add.description, add.replacing, add.done);
        return;
    }
    waiting.reset();
    adding.clear();
    lastError = status.message.isNotEmpty() ? status.message : "The download didn't finish. Try again.";
    tellChainChanged();
}

void RackProcessor::finishAdd (const juce::PluginDescription& description, std::uint64_t replacing,
                               const std::function<void()>& done)
{
    adding.clear();
    // The serial finds the effect wherever it has moved to. If it was removed meanwhile,
    // indexOfSerial gives -1 and the new one is added instead.
    const int index = replacing != 0 ? indexOfSerial (replacing) : -1;
    const bool changed = index >= 0 ? replaceEffect (index, description) : addEffect (description);
    if (changed && done)
        done();
}

void RackProcessor::fetchContentFor (const juce::PluginDescription& description, bool force)
{
    const auto content = contentOf (*catalog, description);
    if (! content.has_value())
        return;
    // Without `force`, a folder that already has a job is left alone, so repeated catalog updates
    // don't restart it. createEffect forces a new start.
    if (! force && contentStore->jobs.count (content->folder.getFullPathName()) != 0)
        return;
    contentStore->start (content->folder, content->spec, PluginCatalog::getDisplayName (description));
}

void RackProcessor::updateFromStore()
{
    for (auto& effect : effects)
    {
        if (effect->description.pluginFormatName != "WCLAP" || effect->instance == nullptr)
            continue;
        fetchContentFor (effect->description, false);
        const auto found = catalog->find (effect->description);
        if (! found.has_value() || found->fileOrIdentifier == effect->description.fileOrIdentifier)
            continue;
        const auto url = found->fileOrIdentifier;
        // Two effects waiting for the same module share one prepare call, because the second
        // insert fails. updatePrepared then serves both.
        if (! updating.insert (url).second)
            continue;
        preparer->prepare (url, [this, token = alive, url] (const juce::String& error) {
            if (token->load())
                updatePrepared (url, error);
        });
    }
}

void RackProcessor::updatePrepared (const juce::String& url, const juce::String& error)
{
    updating.erase (url);
    if (error.isNotEmpty())
        return; // the effects keep their module; the next catalog change tries again

    // replaceEffect selects the slot it fills. With effect 1 selected and effects 0 and 2 updated,
    // the selection would end at 2, so it is put back to 1 afterwards.
    const int chosen = selected;
    for (size_t i = 0; i < effects.size(); ++i)
    {
        const auto& effect = *effects[i];
        if (effect.description.pluginFormatName != "WCLAP" || effect.instance == nullptr
            || effect.description.fileOrIdentifier == url)
            continue;
        // The catalog is asked again because it may have changed during preparation. An effect
        // whose entry now names another module is left as it is.
        const auto found = catalog->find (effect.description);
        if (found.has_value() && found->fileOrIdentifier == url)
            replaceEffect ((int) i, *found);
    }
    const int kept = juce::jlimit (0, juce::jmax (0, (int) effects.size() - 1), chosen);
    if (kept != selected)
    {
        selected = kept;
        tellChainChanged();
    }
}
