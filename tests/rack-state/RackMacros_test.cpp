// Macros: making links so that nothing jumps, names, the panel's settings, ranges typed in the
// parameter's own units, and learning from the effect's own gestures.
#include "StateFixture.h"

#include <gtest/gtest.h>

#include <cmath>

using quorvane::test::runMessageLoopUntil;
using quorvane::test::runMessageLoopFor;
using rack::test::effectOf;
using rack::test::ParamInstance;
using rack::test::paramsOf;
using rack::test::RackEnvironment;

namespace
{
/** A rack with one effect of `count` parameters (P1 not automatable). */
std::unique_ptr<RackProcessor> rackWithParams (int count, std::function<juce::String (float)> textOf = {})
{
    auto rack = createRackProcessor ("aufx");
    rack->effects.push_back (effectOf (*rack, std::make_unique<ParamInstance> (count, std::vector<int> { 1 }, std::move (textOf))));
    rack->publish (RackProcessor::Origin::user);
    return rack;
}

const RackProcessor::Effect::MacroLink* linkOf (const RackProcessor& rack, int param)
{
    for (const auto& link : rack.effects[0]->links)
        if (link.param == param)
            return &link;
    return nullptr;
}
} // namespace

TEST (RackMacros, ANewLinkKeepsTheParameterWhereItIsAtTheMacrosValue)
{
    RackEnvironment env;
    const struct
    {
        float parameter, macro, start, end, after;
    } cases[] = {
        { 0.3f, 0.5f, 0.0f, 1.0f, 0.5f }, // start -0.4 clamped: the parameter moves to 0.5 at once
        { 0.3f, 0.0f, 0.3f, 1.0f, 0.3f },
        { 0.99f, 0.0f, 0.99f, 0.0f, 0.99f }, // at the top: the link runs downwards
        { 0.6f, 1.0f, 0.6f, 1.0f, 1.0f },
        { 0.2f, 0.25f, 0.0f, 1.0f, 0.25f },
    };
    for (const auto& c : cases)
    {
        const auto rack = rackWithParams (3);
        paramsOf (*rack, 0).params[2]->value = c.parameter;
        rack->macros[4]->setValue (c.macro);
        rack->linkMacro (0, 2, 4);
        const auto* link = linkOf (*rack, 2);
        ASSERT_NE (link, nullptr);
        EXPECT_EQ (link->macro, 4);
        EXPECT_NEAR (link->start, c.start, 1e-6) << c.parameter << " at " << c.macro;
        EXPECT_FLOAT_EQ (link->end, c.end) << c.parameter << " at " << c.macro;
        EXPECT_NEAR (paramsOf (*rack, 0).params[2]->getValue(), c.after, 1e-6) << c.parameter << " at " << c.macro;

        // The macro now drives it through the range.
        rack->macros[4]->setValueNotifyingHost (0.5f);
        EXPECT_NEAR (paramsOf (*rack, 0).params[2]->getValue(), link->start + (link->end - link->start) * 0.5f, 1e-6);
    }
}

TEST (RackMacros, RelinkingMovesALinkWithItsRangeAndBadRequestsDoNothing)
{
    RackEnvironment env;
    const auto rack = rackWithParams (3);
    rack->linkMacro (0, 0, 1);
    rack->setMacroRange (0, 0, 0.2f, 1.7f); // clamped
    ASSERT_EQ (rack->effects[0]->links.size(), 1u);
    EXPECT_FLOAT_EQ (linkOf (*rack, 0)->end, 1.0f);

    rack->linkMacro (0, 0, 1); // the same macro: nothing
    rack->linkMacro (0, 0, 6); // another: moves, range kept
    ASSERT_EQ (rack->effects[0]->links.size(), 1u);
    EXPECT_EQ (linkOf (*rack, 0)->macro, 6);
    EXPECT_FLOAT_EQ (linkOf (*rack, 0)->start, 0.2f);
    ASSERT_EQ (rack->routes.size(), 1u);
    EXPECT_EQ (rack->routes[0].macro, 6);

    rack->setMacroRange (0, 0, std::nanf (""), 0.4f); // a non-finite end keeps the old one
    EXPECT_FLOAT_EQ (linkOf (*rack, 0)->start, 0.2f);
    EXPECT_FLOAT_EQ (linkOf (*rack, 0)->end, 0.4f);

    const int bad[][3] = { { 0, 1, 2 } /* not exposed */, { 0, 3, 2 }, { 0, -1, 2 }, { 1, 0, 2 }, { -1, 0, 2 }, { 0, 2, 16 }, { 0, 2, -1 } };
    for (const auto& b : bad)
        rack->linkMacro (b[0], b[1], b[2]);
    EXPECT_EQ (rack->effects[0]->links.size(), 1u);
}

