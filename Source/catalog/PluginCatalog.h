// The catalog of effects that the rack can add.
#pragma once

#include "catalog/BackgroundWork.h"
#include "content/ContentSpec.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

/** The effects that the rack can add, in the effect and the instrument role, each as a
    `juce::PluginDescription` ("WCLAP" format, module URL in `fileOrIdentifier`, catalog id in
    `descriptiveName`), with the downloadable content of those that have some.

    One per process, shared through `juce::SharedResourcePointer<PluginCatalog>`: the first plug-in
    instance creates it and the last one to let go destroys it. On creation it loads the cached
    "catalog.json" and starts a refresh from the content server, which also stores new or changed
    cover images beside the cache. A broadcast from the catalog means the entries may have changed
    or a refresh has ended; one from `imagesChanged` means new cover images are stored.

    Every member belongs to the message thread; the refresh runs on a background job that touches
    only files and what it captured, and hands its results back through
    `juce::MessageManager::callAsync`, guarded by `alive`. To ask for a refresh: set
    `pendingRefresh` when `fetching` is set, then call `startRefresh()`. */
class PluginCatalog : public juce::ChangeBroadcaster
{
public:
    /** Loads the cache and starts a refresh. [main-thread] */
    PluginCatalog();
    /** Drops queued completions, stops the refresh job and waits for it. [main-thread] */
    ~PluginCatalog() override;

    /** Rebuilds `entries` and `contentSpecs` from a parsed catalog document. [main-thread] */
    void load (const juce::var& catalog);

    /** Starts a refresh unless one runs. [main-thread] */
    void startRefresh();

    /** $QUORVANE_WASM_CATALOG when set, else the content origin's sandbox or regular catalog as the
        browser settings' "sandbox" says (read afresh). [main-thread] */
    static juce::String getCatalogUrl();

    /** The name lower-cased, with only its letters and digits. [thread-safe] */
    static juce::String getKey (const juce::String& name);

    /** The name without a leading "Quorvane " (matched ignoring case). [thread-safe] */
    static juce::String getDisplayName (const juce::PluginDescription& description);

    /** The cached cover image of the effect, or an empty `juce::File`. [thread-safe] */
    static juce::File getImageFile (const juce::PluginDescription& description);

    /** The entry with the same catalog id, else the first with the same display name (ignoring
        case). [main-thread] */
    std::optional<juce::PluginDescription> find (const juce::PluginDescription& description) const;

    /** Resolves a URL text of the catalog against the catalog's URL: a non-empty text that begins
        with neither "http://" nor "https://" is appended to the catalog URL up to its last "/".
        [thread-safe] */
    static juce::String resolve (const juce::String& text, const juce::String& catalogUrl);

    juce::Array<juce::PluginDescription> entries;         // sorted by display name
    std::map<juce::String, rack::ContentSpec> contentSpecs; // by catalog id
    juce::String catalogText;                             // the document last applied
    bool fetching = false;                                // from startRefresh() until that refresh has ended
    bool pendingRefresh = false;
    std::shared_ptr<std::atomic<bool>> alive;
    juce::ChangeBroadcaster imagesChanged;

private:
    static void refresh (PluginCatalog* catalog, std::shared_ptr<std::atomic<bool>> alive, juce::String catalogUrl);
    void catalogArrived (const juce::String& text);
    void refreshEnded (const juce::String& text, bool ok);

    rack::BackgroundWork work; // last, so that it is destroyed first

    JUCE_DECLARE_NON_COPYABLE (PluginCatalog)
};
