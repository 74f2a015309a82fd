// The host's parameters: 2048 slots then 16 macros, what a free and a bound slot report, and how
// a macro moves the parameters linked to it.
#include "RackFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using rack::test::RackEnvironment;
using rack::test::RecordingInstance;

TEST (RackParameters, TheHostSees2048SlotsThen16MacrosWithTheirIdentifiersAndNames)
{
    RackEnvironment env;
    // Both type strings must give the same list, so the layout does not depend on the kind of
    // plug-in.
    for (const auto* type : { "aufx", "aumu" })
    {
        const auto rack = createRackProcessor (type);
        const auto& params = rack->getParameters();
        ASSERT_EQ (params.size(), 2064) << type;
        ASSERT_EQ (rack->slots.size(), 2048u);
        ASSERT_EQ (rack->macros.size(), 16u);

        for (int i = 0; i < 2048; ++i)
        {
            // The fatal assertions stop the test at the first bad slot, so a null p is never
            // dereferenced.
            auto* p = dynamic_cast<juce::AudioProcessorParameterWithID*> (params[i]);
            ASSERT_NE (p, nullptr);
            // Identifiers count from 1 while positions count from 0: params[0] is "slot1" and
            // params[2047] is "slot2048".
            ASSERT_EQ (p->paramID, "slot" + juce::String (i + 1));
            ASSERT_EQ (p->getName (100), "-");
            ASSERT_EQ (p, rack->slots[(size_t) i]);
            ASSERT_EQ (p->getParameterIndex(), i);
            ASSERT_EQ (p->getVersionHint(), 1);
            ASSERT_TRUE (p->isAutomatable());
        }
        for (int i = 0; i < 16; ++i)
        {
            // Macros follow straight after the slots, so params[2048] is "macro1" with index 0 and
            // params[2063] is "macro16" with index 15.
            auto* p = dynamic_cast<MacroParameter*> (params[2048 + i]);
            ASSERT_NE (p, nullptr);
            EXPECT_EQ (p->paramID, "macro" + juce::String (i + 1));
            EXPECT_EQ (p->getName (100), "Macro " + juce::String (i + 1));
            EXPECT_EQ (p->index, i);
            EXPECT_EQ (p->getValue(), 0.0f);
            EXPECT_EQ (p, rack->macros[(size_t) i]);
            EXPECT_EQ (p->getVersionHint(), 1);
            EXPECT_TRUE (p->isAutomatable());
        }
    }
}

TEST (RackParameters, AFreeSlotReportsNothingOfItsOwn)
{
    SlotParameter slot (juce::ParameterID ("slot1", 1), "-");
    slot.setValue (0.25f);
    EXPECT_EQ (slot.getValue(), 0.25f);
    // A length of 0 means no limit here, not an empty name.
    EXPECT_EQ (slot.getName (0), "-");
    EXPECT_EQ (slot.getLabel(), "");
    EXPECT_EQ (slot.getDefaultValue(), 0.0f);
    EXPECT_EQ (slot.getNumSteps(), std::numeric_limits<int>::max());
    EXPECT_FALSE (slot.isDiscrete());
    EXPECT_EQ (slot.getText (0.5f, 10), "");
    // With nothing bound there is no one to parse the text, so the slot answers with its current
    // value, 0.25, and not 0.9.
    EXPECT_EQ (slot.getValueForText ("0.9"), 0.25f);
}

TEST (RackParameters, ABoundSlotForwardsHostWritesUnlessTheEffectHoldsAGesture)
{
    // The effect is declared before the slot and so outlives it, which matters because the slot is
    // still attached when the test ends.
    RecordingInstance effect;
    auto* target = effect.parameter;
    SlotParameter slot (juce::ParameterID ("slot1", 1), "-");

    slot.attach (target, "Delay");
    EXPECT_EQ (slot.getName (0), "Delay: P");
    // The limit cuts the joined text, prefix included: "Delay: P" becomes "Dela".
    EXPECT_EQ (slot.getName (4), "Dela");
    EXPECT_FLOAT_EQ (slot.getDefaultValue(), 0.5f);
    EXPECT_EQ (slot.getLabel(), "dB");
    EXPECT_EQ (slot.getText (0.25f, 10), "0.25");
    EXPECT_FLOAT_EQ (slot.getValueForText ("0.6"), 0.6f);

    slot.setValue (0.75f);
    EXPECT_FLOAT_EQ (target->getValue(), 0.75f);
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        slot.setValue (bad); // ignored: the effect never sees it
        EXPECT_FLOAT_EQ (slot.getValue(), 0.75f);
        EXPECT_FLOAT_EQ (target->getValue(), 0.75f);
    }

    // While the gesture flag is set, the slot takes the host's 0.1 but the effect's parameter
    // keeps its 0.75.
    slot.gestureActive = true;
    slot.setValue (0.1f);
    EXPECT_FLOAT_EQ (slot.getValue(), 0.1f);
    EXPECT_FLOAT_EQ (target->getValue(), 0.75f);

    // Rebinding ends the open gesture; freeing restores the free description.
    slot.attach (nullptr, {});
    EXPECT_FALSE (slot.gestureActive.load());
    EXPECT_EQ (slot.getName (0), "-");
    EXPECT_EQ (slot.getDefaultValue(), 0.0f);
    // The old target must stay at 0.75, which shows that freeing the slot cut the link to it.
    slot.setValue (0.3f);
    EXPECT_FLOAT_EQ (target->getValue(), 0.75f);

    // An empty effect name drops the ": " separator as well, leaving the parameter's own name.
    slot.attach (target, "");
    EXPECT_EQ (slot.getName (0), "P");
}

