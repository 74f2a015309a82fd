/*
 * Finds the filter categories of an effect by asking three sources in turn: its JSON info file, a
 * fixed table, then words in the description's category text. A later source is asked only while
 * the earlier ones gave nothing. The info file and the table share one lookup key, made by
 * `keyOf`. `forEffect` finally puts the collected ids in the order of `all()`.
 */
#include "catalog/EffectCategories.h"

#include "catalog/PluginCatalog.h"
#include "Paths.h"

namespace rack::categories
{
namespace
{
/** The maker's own effects: catalog key and category ids, separated by single spaces. */
struct Row
{
    const char* key;
    const char* ids;
};

constexpr Row table[] = {
    { "gain", "utility" },
    { "analyzer", "utility" },
    { "stereodelay", "space" },
    { "plate", "space" },
    { "overdrive", "distortion" },
    { "bitcrusher", "distortion FX" },
    { "compressor", "dynamics" },
    { "drumbus", "distortion drums dynamics" },
    { "transientshaper", "drums dynamics" },
    { "harmonizer", "vocals FX" },
};

// Drops the maker's prefix before making the key, so "Quorvane Stereo Delay" becomes "stereodelay"
// and meets its table row.
juce::String keyOf (const juce::PluginDescription& description)
{
    return PluginCatalog::getKey (PluginCatalog::getDisplayName (description));
}

// Takes over the spelling of `all()`, since `forEffect` compares exact case: " fx " is stored as
// "FX". Unknown names are dropped, so a file with no known name falls through to the table.
juce::StringArray fromInfo (const juce::var& info)
{
    juce::StringArray ids;
    if (const auto* names = info["categories"].getArray())
        for (const auto& name : *names)
        {
            const auto text = name.toString().trim();
            for (const auto& category : all())
                if (text.equalsIgnoreCase (category.id))
                    ids.addIfNotAlreadyThere (category.id);
        }
    return ids;
}

juce::StringArray fromTable (const juce::String& key)
{
    juce::StringArray ids;
    for (const auto& row : table)
        if (key == row.key)
        {
            ids.addTokens (row.ids, " ", {});
            ids.removeEmptyStrings();
        }
    return ids;
}

juce::StringArray fromCategoryText (const juce::String& category)
{
    // Words match anywhere in the lower-cased text. The catalog's own "Fx" and "Instrument" match
    // none and end as "FX".
    const auto text = category.toLowerCase();
    const auto has = [&text] (std::initializer_list<const char*> words) {
        for (auto* w : words)
            if (text.contains (w))
                return true;
        return false;
    };
    juce::StringArray ids;
    if (has ({ "reverb", "delay", "spatial" }))
        ids.add ("space");
    if (has ({ "distortion" }))
        ids.add ("distortion");
    if (has ({ "dynamics", "mastering" }))
        ids.add ("dynamics");
    if (has ({ "pitch" }))
        ids.add ("vocals");
    if (has ({ "eq", "tools", "analyzer" }))
        ids.add ("utility");
    // Must stay the last test, because `ids.isEmpty()` stands for "nothing above matched".
    if (has ({ "modulation", "filter" }) || ids.isEmpty())
        ids.add ("FX");
    return ids;
}
} // namespace

const std::vector<Category>& all()
{
    static const std::vector<Category> list {
        { "vocals", "Vocals" }, { "distortion", "Distortion" }, { "drums", "Drums" }, { "dynamics", "Dynamics" },
        { "space", "Space" },   { "FX", "FX" },                 { "utility", "Utility" },
    };
    return list;
}

juce::var readInfo (const juce::PluginDescription& description)
{
    const auto file = paths::effectInfoFolder().getChildFile (keyOf (description) + ".json");
    if (! file.existsAsFile())
        return {};
    const auto parsed = juce::JSON::parse (file.loadFileAsString());
    // Text that does not parse, or a bare number or string, counts as no info file.
    return parsed.isObject() || parsed.isArray() ? parsed : juce::var();
}

juce::StringArray forEffect (const juce::PluginDescription& description)
{
    auto collected = fromInfo (readInfo (description));
    if (collected.isEmpty())
        collected = fromTable (keyOf (description));
    if (collected.isEmpty())
        collected = fromCategoryText (description.category);

    juce::StringArray result;
    for (const auto& category : all())
        if (collected.contains (category.id)) // exact case
            result.add (category.id);
    // Reached only if a table row names no id that `all()` knows; the other two sources yield
    // known ids.
    if (result.isEmpty())
        result.add ("FX");
    return result;
}
} // namespace rack::categories
