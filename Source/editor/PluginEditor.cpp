/*
 * Connects the rack's web page, the rack processor and the plug-ins' own editors. JSON messages
 * from the page arrive in `handle`, which changes the processor or passes the request to a
 * service; processor, catalog and content listeners then send fresh state, macros and download
 * progress back. Messages for an effect's page go through `sendToPage`, addressed by page id.
 * `viewMode` decides whether the window holds the panel, an effect page or a plug-in's editor
 * below a bar, and `layoutWindow` applies it. `inLayout` marks size changes made by this code, so
 * they aren't taken for the user's. The destructor has to undo the constructor's registrations and
 * clear the page sinks, since the effects outlive the editor.
 */
#include "editor/PluginEditor.h"

#include "catalog/BrowserSettings.h"
#include "catalog/EffectCategories.h"
#include "catalog/PluginCatalog.h"
#include "editor/EffectPages.h"
#include "editor/WebViewFit.h"
#include "hosting/WclapFormat.h"
#include "hosting/WclapNode.h"
#include "services/DragOut.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace
{
//==================================================================================================
// Messages: JSON objects whose fields keep the order they are listed in, which the page relies on.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    // The var takes a reference to the new object and so owns it; nothing else has to delete it.
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : fields)
        o->setProperty (name, value);
    return juce::var (o);
}

// A field read as the protocol reads it: a missing field gives `fallback`, any other the value.
int intField (const juce::var& message, const char* name, int fallback)
{
    return message.hasProperty (name) ? (int) message[name] : fallback;
}

juce::String trimmedText (juce::AudioProcessorParameter& p, float value) { return p.getText (value, 0).trim(); }

//==================================================================================================
// An effect's page in the rack's web view, when its plug-in has one.
struct EffectPage
{
    int pageId = 0;
    bool hasPage = false; // a webview and a gui extension
    juce::String url;
    RackEditor::Size size;
};

// An effect that isn't a WclapNode, or whose instance is missing, keeps the defaults: page id 0,
// no page and an empty URL.
EffectPage pageOf (const RackProcessor::Effect& effect)
{
    EffectPage page;
    if (auto* node = dynamic_cast<WclapNode*> (effect.instance.get()))
    {
        page.pageId = node->pageId;
        page.hasPage = node->webview != nullptr && node->gui != nullptr;
        if (page.hasPage)
        {
            const auto uri = node->getPageUri();
            // For page id 7, "/ui/a.html" and "ui/a.html" both become "/fx/7/ui/a.html", which
            // `serveEffectPage` splits again. An address starting with "http" goes to the page
            // unchanged.
            const auto base = "/fx/" + juce::String (page.pageId);
            if (uri.startsWithIgnoreCase ("http"))
                page.url = uri;
            else if (uri.startsWith ("/"))
                page.url = base + uri;
            else
                page.url = base + "/" + uri;
            const auto size = node->getPageSize();
            page.size = { size.width, size.height };
        }
    }
    return page;
}

//==================================================================================================
// The performance log: counts of the editor's traffic, printed on the page's "perf".
struct PerfLog
{
    // Sums the calls since the last report, and keeps the slowest one apart because an average
    // would hide it.
    struct Counter
    {
        int calls = 0;
        juce::int64 bytes = 0;
        double totalMs = 0, worstMs = 0;

        void add (juce::int64 moreBytes, double ms)
        {
            ++calls;
            bytes += moreBytes;
            totalMs += ms;
            worstMs = juce::jmax (worstMs, ms);
        }

        juce::String text() const
        {
            // Whole kilobytes, rounded down: 1535 bytes show as "1 KB".
            return juce::String (calls) + " x, " + juce::String (bytes / 1024) + " KB, " + juce::String (totalMs, 1)
                   + " ms total, worst " + juce::String (worstMs, 2) + " ms";
        }
    };

    // Read once, when `perfLog` is constructed, so setting the variable later has no effect. It
    // gates only the printing; the counters run either way.
    bool enabled = juce::SystemStats::getEnvironmentVariable ("QUORVANE_PERF", {}).isNotEmpty();
    Counter fxIn, fxOut, state;
};

PerfLog perfLog;

// Names the first two categories and counts the rest: labels A, B, C and D give "A · B +2". An id
// that isn't in the category table stands as its own label, and no ids at all give "Effect".
juce::String labelOf (const juce::StringArray& ids)
{
    juce::StringArray labels;
    for (const auto& id : ids)
    {
        juce::String label = id;
        for (const auto& category : rack::categories::all())
            if (id == category.id)
                label = category.label;
        labels.add (label);
    }
    if (labels.isEmpty())
        return "Effect";
    auto text = labels[0];
    if (labels.size() > 1)
        text << " " << juce::String::fromUTF8 ("\xc2\xb7") << " " << labels[1];
    if (labels.size() > 2)
        text << " +" << juce::String (labels.size() - 2);
    return text;
}
} // namespace