TEST (RackParameters, MacroTextIsAWholePercentage)
{
    MacroParameter macro (juce::ParameterID ("macro1", 1), "Macro 1", {}, 0, {}, 0.0f, "Macro 1");
    // Values are rounded to the nearest percent: 0.006 is 0.6 % and shows as "1%", while 0.994 is
    // 99.4 % and shows as "99%".
    const struct
    {
        float value;
        const char* text;
    } shown[] = { { 0.0f, "0%" }, { 0.006f, "1%" }, { 0.994f, "99%" }, { 0.5f, "50%" }, { 1.0f, "100%" } };
    for (const auto& c : shown)
        EXPECT_EQ (macro.getText (c.value, 0), c.text) << c.value;
    EXPECT_EQ (macro.getText (1.0f, 2), "10");

    // Parsing takes the percent sign and spaces as optional, clamps to 0…1, gives 0 for text
    // without a number and keeps fractions, so "12.5" is 0.125.
    const struct
    {
        const char* text;
        float value;
    } typed[] = { { "50%", 0.5f }, { "  25 %", 0.25f }, { "150", 1.0f }, { "-20", 0.0f }, { "", 0.0f }, { "abc", 0.0f }, { "12.5", 0.125f } };
    for (const auto& c : typed)
        EXPECT_FLOAT_EQ (macro.getValueForText (c.text), c.value) << c.text;
}

TEST (RackParameters, AMacroMovesEveryParameterRoutedToItWithinRange)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    RecordingInstance a, b;
    {
        // The routes are replaced under their lock, which is released at the end of this block,
        // before a macro is moved.
        const juce::SpinLock::ScopedLockType hold (rack->routesLock);
        // Each route gives the target, the macro's index from 0, and the target's values at macro
        // 0 and macro 1.
        rack->routes = {
            { a.parameter, 2, 0.2f, 0.6f },
            { b.parameter, 2, 1.0f, -1.0f }, // a range past 0…1 is clamped into it
            { b.parameter, 3, 0.0f, 1.0f },
        };
    }
    auto* macro = rack->macros[2];

    // Halfway, a gets 0.2 + 0.5 * (0.6 - 0.2) = 0.4 and b gets 1 + 0.5 * (-1 - 1) = 0. The route
    // from macro 3 to b plays no part.
    macro->setValue (0.5f);
    EXPECT_FLOAT_EQ (a.parameter->getValue(), 0.4f);
    EXPECT_FLOAT_EQ (b.parameter->getValue(), 0.0f);

    // Without the clamp a would land on 0.2 + 2 * 0.4 = 1.0 instead of its end value 0.6.
    macro->setValue (2.0f); // clamped to 1
    EXPECT_EQ (macro->getValue(), 1.0f);
    EXPECT_FLOAT_EQ (a.parameter->getValue(), 0.6f);

    // A non-finite write is ignored: nothing linked moves.
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity() })
    {
        macro->setValue (bad);
        EXPECT_EQ (macro->getValue(), 1.0f);
        EXPECT_FLOAT_EQ (a.parameter->getValue(), 0.6f);
    }
    macro->setValue (0.0f);
    EXPECT_FLOAT_EQ (a.parameter->getValue(), 0.2f);
    EXPECT_FLOAT_EQ (b.parameter->getValue(), 1.0f);

    // Through the host's parameter list, like automation.
    rack->getParameters()[2048 + 3]->setValueNotifyingHost (0.3f);
    EXPECT_FLOAT_EQ (b.parameter->getValue(), 0.3f);
    {
        // The routes refer to parameters of a and b, which are destroyed before the rack because
        // they were declared after it, so they are removed first.
        const juce::SpinLock::ScopedLockType hold (rack->routesLock);
        rack->routes.clear();
    }
}
