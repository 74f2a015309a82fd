/*
 * Checks how an effect is assigned to the browser's filter categories. The sources are asked in
 * order: the effect's JSON info file, then a built-in table keyed by name, then rules on the
 * plugin's category text. A source that yields no known category hands over to the next. Whatever
 * the source, the results come in the fixed list order. The tests write info files into a
 * temporary home, which must exist before the paths are asked for.
 */
#include "catalog/EffectCategories.h"

#include "JuceTestSupport.h"
#include "Paths.h"

#include <gtest/gtest.h>

using quorvane::test::ScopedTemporaryHome;

namespace
{
// The default category "Fx" gives only "FX" under the text rules, so another result for such an
// effect must come from an info file or the table.
juce::PluginDescription effect (const char* name, const char* category = "Fx")
{
    juce::PluginDescription d;
    d.name = name;
    d.category = category;
    return d;
}

// The key must be the one derived from the effect's display name. A failed ASSERT leaves only this
// helper, so the test itself runs on.
void writeInfo (const char* key, const char* json)
{
    const auto file = rack::paths::effectInfoFolder().getChildFile (juce::String (key) + ".json");
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText (json));
}

std::string joined (const juce::StringArray& ids)
{
    return ids.joinIntoString (" ").toStdString();
}
} // namespace

TEST (EffectCategories, theListHasSevenCategoriesInFilterOrder)
{
    std::string ids, labels;
    for (const auto& c : rack::categories::all())
    {
        // Each entry is followed by a blank, hence the blank at the end of the expected texts.
        ids += std::string (c.id) + " ";
        labels += std::string (c.label) + " ";
    }
    EXPECT_EQ (ids, "vocals distortion drums dynamics space FX utility ");
    EXPECT_EQ (labels, "Vocals Distortion Drums Dynamics Space FX Utility ");
}

TEST (EffectCategories, theInfoFileComesFirstMatchedIgnoringCaseAndBlanks)
{
    ScopedTemporaryHome home;
    writeInfo ("mixed", R"({"categories":["Drums"," vocals ","nonsense","DRUMS"],"description":"A mix."})");
    // " vocals " is trimmed, "DRUMS" repeats "Drums" and "nonsense" is dropped. The file names
    // drums first, but the list order puts vocals ahead. The category "Reverb" has no say once the
    // file has given a result.
    EXPECT_EQ (joined (rack::categories::forEffect (effect ("Quorvane Mixed", "Reverb"))), "vocals drums");
    EXPECT_EQ (rack::categories::readInfo (effect ("Quorvane Mixed"))["description"].toString(), "A mix.");
}

TEST (EffectCategories, unusableInfoFallsThroughToTheTableThenTheRules)
{
    ScopedTemporaryHome home;
    struct Case { const char* what; const char* info; const char* name; const char* category; const char* ids; };
    const Case cases[] = {
        { "an empty array", R"({"categories":[]})", "Plate", "Fx", "space" },
        { "a text instead of an array", R"({"categories":"drums"})", "Drum Bus", "Fx", "distortion drums dynamics" },
        { "only unknown names", R"({"categories":["bass"]})", "Echoes", "Delay", "space" },
        { "not JSON", "{categories", "Echoes", "Delay", "space" },
        { "a top-level array", R"(["drums"])", "Echoes", "Delay", "space" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto d = effect (c.name, c.category);
        // Lower case without blanks is enough as a key here, because these names hold only letters
        // and blanks and no maker's prefix: "Drum Bus" gives "drumbus".
        const auto key = juce::String (c.name).toLowerCase().removeCharacters (" ");
        writeInfo (key.toRawUTF8(), c.info);
        // "Plate" shows the table at work: its category "Fx" would give "FX" under the text rules,
        // yet "space" is expected.
        EXPECT_EQ (joined (rack::categories::forEffect (d)), c.ids);
    }
}

TEST (EffectCategories, readInfoGivesObjectsAndArraysOnly)
{
    ScopedTemporaryHome home;
    struct Case { const char* content; bool isObject, isArray; };
    const Case cases[] = {
        { R"({"description":"x"})", true, false },
        { R"(["drums"])", true, true }, // the framework counts an array as an object too
        { "42", false, false },
        { R"("text")", false, false },
        { "not json at all", false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.content);
        writeInfo ("probe", c.content);
        const auto info = rack::categories::readInfo (effect ("Probe"));
        EXPECT_EQ (info.isObject(), c.isObject);
        EXPECT_EQ (info.isArray(), c.isArray);
        // Valid JSON that is a number or a text is reported as void as well, so callers see the
        // same result as for a missing or broken file.
        EXPECT_EQ (info.isVoid(), ! c.isObject);
    }
    EXPECT_TRUE (rack::categories::readInfo (effect ("Missing")).isVoid());
    // A folder that bears the info file's name must read as no information.
    ASSERT_TRUE (rack::paths::effectInfoFolder().getChildFile ("folder.json").createDirectory());
    EXPECT_TRUE (rack::categories::readInfo (effect ("Folder")).isVoid());
}

TEST (EffectCategories, theCategoryTextRulesApplyWithoutInfoOrTableRow)
{
    ScopedTemporaryHome home;
    struct Case { const char* category; const char* ids; };
    const Case cases[] = {
        { "Reverb Filter", "space FX" },
        { "Pitch EQ", "vocals utility" },
        { "frequency", "utility" },           // "eq" inside a word
        { "Fx", "FX" },
        { "Instrument", "FX" },
        { "", "FX" },
        { "Distortion|Dynamics", "distortion dynamics" },
        { "Mastering Tools Spatial", "dynamics space utility" },
        { "Modulation Delay", "space FX" },
        { "Analyzer", "utility" },
    };
    // The name has no table row and no info file, which leaves the category text to decide.
    // Several words add up, as in "Pitch EQ", which gives vocals and utility. A text without a
    // known word, or an empty one, ends up in FX.
    for (const auto& c : cases)
        EXPECT_EQ (joined (rack::categories::forEffect (effect ("Nobody Knows", c.category))), c.ids) << c.category;
}

TEST (EffectCategories, tableRowsComeInListOrderNotRowOrder)
{
    ScopedTemporaryHome home;
    // The row reads "distortion drums dynamics"; "bitcrusher" reads "distortion FX".
    EXPECT_EQ (joined (rack::categories::forEffect (effect ("Quorvane Drum Bus", "Reverb"))), "distortion drums dynamics");
    // The table outranks the text rules: "Fx" alone would not add vocals here, nor turn the gain
    // effect below into a utility.
    EXPECT_EQ (joined (rack::categories::forEffect (effect ("Harmonizer"))), "vocals FX");
    EXPECT_EQ (joined (rack::categories::forEffect (effect ("Quorvane Gain", "Fx"))), "utility");
}