//==================================================================================================
RackEditor::RackEditor (RackProcessor& p) : juce::AudioProcessorEditor (p), processor (p)
{
    setOpaque (true);
    addAndMakeVisible (browser);
    // Both callbacks capture this editor, so the destructor clears them before anything else.
    browser.onMessage = [this] (const juce::var& message) { handle (message); };
    browser.onResource = [this] (const juce::String& path) { return serveEffectPage (path); };

    voicePages = std::make_unique<rack::voice::Pages> ([this] (int pageId, const juce::var& m) { sendToPage (pageId, m); });
    // Takes go into the effect's data folder, which the page names by a "data/" path.
    micPages = std::make_unique<rack::mic::Pages> ([this] (int pageId, const juce::var& m) { sendToPage (pageId, m); },
                                                   [this] (int pageId, const juce::String& path) {
                                                       const auto* effect = effectOfPage (pageId);
                                                       return rack::mic::Pages::Resolved {
                                                           fileOfEffect (pageId, path, true),
                                                           effect != nullptr ? WclapFormat::foldersFor (effect->description).data : juce::File()
                                                       };
                                                   });

    // Each registration here has its removal in the destructor; add or drop them in pairs. The
    // catalog and its images are separate broadcasters, which `changeListenerCallback` tells
    // apart.
    processor.addListener (this);
    processor.catalog->addChangeListener (this);
    processor.catalog->imagesChanged.addChangeListener (this);
    contentStore->listeners.add (this);

    // Opens on the selected effect: its page when it has one, else its plug-in editor. With
    // nothing selected, or when the effect's plug-in is missing, the view mode keeps its initial
    // value.
    if (auto* effect = selectedEffect(); effect != nullptr && effect->instance != nullptr)
    {
        const auto page = pageOf (*effect);
        viewMode = page.hasPage ? ViewMode::page : ViewMode::editor;
        if (page.hasPage)
            pageSize = page.size;
    }

    setBounds (getX(), getY(), panelSize.width, panelSize.height);
    setResizeLimits (minWidth, minHeight, maxSide, maxSide);
    layoutWindow();
    startTimer (timerIntervalMs);
}

RackEditor::~RackEditor()
{
    // Nothing from the web view may reach the editor once its teardown begins.
    browser.onMessage = nullptr;
    browser.onResource = nullptr;
    stopTimer();
    rack::gamepads::unsubscribe (*this);
    contentStore->listeners.remove (this);
    processor.catalog->imagesChanged.removeChangeListener (this);
    processor.catalog->removeChangeListener (this);
    processor.removeListener (this);
    // Done while the members still exist, because the render's callback answers through this
    // editor's browser.
    renders.clear(); // each answers its request "cancelled"
    voicePages.reset();
    micPages.reset();
    // The effects belong to the processor and live on. Their sinks capture this editor, so one
    // left in place would be called on a deleted object.
    for (auto& effect : processor.effects)
        if (auto* node = dynamic_cast<WclapNode*> (effect->instance.get()))
        {
            node->pageSink = nullptr;
            node->closePage();
        }
    // `dropEditor` erases the entry it is given, so the loop takes the new first entry each time
    // and ends with an empty map.
    while (! editors.empty())
        dropEditor (editors.begin()->first);
}

//==================================================================================================
std::function<void (const void*, size_t)> RackEditor::pageSinkFor (int pageId)
{
    // The returned sink holds a bare `this`: it has to be cleared on the node before the editor
    // goes, as the destructor and `rackEffectWillBeRemoved` do. The time is counted on the
    // throwing path too, and the exception still reaches the caller. The size logged is that of
    // the raw bytes, before Base64.
    return [this, pageId] (const void* data, size_t size) {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto count = [&] { perfLog.fxOut.add ((juce::int64) size, juce::Time::getMillisecondCounterHiRes() - start); };
        try
        {
            browser.send (rack::pages::fxMessage (pageId, data, size));
        }
        catch (...)
        {
            count();
            throw;
        }
        count();
    };
}

RackProcessor::Effect* RackEditor::selectedEffect() const
{
    // `selected` may be negative or past the end of the chain; both count as no selection.
    const auto index = processor.selected;
    if (index < 0 || (size_t) index >= processor.effects.size())
        return nullptr;
    return processor.effects[(size_t) index].get();
}

void RackEditor::rackEffectWillBeRemoved (juce::AudioPluginInstance* instance)
{
    // Comes first and for every kind of plug-in, while the instance is still alive: `dropEditor`
    // calls into it before deleting its editor.
    dropEditor (instance);
    if (auto* node = dynamic_cast<WclapNode*> (instance))
    {
        // The effect lives on for a while (retired) and keeps its timer: what it sends from now on
        // goes nowhere, also once this editor has gone.
        node->pageSink = nullptr;
        renders.erase (node->pageId); // stops its render: answered "cancelled"
        contentPages.erase (node->pageId);
        voicePages->effectRemoved (node->pageId);
        micPages->effectRemoved (node->pageId);
    }
}

