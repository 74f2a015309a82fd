/*
 * Keeps the list of addable effects, filled from a cached JSON document and then renewed over the
 * network. `startRefresh` launches `refresh` on a background job, which stores the new document,
 * posts `catalogArrived` so that the list changes before the slower image downloads, and posts
 * `refreshEnded` last. `fetching` spans that whole path and keeps a second job from starting;
 * `pendingRefresh` asks for another run after it. The job changes no member itself, only files,
 * and leaves the rest to completions on the message thread.
 */
#include "catalog/PluginCatalog.h"

#include "catalog/BrowserSettings.h"
#include "ContentOrigin.h"
#include "Paths.h"
#include "WriteAtomically.h"

#include <algorithm>
#include <cstdlib>

namespace
{
constexpr int downloadTimeoutMs = 10000;
constexpr juce::uint32 imagesSignalIntervalMs = 500;

// Shared by `getDisplayName` and the image download, so that both derive the same key and
// `getImageFile` finds what `refresh` stored.
juce::String displayNameOf (const juce::String& name)
{
    static const juce::String maker = "Quorvane ";
    return name.startsWithIgnoreCase (maker) ? name.substring (maker.length()) : name;
}

juce::PluginDescription describe (const juce::var& element, const juce::String& id, const juce::String& url,
                                  bool instrument)
{
    juce::PluginDescription d;
    d.name = element["name"].toString();
    d.descriptiveName = id;
    d.pluginFormatName = "WCLAP";
    d.category = instrument ? "Instrument" : "Fx";
    d.manufacturerName = "Quorvane";
    d.version = element["version"].toString();
    d.fileOrIdentifier = url;
    d.lastFileModTime = d.lastInfoUpdateTime = juce::Time::fromISO8601 (element["built"].toString());
    // Hashing the id keeps the number the same when an effect's name, version or URL changes.
    d.deprecatedUid = d.uniqueId = id.hashCode();
    d.isInstrument = instrument;
    d.numInputChannels = instrument ? 0 : 2;
    d.numOutputChannels = 2;
    d.hasSharedContainer = false;
    d.hasARAExtension = false;
    return d;
}
} // namespace

PluginCatalog::PluginCatalog() : alive (std::make_shared<std::atomic<bool>> (true))
{
    const auto cache = rack::paths::catalogFile();
    if (cache.existsAsFile() && cache.getSize() <= rack::BackgroundWork::catalogDocument.maxBytes)
    {
        const auto text = cache.loadFileAsString();
        if (text.isNotEmpty())
        {
            // Remembering the text lets `catalogArrived` recognise a download that equals the
            // cache.
            catalogText = text;
            load (juce::JSON::parse (text));
        }
    }
    startRefresh();
}

PluginCatalog::~PluginCatalog()
{
    // Must happen before the members go: `work` is destroyed after this body, and completions the
    // job posts until then have to find the flag cleared.
    alive->store (false);
}

juce::String PluginCatalog::resolve (const juce::String& text, const juce::String& catalogUrl)
{
    if (text.isEmpty() || text.startsWith ("http://") || text.startsWith ("https://"))
        return text;
    // With a catalog at ".../wasm/catalog.json", "plate.png" becomes ".../wasm/plate.png". An
    // empty text stays empty above, so callers can test the result for a missing field.
    return catalogUrl.upToLastOccurrenceOf ("/", true, false) + text;
}

void PluginCatalog::load (const juce::var& catalog)
{
    entries.clear();
    contentSpecs.clear();
    const auto catalogUrl = getCatalogUrl();

    // Effects go in before instruments, and the stable sort keeps that order for equal names, so a
    // search by name in `find` meets the effect first.
    for (const bool instrument : { false, true })
    {
        const auto* list = catalog[instrument ? "instruments" : "plugins"].getArray();
        if (list == nullptr)
            continue;
        for (const auto& element : *list)
        {
            const auto id = element["id"].toString();
            const auto url = resolve (element["url"].toString(), catalogUrl);
            if (id.isEmpty() || url.isEmpty())
                continue;
            entries.add (describe (element, id, url, instrument));

            const auto& content = element["content"];
            if (content.isObject())
            {
                rack::ContentSpec spec;
                spec.version = content["version"].toString();
                spec.manifest = resolve (content["manifest"].toString(), catalogUrl);
                spec.bytes = std::max<juce::int64> (0, static_cast<juce::int64> (content["bytes"]));
                // Incomplete content is left out, but the effect itself stays in `entries`.
                if (spec.version.isNotEmpty() && spec.manifest.isNotEmpty())
                    contentSpecs[id] = spec;
            }
        }
    }

    // Natural order ignores case and compares numbers by value: "Plate 2" comes before "Plate 10".
    std::stable_sort (entries.begin(), entries.end(), [] (const auto& a, const auto& b) {
        return getDisplayName (a).compareNatural (getDisplayName (b), false) < 0;
    });
}

void PluginCatalog::startRefresh()
{
    if (fetching)
        return;
    fetching = true;
    pendingRefresh = false;
    // The URL is read here, on the message thread, because it depends on the browser settings,
    // which the job must not touch.
    work.launch ([this, token = alive, url = getCatalogUrl()] { refresh (this, token, url); });
}

