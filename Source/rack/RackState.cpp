// The rack's saved document (root "QuorvaneRack"): writing it from the chain and the macros, and
// rebuilding the rack from one. The host's chunk and chain files both carry it.
#include "rack/PluginProcessor.h"
#include "rack/RackDocument.h"

std::unique_ptr<juce::XmlElement> RackProcessor::createStateXml()
{
    {
        const juce::SpinLock::ScopedLockType hold (pendingLock);
        // While a document is pending, a copy of it is the answer, and neither the chain nor the
        // macros are read.
        if (pendingState != nullptr)
            return std::make_unique<juce::XmlElement> (*pendingState);
    }

    auto root = std::make_unique<juce::XmlElement> (rack::document::rootTag);
    root->setAttribute ("version", "2");
    root->setAttribute ("selected", selected);

    for (auto& effect : effects)
    {
        if (effect->savedXml != nullptr)
        {
            // A plug-in that could not be opened goes back exactly as it came.
            auto copy = std::make_unique<juce::XmlElement> (*effect->savedXml);
            // The bypass switch still works on an effect that couldn't be opened, so this one
            // attribute is brought up to date in the copy.
            copy->setAttribute ("bypassed", effect->bypassed.load());
            root->addChildElement (copy.release());
            continue;
        }
        auto* element = root->createNewChildElement ("EFFECT");
        element->setAttribute ("bypassed", effect->bypassed.load());
        // The run is saved so that applyState can ask for the same slots, which keeps the host's
        // automation on the same parameters.
        element->setAttribute ("slotBase", effect->slotBase.load());
        element->setAttribute ("slotCount", effect->slotCount.load());
        element->addChildElement (effect->description.createXml().release());
        for (const auto& link : effect->links)
        {
            auto* l = element->createNewChildElement ("MACROLINK");
            l->setAttribute ("param", link.param);
            l->setAttribute ("macro", link.macro);
            l->setAttribute ("start", (double) link.start);
            l->setAttribute ("end", (double) link.end);
        }
        // Without an instance the block stays empty, and the STATE element is still written.
        juce::MemoryBlock bytes;
        if (effect->instance != nullptr)
            effect->instance->getStateInformation (bytes);
        element->createNewChildElement ("STATE")->addTextElement (bytes.toBase64Encoding());
    }

    auto* panel = root->createNewChildElement ("MACROS");
    panel->setAttribute ("shown", macrosShown);
    panel->setAttribute ("open", macrosOpen);
    for (int i = 0; i < numMacros; ++i)
    {
        auto* m = panel->createNewChildElement ("MACRO");
        m->setAttribute ("index", i);
        m->setAttribute ("name", macroNames[(size_t) i]);
        m->setAttribute ("value", (double) macros[(size_t) i]->value.load());
    }
    return root;
}

// Chooses between the saved location and the catalog's entry for the same plug-in, and returns
// null when neither opens. The caller then keeps the effect as saved.
std::unique_ptr<RackProcessor::Effect> RackProcessor::openSavedEffect (const juce::PluginDescription& saved,
                                                                      const juce::MemoryBlock& state)
{
    // An empty state is passed as null, so createEffect can tell "no state" from a block of bytes.
    const auto* bytes = state.getSize() > 0 ? &state : nullptr;
    const auto entry = catalog->find (saved);
    std::unique_ptr<Effect> effect;
    bool triedEntry = false;
    if (saved.pluginFormatName == "WCLAP")
    {
        // The saved module when the catalog has no entry, or when only the saved module is at
        // hand; otherwise the catalog's (a missing module is downloaded as the effect opens).
        const bool useSaved = ! entry.has_value()
                              || (! WclapFormat::isDownloaded (entry->fileOrIdentifier) && WclapFormat::isDownloaded (saved.fileOrIdentifier));
        triedEntry = ! useSaved;
        effect = createEffect (useSaved ? saved : *entry, bytes);
    }
    else if (juce::File::isAbsolutePath (saved.fileOrIdentifier) && juce::File (saved.fileOrIdentifier).existsAsFile())
    {
        effect = createEffect (saved, bytes);
    }

    // The catalog's entry is the second choice, for instance after a plug-in moved to another
    // folder. It is skipped if it was tried above or names the same file, as that would only
    // repeat the failure.
    if (effect == nullptr && ! triedEntry && entry.has_value() && entry->fileOrIdentifier != saved.fileOrIdentifier)
        effect = createEffect (*entry, bytes);
    return effect;
}