void RackEditor::rackChainChanged()
{
    // Macro links name their effects by chain index, so the state goes out before the macros that
    // refer to it.
    sendState();
    sendDownload();
    sendMacros (true);
    layoutWindow();
}

void RackEditor::rackMacrosChanged() { sendMacros (true); }

void RackEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Only the catalog's own change ends the refresh display. New images merely send the state
    // again.
    if (source == &processor.catalog.get())
        refreshing = false;
    sendState();
}

void RackEditor::contentChanged (const juce::File& folder)
{
    sendDownload();
    // The iterator moves on either through `erase` or through the increment at the end, never
    // both, so pages that have gone can be dropped during the walk.
    for (auto it = contentPages.begin(); it != contentPages.end();)
    {
        auto* effect = effectOfPage (*it);
        if (effect == nullptr)
        {
            it = contentPages.erase (it); // its page has gone
            continue;
        }
        // Several effects may use the same data folder; each registered page whose effect does is
        // told.
        if (processor.catalog->contentSpecs.count (effect->description.descriptiveName) != 0
            && WclapFormat::foldersFor (effect->description).data == folder)
            sendContentTo (*it);
        ++it;
    }
}

void RackEditor::timerCallback()
{
    // Parameters can move without any message to the editor, so the macros are looked at on each
    // tick. `sendMacros` stays quiet when nothing differs from the last message.
    sendMacros (false);
    // Fits the web view to the area in view again, but not while a plug-in editor is shown, when
    // the web view is confined to the bar, nor in the middle of a layout.
    if (shownEditor == nullptr && browser.isShowing() && ! inLayout)
        browser.setBounds (visibleWebArea (*this));
}