void PluginCatalog::refresh (PluginCatalog* catalog, std::shared_ptr<std::atomic<bool>> token, juce::String catalogUrl)
{
    auto post = [catalog, token] (std::function<void (PluginCatalog&)> completion) {
        // The flag is tested on the message thread, where the destructor also runs, so the catalog
        // cannot disappear between the test and the call.
        juce::MessageManager::callAsync ([catalog, token, completion = std::move (completion)] {
            if (token->load())
                completion (*catalog);
        });
    };

    // The changing time makes each request URL new, so that a web cache does not answer with an
    // old document.
    const auto requestUrl = catalogUrl + "?t=" + juce::String (juce::Time::currentTimeMillis());
    const auto bytes = rack::BackgroundWork::download (requestUrl, downloadTimeoutMs, rack::BackgroundWork::catalogDocument);
    const auto text = bytes.toString();
    const auto document = juce::JSON::parse (text);
    // An empty or unparsable answer has no "plugins" array either, so it neither overwrites the
    // cache file nor replaces the entries.
    const bool ok = document["plugins"].isArray();

    if (ok)
    {
        rack::writeAtomically (rack::paths::catalogFile(), bytes);
        post ([text] (PluginCatalog& c) { c.catalogArrived (text); });

        juce::Array<juce::var> elements (*document["plugins"].getArray());
        if (const auto* instruments = document["instruments"].getArray())
            elements.addArray (*instruments);

        const auto images = rack::paths::imagesFolder();
        auto lastSignal = juce::Time::getMillisecondCounter();
        bool changed = false;
        for (const auto& element : elements)
        {
            // Limits the signals to one per interval, however fast images arrive. Images stored
            // after the last signal are followed by the broadcast of `refreshEnded`.
            if (changed && juce::Time::getMillisecondCounter() - lastSignal >= imagesSignalIntervalMs)
            {
                post ([] (PluginCatalog& c) { c.imagesChanged.sendChangeMessage(); });
                lastSignal = juce::Time::getMillisecondCounter();
                changed = false;
            }

            const auto image = resolve (element["image"].toString(), catalogUrl);
            if (image.isEmpty())
                continue;
            const auto key = getKey (displayNameOf (element["name"].toString()));
            // An empty key would name the images folder itself.
            if (key.isEmpty())
                continue;

            // The sidecar names the URL the stored image came from; the image itself must be there
            // too, or a deleted image would never come back.
            const auto file = images.getChildFile (key);
            const auto sidecar = images.getChildFile (key + ".url");
            if (sidecar.existsAsFile() && file.existsAsFile() && sidecar.loadFileAsString() == image)
                continue;

            // Leaving here skips `refreshEnded`, and `fetching` stays set, so an exit request has
            // to mean that the catalog is going away.
            if (juce::Thread::currentThreadShouldExit())
                return;

            const auto data = rack::BackgroundWork::download (image, downloadTimeoutMs, rack::BackgroundWork::coverImage);
            if (! data.isEmpty() && rack::writeAtomically (file, data))
            {
                // Written after the image: if the job ends between the two, the old sidecar no
                // longer matches and the image is fetched again. The other order could tie the new
                // URL to the old image.
                rack::writeAtomically (sidecar, image.toRawUTF8(), image.getNumBytesAsUTF8());
                changed = true;
            }
        }
    }

    // Posted after a failure too, since only `refreshEnded` clears `fetching`.
    post ([text, ok] (PluginCatalog& c) { c.refreshEnded (text, ok); });
}

void PluginCatalog::catalogArrived (const juce::String& text)
{
    // A pending refresh will bring another document, so this one is not shown early; an unchanged
    // text needs no rebuild.
    if (pendingRefresh || text == catalogText)
        return;
    catalogText = text;
    load (juce::JSON::parse (text));
    sendChangeMessage();
}

void PluginCatalog::refreshEnded (const juce::String& text, bool ok)
{
    // Has to come before `startRefresh()` below, which returns at once while this is set.
    fetching = false;
    if (ok)
    {
        catalogText = text;
        load (juce::JSON::parse (text));
    }
    // Sent on failure as well. Delivery is asynchronous, so listeners may already see `fetching`
    // set again by a pending refresh.
    sendChangeMessage();
    if (pendingRefresh)
        startRefresh();
}

juce::String PluginCatalog::getCatalogUrl()
{
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv ("QUORVANE_WASM_CATALOG"); env != nullptr && *env != 0)
        return juce::String::fromUTF8 (env);

    const juce::SharedResourcePointer<BrowserSettings> settings;
    return rack::ContentOrigin::get() + (settings->getSandbox() ? "/sandbox/catalog.json" : "/wasm/catalog.json");
}

juce::String PluginCatalog::getKey (const juce::String& name)
{
    juce::String key;
    // "Drum-Bus 2" gives "drumbus2". No separator or dot survives, so the key can serve as a file
    // name; a name of punctuation alone gives an empty key.
    for (auto c : name.toLowerCase())
        if (juce::CharacterFunctions::isLetterOrDigit (c))
            key += juce::String::charToString (c);
    return key;
}

juce::String PluginCatalog::getDisplayName (const juce::PluginDescription& description)
{
    return displayNameOf (description.name);
}

juce::File PluginCatalog::getImageFile (const juce::PluginDescription& description)
{
    const auto key = getKey (getDisplayName (description));
    if (key.isEmpty())
        return {};
    const auto file = rack::paths::imagesFolder().getChildFile (key);
    return file.existsAsFile() ? file : juce::File();
}

std::optional<juce::PluginDescription> PluginCatalog::find (const juce::PluginDescription& description) const
{
    // The id goes first because it still matches after an effect is renamed. The result is a copy,
    // so it outlives the next `load`.
    if (description.descriptiveName.isNotEmpty())
        for (const auto& entry : entries)
            if (entry.descriptiveName == description.descriptiveName)
                return entry;

    const auto name = getDisplayName (description);
    for (const auto& entry : entries)
        if (getDisplayName (entry).equalsIgnoreCase (name))
            return entry;
    return std::nullopt;
}