// Replaces the whole rack. The old chain is detached first, the new one is built in a local list,
// then the macros are restored, and only after publish are the old effects retired.
void RackProcessor::applyState (const juce::XmlElement& document, Origin origin)
{
    // The effect elements: a legacy document holds one PLUGIN (and STATE) under its root.
    juce::OwnedArray<juce::XmlElement> synthetic;
    juce::Array<const juce::XmlElement*> elements;
    if (auto* plugin = document.getChildByName ("PLUGIN"))
    {
        // `synthetic` owns the element made here, while `elements` holds plain pointers, so it has
        // to live until the chain is built.
        auto* element = synthetic.add (new juce::XmlElement ("EFFECT"));
        element->addChildElement (new juce::XmlElement (*plugin));
        if (auto* state = document.getChildByName ("STATE"))
            element->addChildElement (new juce::XmlElement (*state));
        elements.add (element);
    }
    else
    {
        for (auto* child : document.getChildWithTagNameIterator ("EFFECT"))
            elements.add (child);
    }

    // The old effects are kept alive here until the new chain is published. The clear() afterwards
    // gives the moved-from vector a definite empty state.
    auto old = std::move (effects);
    effects.clear();
    for (auto& effect : old)
    {
        // Listeners are told while the instance still exists, so they can let go of it.
        listeners.call ([&] (Listener& l) { l.rackEffectWillBeRemoved (effect->instance.get()); });
        detachSlots (*effect);
    }

    std::vector<std::unique_ptr<Effect>> chain;
    for (auto* element : elements)
    {
        // Counts effects added rather than elements read, so an element without a PLUGIN takes up
        // no place.
        if ((int) chain.size() >= maxEffects)
            break;
        auto* plugin = element->getChildByName ("PLUGIN");
        if (plugin == nullptr)
            continue;
        juce::PluginDescription description;
        description.loadFromXml (*plugin);

        const auto* stateElement = element->getChildByName ("STATE");
        const auto state = stateElement != nullptr ? rack::document::readStateBytes (stateElement->getAllSubText())
                                                   : juce::MemoryBlock();

        const int savedBase = rack::document::readIndex (*element, "slotBase", numSlots);
        auto effect = openSavedEffect (description, state);
        if (effect == nullptr)
        {
            // Kept as saved, links and state included, and written back on the next save.
            effect = std::make_unique<Effect> (*this, description);
            effect->savedXml = std::make_unique<juce::XmlElement> (*element);
            // Its saved slots stay reserved, bound to nothing: the host's automation of them is the
            // missing plug-in's, and must find it there once it is back.
            const int savedCount = rack::document::readIndex (*element, "slotCount", numSlots + 1);
            // allocateSlots may offer another run or a shorter one, so the answer is compared with
            // the saved pair. Any other place would be useless here, and the effect then holds no
            // slots.
            if (savedBase >= 0 && savedCount > 0
                && allocateSlots (chain, savedCount, savedBase, nullptr) == std::pair<int, int> { savedBase, savedCount })
            {
                effect->slotCount = savedCount;
                effect->slotBase = savedBase;
            }
        }
        effect->bypassed = element->getBoolAttribute ("bypassed", false);

        // An effect that failed to open skips this: its links stay in savedXml, and there is no
        // parameter count to check them against.
        if (effect->instance != nullptr)
        {
            const int parameterCount = effect->instance->getParameters().size();
            for (auto* l : element->getChildWithTagNameIterator ("MACROLINK"))
            {
                const int param = rack::document::readIndex (*l, "param", parameterCount);
                const int macro = rack::document::readIndex (*l, "macro", numMacros);
                // An index outside the effect's parameters or the macros drops that one link, and
                // the rest are still read.
                if (param < 0 || macro < 0)
                    continue;
                effect->links.push_back ({ param, macro, rack::document::readUnit (*l, "start", 0.0f),
                                           rack::document::readUnit (*l, "end", 1.0f) });
            }
            // `chain` holds only the effects before this one, so an earlier effect wins a disputed
            // place. If two were saved at base 0, the second gets the first free run that is long
            // enough.
            const auto [start, count] = allocateSlots (chain, (int) effect->exposed.size(), savedBase, nullptr);
            attachSlots (*effect, start, count);
        }
        chain.push_back (std::move (effect));
    }

    effects = std::move (chain);
    selected = document.getIntAttribute ("selected", 0);

    const auto* panel = document.getChildByName ("MACROS");
    macrosShown = panel != nullptr && panel->getIntAttribute ("shown", 8) >= 9 ? 16 : 8;
    macrosOpen = panel != nullptr && panel->getBoolAttribute ("open", false);
    learningMacro = -1;
    // Everything is reset first, so a document without a MACROS element, or with some macros left
    // out, doesn't keep names and values from the previous rack.
    for (int i = 0; i < numMacros; ++i)
    {
        macroNames[(size_t) i] = {};
        macros[(size_t) i]->value = 0.0f;
    }
    if (panel != nullptr)
    {
        for (auto* m : panel->getChildWithTagNameIterator ("MACRO"))
        {
            const int index = rack::document::readIndex (*m, "index", numMacros);
            if (index < 0)
                continue;
            macroNames[(size_t) index] = m->getStringAttribute ("name").substring (0, 32);
            // Stored directly: the effects' own states carry their parameters' values.
            macros[(size_t) index]->value = rack::document::readUnit (*m, "value", 0.0f);
        }
    }

    lastError.clear();
    // The new chain is published before the old effects are handed to retire, so none is given up
    // while it still belongs to the published chain.
    publish (origin);
    for (auto& effect : old)
        retire (std::move (effect));
    updateFromStore();
}