//==================================================================================================
void RackEditor::handle (const juce::var& message)
{
    const auto type = message["type"].toString();
    // A missing index reads as -1 and so fails `inChain`. Branches that index `effects` directly
    // test that flag first; `linkMacro` and the range setters get the raw index.
    const int index = intField (message, "index", -1);
    const auto n = processor.effects.size();
    const bool inChain = (size_t) (unsigned) index < n && index >= 0;

    if (type == "ready")
    {
        sendState();
        sendMacros (true);
        sendDownload();
    }
    else if (type.startsWith ("macro"))
    {
        const int macro = intField (message, "macro", -1);
        const int param = intField (message, "param", -1);
        const bool isMacro = macro >= 0 && macro < RackProcessor::numMacros && (size_t) macro < processor.macros.size();
        if (type == "macroSet" && isMacro)
        {
            // The check for a finite number has to come before the clamp, since NaN compares false
            // with both limits and would pass through `jlimit`. A value of 1.7 becomes 1.0.
            if (const double value = message["value"]; std::isfinite (value))
                processor.macros[(size_t) macro]->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, (float) value));
        }
        else if (type == "macroGesture" && isMacro)
        {
            if ((bool) message["starting"])
                processor.macros[(size_t) macro]->beginChangeGesture();
            else
                processor.macros[(size_t) macro]->endChangeGesture();
        }
        else if (type == "macroLearn")
        {
            // Any number that isn't a macro, a missing one included, ends learning by storing -1.
            processor.learningMacro.store (isMacro ? macro : -1);
            // Learning isn't a parameter, so the host is told separately that the plug-in's state
            // changed.
            processor.updateHostDisplay (juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged (true));
            // This editor is among the listeners, so its own page gets the new learning state
            // through `rackMacrosChanged`.
            processor.listeners.call ([] (RackProcessor::Listener& l) { l.rackMacrosChanged(); });
        }
        else if (type == "macroLink")
            processor.linkMacro (index, param, macro);
        else if (type == "macroUnlink" && inChain)
        {
            // Removes each link of this parameter, whichever macro it belongs to; the message's
            // macro number isn't looked at. The links are changed before the routes are rebuilt
            // and the change is announced.
            auto& links = processor.effects[(size_t) index]->links;
            links.erase (std::remove_if (links.begin(), links.end(), [param] (const auto& l) { return l.param == param; }),
                         links.end());
            processor.rebuildRoutes();
            processor.macrosChanged (true);
        }
        else if (type == "macroRange")
            processor.setMacroRange (index, param, (float) (double) message["start"], (float) (double) message["end"]);
        else if (type == "macroRangeText")
        {
            // Text that can't be taken is reported to the page along with the field it came from.
            // The macros are then sent in either case, forced, so the field shows the range
            // actually in force even when nothing changed.
            if (! processor.setMacroRangeText (index, param, (bool) message["isEnd"], message["text"].toString()))
                browser.send (object ({ { "type", "macroTextBad" }, { "index", index }, { "param", param }, { "isEnd", message["isEnd"] } }));
            sendMacros (true);
        }
        else if (type == "macroName")
            processor.setMacroName (macro, message["name"].toString());
        else if (type == "macroShown")
            processor.setMacrosShown (intField (message, "count", 0));
        else if (type == "macrosOpen")
            processor.setMacrosOpen ((bool) message["open"]);
        else if (type == "macroParams" && inChain)
        {
            // A missing plug-in still gets an answer, with an empty list. Exposed indexes outside
            // the plug-in's current parameters are left out.
            juce::Array<juce::var> params;
            auto& effect = *processor.effects[(size_t) index];
            if (auto* instance = effect.instance.get())
            {
                const auto& all = instance->getParameters();
                for (const int p : effect.exposed)
                    if (p >= 0 && p < all.size())
                        params.add (object ({ { "param", p },
                                              { "name", all[p]->getName (64) },
                                              { "text", trimmedText (*all[p], all[p]->getValue()) } }));
            }
            browser.send (object ({ { "type", "macroParams" }, { "index", index }, { "params", params } }));
        }
    }
    else if (type == "perf")
    {
        if (perfLog.enabled)
        {
            const auto page = juce::JSON::toString (message["page"], true);
            std::fprintf (stderr, "[perf] page: %s\n[perf] native fx in: %s | out: %s | state: %s\n", page.toRawUTF8(),
                          perfLog.fxIn.text().toRawUTF8(), perfLog.fxOut.text().toRawUTF8(), perfLog.state.text().toRawUTF8());
            // Cleared after printing, so each report covers the time since the one before.
            perfLog.fxIn = perfLog.fxOut = perfLog.state = {};
        }
    }
    else if (type == "fx")
    {
        const auto data = message["data"].toString();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const int id = (int) message["id"];
        for (auto& effect : processor.effects)
            if (auto* node = dynamic_cast<WclapNode*> (effect->instance.get()); node != nullptr && node->pageId == id)
            {
                juce::MemoryOutputStream bytes;
                // Bytes are handed on only when the whole text decodes; malformed Base64 is
                // dropped without an answer.
                if (juce::Base64::convertFromBase64 (bytes, data))
                    node->receiveFromPage (bytes.getData(), bytes.getDataSize());
                break;
            }
        // Counts the Base64 text's length, about 4 characters for every 3 bytes, whereas the
        // outgoing counter takes raw sizes. The two totals can't be compared directly. Messages
        // for unknown pages count as well.
        perfLog.fxIn.add (data.length(), juce::Time::getMillisecondCounterHiRes() - start);
    }
    else if (type == "update")
    {
        // Only the rack's own page may ask: an effect page's requests come forwarded with its "id".
        if (message.hasProperty ("id"))
            return;
        // Made on the first request and kept, so later requests reach the same updater.
        if (updater == nullptr)
            updater = std::make_unique<SelfUpdate> ([this] (const juce::String& state, double progress, const juce::String& error)
                                                    { updateReported (state, progress, error); });
        updater->start (message["url"].toString());
    }
    else if (type == "render")
        render (message);
    else if (type == "content")
        content (message);
    else if (type == "saveChain")
        saveChain();
    else if (type == "loadChain")
        loadChain();
    else if (type == "keyboard")
    {
        // A key-down report changes nothing: only what the page settled on moves the keyboard.
        if (! (bool) message["down"])
            keeper.set ((bool) message["typing"], rack::keyfocus::claimedKeysOf (message["keys"]));
    }
    else if (type == "gamepad")
        gamepad (message);
    else if (type == "drag")
        dragOut (message);
    else if (type == "voice")
        voicePages->handle (message);
    else if (type == "mic")
        micPages->handle (message);
    else if (type == "view")
    {
        const auto mode = message["mode"].toString();
        // Any mode other than "editor" or "page" means the panel.
        viewMode = mode == "editor" ? ViewMode::editor : mode == "page" ? ViewMode::page : ViewMode::panel;
        // A message without "top" keeps the current bar height. It is set before `layoutWindow`,
        // which adds it to the height of the page or plug-in editor.
        barHeight = juce::jlimit (0, 1200, intField (message, "top", barHeight));
        if (viewMode == ViewMode::page)
            pageSize = { juce::jlimit (1, maxSide, (int) message["width"]), juce::jlimit (1, maxSide, (int) message["height"]) };
        layoutWindow();
    }
    else if (type == "setSize")
    {
        // Ignored in the other modes, where the window takes its size from the effect's page or
        // editor.
        if (viewMode == ViewMode::panel)
        {
            panelSize = { juce::jlimit (minWidth, maxSide, (int) message["width"]),
                          juce::jlimit (minHeight, maxSide, (int) message["height"]) };
            setOwnSize (panelSize.width, panelSize.height);
        }
    }
    else if (type == "add" || type == "replace")
        choose (message);
    else if (type == "select")
    {
        if (inChain)
            processor.setSelected (index);
    }
    else if (type == "bypass")
    {
        if (inChain)
            processor.setEffectBypassed (index, (bool) message["bypassed"]);
    }
    else if (type == "remove")
    {
        if (inChain)
            processor.removeEffect (index);
    }
    else if (type == "move")
    {
        // `inChain` guarantees at least one effect, so the upper limit is never below the lower.
        // In a chain of 3, a target of 9 becomes 2.
        if (inChain)
            processor.moveEffect (index, juce::jlimit (0, (int) n - 1, (int) message["to"]));
    }
    else if (type == "refresh")
        refreshAll();
    else if (type == "sandbox")
    {
        // The setting is stored before the refresh starts. If a fetch is already running,
        // `pendingRefresh` is set as well, because that fetch began under the old setting.
        juce::SharedResourcePointer<BrowserSettings>()->setSandbox ((bool) message["on"]);
        refreshing = true;
        sendState();
        if (processor.catalog->fetching)
            processor.catalog->pendingRefresh = true;
        processor.catalog->startRefresh();
    }
    else if (type == "sort")
    {
        juce::SharedResourcePointer<BrowserSettings>()->setSort (BrowserSettings::sortFromName (message["sort"].toString()));
        sendState();
    }
}