TEST (RackMacros, AMacroIsNamedByTheUserOrAfterItsOneLinkAndTheHostSeesThatName)
{
    RackEnvironment env;
    const auto rack = rackWithParams (4);
    EXPECT_EQ (rack->getMacroDisplayName (0), "Macro 1");

    rack->linkMacro (0, 2, 0);
    EXPECT_EQ (rack->getMacroDisplayName (0), "P2");
    EXPECT_EQ (rack->macros[0]->getName (0), "P2");
    rack->linkMacro (0, 3, 0);
    EXPECT_EQ (rack->getMacroDisplayName (0), "Macro 1");
    EXPECT_EQ (rack->macros[0]->getName (0), "Macro 1");

    rack->setMacroName (0, "  " + juce::String::repeatedString ("n", 40) + " ");
    EXPECT_EQ (rack->macroNames[0], juce::String::repeatedString ("n", 32));
    EXPECT_EQ (rack->macros[0]->getName (0), juce::String::repeatedString ("n", 32));
    rack->setMacroName (0, "    ");
    EXPECT_EQ (rack->macros[0]->getName (0), "Macro 1");
    rack->setMacroName (16, "Nowhere");
    rack->setMacroName (-1, "Nowhere");
    EXPECT_EQ (rack->getMacroDisplayName (16), "");

    const int shownFor[][2] = { { 12, 16 }, { 8, 8 }, { 9, 16 }, { -3, 8 }, { 100, 16 } };
    for (const auto& c : shownFor)
    {
        rack->setMacrosShown (c[0]);
        EXPECT_EQ (rack->macrosShown, c[1]) << c[0];
    }
    rack->setMacrosOpen (true);
    rack->learningMacro = 3;
    rack->setMacrosOpen (true);
    EXPECT_EQ (rack->learningMacro.load(), 3);
    rack->setMacrosOpen (false);
    EXPECT_FALSE (rack->macrosOpen);
    EXPECT_EQ (rack->learningMacro.load(), -1);
}

TEST (RackMacros, ARangeTypedInTheParametersUnitsFindsItsValue)
{
    RackEnvironment env;
    // Frequencies 20 Hz … 20 kHz on a log scale, written "1000 Hz": the parameter's own reading of
    // "1k" is 1, which is not what it means, so the rack searches the texts.
    const auto frequency = [] (float v) { return juce::String (20.0 * std::pow (1000.0, (double) v), 0) + " Hz"; };
    const auto rack = rackWithParams (3, frequency);
    rack->linkMacro (0, 0, 0);

    ASSERT_TRUE (rack->setMacroRangeText (0, 0, true, "1k"));
    EXPECT_NEAR (20.0 * std::pow (1000.0, (double) linkOf (*rack, 0)->end), 1000.0, 5.0);
    ASSERT_TRUE (rack->setMacroRangeText (0, 0, false, "  2.5 kHz "));
    EXPECT_NEAR (20.0 * std::pow (1000.0, (double) linkOf (*rack, 0)->start), 2500.0, 12.0);
    ASSERT_TRUE (rack->setMacroRangeText (0, 0, true, "5 Hz")); // below the range: its lowest value
    EXPECT_FLOAT_EQ (linkOf (*rack, 0)->end, 0.0f);

    // Words: an exact text is found, any other word refused.
    const auto onOff = [] (float v) { return juce::String (v < 0.5f ? "Off" : "On"); };
    const auto words = rackWithParams (3, onOff);
    words->linkMacro (0, 2, 0);
    ASSERT_TRUE (words->setMacroRangeText (0, 2, false, "on"));
    EXPECT_FLOAT_EQ (linkOf (*words, 2)->start, 128.0f / 255.0f);
    EXPECT_FALSE (words->setMacroRangeText (0, 2, false, "maybe"));
    EXPECT_FALSE (words->setMacroRangeText (0, 2, false, "   "));
    EXPECT_FALSE (words->setMacroRangeText (0, 0, false, "On")); // no link
    EXPECT_FALSE (words->setMacroRangeText (5, 2, false, "On"));

    // A plain number the parameter reads itself.
    const auto plain = rackWithParams (3);
    plain->linkMacro (0, 0, 0);
    ASSERT_TRUE (plain->setMacroRangeText (0, 0, true, "0.40"));
    EXPECT_FLOAT_EQ (linkOf (*plain, 0)->end, 0.4f);
}

TEST (RackMacros, LearningLinksEveryParameterTheEffectTouchesUntilThePanelCloses)
{
    RackEnvironment env;
    const auto rack = rackWithParams (4);
    auto& instance = paramsOf (*rack, 0);

    instance.params[0]->beginChangeGesture(); // not learning: nothing
    instance.params[0]->endChangeGesture();
    runMessageLoopFor (50);
    EXPECT_TRUE (rack->effects[0]->links.empty());

    rack->macrosOpen = true;
    rack->learningMacro = 5;
    instance.params[2]->beginChangeGesture();
    instance.params[2]->endChangeGesture();
    instance.params[3]->beginChangeGesture();
    instance.params[3]->endChangeGesture();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack->effects[0]->links.size() == 2; }));
    EXPECT_EQ (linkOf (*rack, 2)->macro, 5);
    EXPECT_EQ (linkOf (*rack, 3)->macro, 5);

    rack->setMacrosOpen (false);
    instance.params[0]->beginChangeGesture();
    instance.params[0]->endChangeGesture();
    runMessageLoopFor (50);
    EXPECT_EQ (rack->effects[0]->links.size(), 2u);

    // An effect that left the chain before its touch is handled is not linked, and a rack that
    // went away handles nothing.
    rack->learningMacro = 1;
    instance.params[0]->beginChangeGesture();
    auto gone = std::move (rack->effects[0]);
    rack->effects.clear();
    runMessageLoopFor (50);
    EXPECT_EQ (gone->links.size(), 2u);

    auto other = rackWithParams (2);
    other->learningMacro = 0;
    paramsOf (*other, 0).params[0]->beginChangeGesture();
    auto instanceKept = std::move (other->effects[0]);
    other->effects.clear();
    other.reset();
    runMessageLoopFor (50);
    juce::ignoreUnused (instanceKept);
}