//==================================================================================================
void RackEditor::sendState()
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    juce::SharedResourcePointer<BrowserSettings> settings;
    // Settings are read again before use, so the sort order, last-used times and sandbox choice
    // sent below are the stored ones rather than an older copy in memory.
    settings->properties.reload();
    auto& catalog = *processor.catalog;
    // Updated together with the list sent below, whose image addresses the page will ask the
    // browser for.
    browser.images = catalog.entries;

    juce::Array<juce::var> plugins;
    for (const auto& entry : catalog.entries)
    {
        const auto name = PluginCatalog::getDisplayName (entry);
        const auto ids = rack::categories::forEffect (entry);
        // The file's modification time is part of the address, so a changed picture has a new
        // address and a cached old one isn't shown for it.
        auto image = "/image/" + PluginCatalog::getKey (name);
        if (const auto file = PluginCatalog::getImageFile (entry); file != juce::File())
            image << "?v=" << juce::String (file.getLastModificationTime().toMilliseconds());
        const auto info = rack::categories::readInfo (entry);
        // "used" is 0 for an entry that was never added, since a setting that isn't there reads as
        // empty text.
        plugins.add (object ({ { "id", entry.createIdentifierString() },
                               { "storeId", entry.descriptiveName },
                               { "name", name },
                               { "label", labelOf (ids) },
                               { "categories", juce::var (ids) },
                               { "description", info.isObject() ? info["description"].toString().trim() : juce::String() },
                               { "added", entry.lastFileModTime.toMilliseconds() },
                               { "used", settings->properties.getValue (usedKey (entry)).getLargeIntValue() },
                               { "version", entry.version },
                               { "kind", entry.isInstrument ? "instrument" : "effect" },
                               { "image", image } }));
    }

    juce::Array<juce::var> categories;
    for (const auto& category : rack::categories::all())
        categories.add (object ({ { "id", category.id }, { "label", category.label } }));

    juce::Array<juce::var> chain;
    // Effects whose plug-in is missing are listed too, marked "missing". Leaving them out would
    // shift the indexes that the page sends back with its requests.
    for (const auto& effect : processor.effects)
    {
        const auto& d = effect->description;
        const auto page = pageOf (*effect);
        chain.add (object ({ { "name", PluginCatalog::getDisplayName (d) },
                             { "id", d.createIdentifierString() },
                             { "storeId", d.descriptiveName },
                             { "version", d.version },
                             { "kind", d.isInstrument ? "instrument" : "effect" },
                             { "bypassed", effect->bypassed.load() },
                             { "missing", effect->instance == nullptr },
                             { "pageId", page.pageId },
                             { "page", page.url },
                             { "width", page.size.width },
                             { "height", page.size.height } }));
    }

    const bool instrument = processor.role == RackProcessor::Role::instrument;
    // Only the two other known orders are passed on; an empty or unknown setting is sent as
    // "dateAdded".
    const auto sort = settings->properties.getValue ("sort");
    juce::StringArray features { "render", "drag", "content", "gamepad", "keys", "voice", "mic" };
    browser.send (object ({ { "type", "state" },
                            { "api", BrowserView::apiVersion },
                            { "version", "1.5.2" },
                            { "name", instrument ? "Quorvane Orlix" : "Quorvane Orlix FX" },
                            { "role", instrument ? "instrument" : "effect" },
                            { "plugins", plugins },
                            { "categories", categories },
                            { "chain", chain },
                            { "selected", processor.selected },
                            { "error", processor.lastError },
                            { "loading", processor.adding },
                            { "refreshing", refreshing },
                            { "fetching", catalog.fetching },
                            { "sort", sort == "alphabetical" || sort == "lastUsed" ? sort : juce::String ("dateAdded") },
                            { "features", juce::var (features) },
                            { "canUpdate", true },
                            { "sandbox", settings->properties.getBoolValue ("sandbox", false) } }));
    // The size isn't measured, so the state counter reports 0 KB and only its times mean anything.
    perfLog.state.add (0, juce::Time::getMillisecondCounterHiRes() - start);
}

void RackEditor::sendMacros (bool force)
{
    juce::Array<juce::var> macros;
    // Bounded by both the constant and the actual list, so a shorter macro list is never read past
    // its end.
    for (int m = 0; m < RackProcessor::numMacros && (size_t) m < processor.macros.size(); ++m)
    {
        juce::Array<juce::var> links;
        for (size_t e = 0; e < processor.effects.size(); ++e)
        {
            const auto& effect = *processor.effects[e];
            auto* instance = effect.instance.get();
            // Skips a missing plug-in's links, which have no parameter to read a name or text
            // from. `e` still counts the effect, so the other links keep their true chain index.
            if (instance == nullptr)
                continue;
            const auto& params = instance->getParameters();
            for (const auto& link : effect.links)
            {
                // Takes this macro's links only, and passes over a link to a parameter that the
                // loaded plug-in doesn't have.
                if (link.macro != m || link.param < 0 || link.param >= params.size())
                    continue;
                auto& p = *params[link.param];
                // Read once, so "now" and "nowText" describe the same value even if the parameter
                // moves in between.
                const float now = p.getValue();
                links.add (object ({ { "effect", (int) e },
                                     { "param", link.param },
                                     { "effectName", PluginCatalog::getDisplayName (effect.description) },
                                     { "name", p.getName (64) },
                                     { "start", link.start },
                                     { "end", link.end },
                                     { "now", now },
                                     { "startText", trimmedText (p, link.start) },
                                     { "endText", trimmedText (p, link.end) },
                                     { "nowText", trimmedText (p, now) } }));
            }
        }
        macros.add (object ({ { "name", processor.macroNames[(size_t) m] },
                              { "display", processor.getMacroDisplayName (m) },
                              { "value", processor.macros[(size_t) m]->getValue() },
                              { "links", links } }));
    }
    const auto message = object ({ { "type", "macros" },
                                   { "shown", processor.macrosShown },
                                   { "open", processor.macrosOpen },
                                   { "learning", processor.learningMacro.load() },
                                   { "macros", macros } });
    // The whole message is compared as text, so any difference, a parameter's wording included,
    // sends everything again. A forced message is remembered too, which keeps the next timer tick
    // from repeating it.
    const auto text = juce::JSON::toString (message, true);
    if (! force && text == lastMacros)
        return;
    lastMacros = text;
    browser.send (message);
}

void RackEditor::sendDownload()
{
    // Only while the waiting add's own content downloads: its spec is the one the add started with.
    if (! processor.waiting.has_value() || processor.adding.isEmpty())
        return;
    // The waiting add keeps its own folder and spec, so this works before the effect is in the
    // chain. Any state other than downloading sends nothing.
    const auto status = contentStore->getStatus (processor.waiting->folder, processor.waiting->spec);
    if (status.state != rack::ContentStore::downloading)
        return;
    browser.send (rack::pages::downloadMessage (processor.adding, status));
}

//==================================================================================================
void RackEditor::choose (const juce::var& message)
{
    const auto id = message["id"].toString();
    const bool replace = message["type"].toString() == "replace";
    // Used only for "replace", where a missing index means the selected effect; an "add" passes -1
    // instead.
    const int index = intField (message, "index", processor.selected);

    const juce::PluginDescription* entry = nullptr;
    for (const auto& e : processor.catalog->entries)
        if (e.createIdentifierString() == id)
        {
            entry = &e;
            break;
        }
    if (entry == nullptr)
    {
        // The page asked for an entry that the catalog doesn't hold, so its list may be out of
        // date: it gets the current one instead of an error.
        sendState();
        return;
    }
    // Takes a copy of the description, because `entry` points into the catalog's list, which may
    // change before the add is finished. The time of use is stored when this runs, not when the
    // request arrives.
    auto done = [chosen = *entry]
    {
        juce::SharedResourcePointer<BrowserSettings> settings;
        settings->properties.setValue (usedKey (chosen), juce::Time::currentTimeMillis());
    };
    processor.addWhenReady (*entry, replace ? index : -1, std::move (done));
}

void RackEditor::refreshAll()
{
    // Set before the state is sent, so the page shows the refresh at once. The flag stays until
    // the catalog reports a change.
    refreshing = true;
    sendState();
    // A fetch already under way may have started before this request, so another is marked as
    // pending.
    if (processor.catalog->fetching)
        processor.catalog->pendingRefresh = true;
    processor.catalog->startRefresh();
    browser.fetchPage (true);
}

void RackEditor::sendToPage (int pageId, const juce::var& message)
{
    // The outlet for replies and for the events of the voice, mic, gamepad and content services.
    // The rack's page receives them all and finds the effect page by "id".
    browser.send (object ({ { "type", "host" }, { "id", pageId }, { "message", message } }));
}

rack::gamepads::PageFunctions RackEditor::gamepadFunctions()
{
    // These functions capture this editor and are built anew for each call, so they shouldn't be
    // kept beyond its life.
    rack::gamepads::PageFunctions functions;
    functions.hasEffect = [this] (int pageId) { return effectOfPage (pageId) != nullptr; };
    functions.sendToPage = [this] (int pageId, const juce::var& message) { sendToPage (pageId, message); };
    functions.replyToPage = [this] (int pageId, const juce::var& req, bool ok, const juce::String& error)
    { replyToPage (pageId, req, ok, error); };
    return functions;
}

void RackEditor::gamepad (const juce::var& request)
{
    rack::gamepads::handleRequest (request, gamepadPages, *this, *this, gamepadFunctions());
}

void RackEditor::gamepadsChanged (const juce::var& event)
{
    rack::gamepads::deliver (event, gamepadPages, *this, gamepadFunctions());
}

void RackEditor::dragOut (const juce::var& request)
{
    rack::dragout::RequestFunctions functions;
    functions.fileOfEffect = [this] (int pageId, const juce::String& path)
    {
        const auto* effect = effectOfPage (pageId);
        if (effect == nullptr)
            return rack::dragout::PageFile {};
        const auto folders = WclapFormat::foldersFor (effect->description);
        // Asked for without write access, so presets can be dragged out as well as data files. The
        // folder goes along with the file; a refused path leaves the file empty.
        return rack::dragout::PageFile { rack::pages::folderOf (folders, path, false),
                                         rack::pages::fileInFolders (folders, path, false) };
    };
    functions.replyToPage = [this] (int pageId, const juce::var& req, bool ok, const juce::String& error)
    { replyToPage (pageId, req, ok, error); };
    rack::dragout::handleRequest (*this, request, std::move (functions));
}

void RackEditor::updateReported (const juce::String& state, double progress, const juce::String& error)
{
    browser.send (object ({ { "type", "update" }, { "state", state }, { "progress", progress }, { "error", error } }));
}

//==================================================================================================
void RackEditor::setOwnSize (int width, int height)
{
    // With `inLayout` set, `resized` places the web view but doesn't take the new size for one the
    // user chose.
    const juce::ScopedValueSetter<bool> layout (inLayout, true);
    setBounds (getX(), getY(), width, height);
}

void RackEditor::layoutWindow()
{
    auto* effect = selectedEffect();
    // Null outside the editor view, with no selection or with a missing plug-in; the block below
    // then hides the current editor and shows none.
    auto* wanted = viewMode == ViewMode::editor && effect != nullptr ? effect->instance.get() : nullptr;
    if (wanted != shownInstance)
    {
        if (shownEditor != nullptr)
        {
            // The listener goes first, so hiding the old editor can't come back here as a resize.
            // The editor itself stays in `editors` and is shown again without being rebuilt.
            shownEditor->removeComponentListener (this);
            shownEditor->setVisible (false);
        }
        shownEditor = nullptr;
        shownInstance = wanted;
        if (wanted != nullptr)
        {
            auto& cached = editors[wanted];
            if (cached == nullptr)
            {
                // A hosted plug-in that draws its own window shows it; others get the generic editor.
                juce::AudioProcessorEditor* made = wanted->createEditorIfNeeded();
                if (made == nullptr)
                    made = new juce::GenericAudioProcessorEditor (*wanted);
                // The map owns the editor from here on; `dropEditor` has to remove it before its
                // plug-in goes.
                cached.reset (made);
                // An editor made after `setScaleFactor` ran missed that call, so it gets the
                // stored scale now.
                if (! juce::approximatelyEqual (scale, 1.0f))
                    cached->setScaleFactor (scale);
                addChildComponent (*cached);
                cached->setTopLeftPosition (0, barHeight);
            }
            shownEditor = cached.get();
            shownEditor->addComponentListener (this);
        }
    }

    // The services follow the effect page in view: a job of another page stops.
    int shownPage = 0;
    if (viewMode == ViewMode::page && effect != nullptr)
        if (auto* node = dynamic_cast<WclapNode*> (effect->instance.get()))
            shownPage = node->pageId;
    voicePages->pageShown (shownPage);
    micPages->pageShown (shownPage);

    // Everything below changes sizes on the code's own account. Without the flag, `resized` would
    // store an editor's or page's size as the panel's or send it back to the plug-in.
    const juce::ScopedValueSetter<bool> layout (inLayout, true);
    if (shownEditor != nullptr)
    {
        shownEditor->setVisible (true);
        setResizable (shownEditor->isResizable(), false);
        // An editor 300 high below a bar of 48 gives a window 348 high. One narrower than
        // `minWidth` gets a wider window, and `resized` centres it.
        setBounds (getX(), getY(), juce::jmax (minWidth, shownEditor->getWidth()), shownEditor->getHeight() + barHeight);
    }
    else if (viewMode == ViewMode::page)
    {
        setResizable (true, false);
        setBounds (getX(), getY(), juce::jmax (minWidth, pageSize.width), pageSize.height + barHeight);
    }
    else
    {
        setResizable (true, false);
        setBounds (getX(), getY(), panelSize.width, panelSize.height);
    }
    // `setBounds` doesn't call this when the size stays the same, yet the view or bar height may
    // have changed, so the children are placed in any case.
    resized();
}

void RackEditor::resized()
{
    if (shownEditor != nullptr)
    {
        browser.setBounds (0, 0, getWidth(), barHeight);
        // The user dragged the window: the plug-in's editor gets what is left below the bar, 652
        // of 700 with a bar of 48. The flag keeps its own resize from reaching
        // `componentMovedOrResized` as a request to resize the window.
        if (! inLayout && shownEditor->isResizable())
        {
            const juce::ScopedValueSetter<bool> layout (inLayout, true);
            shownEditor->setSize (getWidth(), juce::jmax (0, getHeight() - barHeight));
        }
        // Centred using the size the editor actually took: 500 in a window of 800 starts at 150.
        // One wider than the window starts at 0, so its left edge stays visible.
        shownEditor->setTopLeftPosition (juce::jmax (0, (getWidth() - shownEditor->getWidth()) / 2), barHeight);
        return;
    }
    browser.setBounds (visibleWebArea (*this));
    if (inLayout)
        return;
    // In the page view the page is told the new window size and `panelSize` stays untouched, so
    // going back to the panel restores the size it had.
    if (viewMode == ViewMode::page)
        browser.send (object ({ { "type", "window" }, { "width", getWidth() }, { "height", getHeight() } }));
    else
        panelSize = { getWidth(), getHeight() };
}

void RackEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff0a0a10));
    g.setColour (juce::Colour (0xff111118));
    g.fillRect (0, 0, getWidth(), juce::jmax (0, barHeight));
}

void RackEditor::setScaleFactor (float newScale)
{
    // Kept for editors that `layoutWindow` makes later; those already made get it below.
    scale = newScale;
    juce::AudioProcessorEditor::setScaleFactor (newScale);
    juce::Component::SafePointer<RackEditor> self (this);
    // Runs later on the message thread, when this editor may be gone, hence the SafePointer. The
    // editors are taken from the map at that time, so one dropped meanwhile isn't touched.
    juce::MessageManager::callAsync ([self, newScale]
    {
        if (self != nullptr)
            for (auto& [instance, editor] : self->editors)
                if (editor != nullptr)
                    editor->setScaleFactor (newScale);
    });
}

void RackEditor::componentMovedOrResized (juce::Component& component, bool, bool wasResized)
{
    // Reacts only when the shown plug-in editor changes its own size. Mere moves are ignored, and
    // so are the changes made during this editor's own layout, which would otherwise loop.
    if (&component != shownEditor || ! wasResized || inLayout)
        return;
    const juce::ScopedValueSetter<bool> layout (inLayout, true);
    setBounds (getX(), getY(), juce::jmax (minWidth, shownEditor->getWidth()), shownEditor->getHeight() + barHeight);
    // Called directly because a narrow editor can change its width while the window stays at
    // `minWidth`, and it still has to be centred again. `inLayout` is still set, so no size goes
    // back to the plug-in.
    resized();
}

// Forgets and deletes the editor cached for an instance; one that never had an editor is left
// alone. The instance must still be alive, as it is told of the deletion.
void RackEditor::dropEditor (juce::AudioPluginInstance* instance)
{
    const auto found = editors.find (instance);
    if (found == editors.end())
        return;
    if (found->second.get() == shownEditor && shownEditor != nullptr)
    {
        // Detached before it is deleted, and both shown pointers are cleared together, so
        // `layoutWindow` can't take a later instance at the same address for the one already
        // shown.
        shownEditor->removeComponentListener (this);
        shownEditor = nullptr;
        shownInstance = nullptr;
    }
    if (instance != nullptr && found->second != nullptr)
    {
        // The plug-in has to let go of its editor before the editor is destroyed, which happens in
        // the `erase` below.
        instance->editorBeingDeleted (found->second.get());
        removeChildComponent (found->second.get());
    }
    editors.erase (found);
}
