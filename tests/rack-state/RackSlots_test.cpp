// Host slots: which run each effect gets, binding a run to the effect's exposed parameters, and the
// effect's own changes and gestures reaching the host through its slots.
#include "StateFixture.h"

#include <gtest/gtest.h>

#include <climits>

using rack::test::effectOf;
using rack::test::ParamInstance;
using rack::test::RackEnvironment;

namespace
{
struct SlotRun
{
    int base, count;
};

/** Every host parameter notification the rack sends, as the host's wrapper would see it. */
struct HostRecorder : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override { changes.push_back ({ index, value }); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { gestures.push_back (index + 1); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { gestures.push_back (-(index + 1)); }

    std::vector<std::pair<int, float>> changes;
    std::vector<int> gestures; // +(index + 1) begins, -(index + 1) ends
};
} // namespace

TEST (RackSlots, AnEffectGetsItsPreferredRunTheFirstRunLongEnoughOrTheLongest)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    const auto chainOf = [&] (const std::vector<SlotRun>& runs) {
        std::vector<std::unique_ptr<RackProcessor::Effect>> chain;
        for (const auto& r : runs)
        {
            chain.push_back (std::make_unique<RackProcessor::Effect> (*rack, juce::PluginDescription()));
            chain.back()->slotBase = r.base;
            chain.back()->slotCount = r.count;
        }
        return chain;
    };

    const struct
    {
        const char* what;
        std::vector<SlotRun> taken;
        int needed, preferred, start, count;
    } cases[] = {
        { "nothing needed", {}, 0, -1, -1, 0 },
        { "an empty rack", {}, 10, -1, 0, 10 },
        { "after the first", { { 0, 10 } }, 20, -1, 10, 20 },
        { "into a gap left by a removal", { { 0, 10 }, { 30, 5 } }, 15, -1, 10, 15 },
        { "the first run long enough", { { 0, 5 }, { 8, 2 }, { 20, 2028 } }, 4, -1, 10, 4 },
        { "the longest run when none is long enough", { { 0, 5 }, { 8, 2 }, { 20, 2028 } }, 12, -1, 10, 10 },
        { "the lowest of equally long runs", { { 0, 5 }, { 8, 2 }, { 13, 2035 } }, 5, -1, 5, 3 },
        { "a full rack", { { 0, 2048 } }, 1, -1, -1, 0 },
        { "more than there are", {}, 5000, -1, 0, 2048 },
        { "a free preferred run", { { 0, 10 } }, 10, 100, 100, 10 },
        { "a preferred run that is taken in part", { { 0, 10 } }, 10, 5, 10, 10 },
        { "a preferred run at the very end", { { 0, 10 } }, 10, 2038, 2038, 10 },
        // From saved documents: a preferred start whose run would pass the last slot, or overflow.
        { "a preferred run past the end", { { 0, 10 } }, 10, 2039, 10, 10 },
        { "a preferred start near INT_MAX", { { 0, 10 } }, 10, INT_MAX - 5, 10, 10 },
        { "a preferred start of INT_MIN", {}, 10, INT_MIN, 0, 10 },
        { "runs of other effects that pass the end", { { 2040, INT_MAX }, { -7, 3 }, { 5, -2 } }, 3000, -1, 0, 2040 },
    };
    for (const auto& c : cases)
    {
        const auto chain = chainOf (c.taken);
        const auto [start, count] = RackProcessor::allocateSlots (chain, c.needed, c.preferred, nullptr);
        EXPECT_EQ (start, c.start) << c.what;
        EXPECT_EQ (count, c.count) << c.what;
    }

    // The effect being replaced does not hold its own run against its replacement.
    const auto chain = chainOf ({ { 0, 10 }, { 10, 10 } });
    EXPECT_EQ (RackProcessor::allocateSlots (chain, 10, 0, chain[0].get()), std::make_pair (0, 10));
}

TEST (RackSlots, ARunBindsTheExposedParametersInOrderAndTellsTheHostTheirValues)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    HostRecorder host;
    static_cast<juce::AudioProcessor&> (*rack).addListener (&host);

    auto instance = std::make_unique<ParamInstance> (4, std::vector<int> { 1 }); // P1 is not automatable
    instance->params[0]->value = 0.5f;
    instance->params[2]->value = 0.0f; // the slot's own value already: not sent
    instance->params[3]->value = 0.75f;
    rack->effects.push_back (effectOf (*rack, std::move (instance)));
    auto& effect = *rack->effects[0];
    ASSERT_EQ (effect.exposed, (std::vector<int> { 0, 2, 3 }));

    rack->attachSlots (effect, 10, 2); // shorter than the exposed list: P3 gets no slot
    EXPECT_EQ (effect.slotBase.load(), 10);
    EXPECT_EQ (effect.slotCount.load(), 2);
    EXPECT_EQ (rack->slots[10]->getName (0), "Params: P0"); // the maker's prefix is not shown
    EXPECT_EQ (rack->slots[11]->getName (0), "Params: P2");
    EXPECT_FLOAT_EQ (rack->slots[10]->getDefaultValue(), 0.25f);
    EXPECT_EQ (rack->slots[12]->getName (0), "-");
    EXPECT_EQ (host.changes, (std::vector<std::pair<int, float>> { { 10, 0.5f } }));
    EXPECT_EQ (rack->slotOf (effect, 0), rack->slots[10]);
    EXPECT_EQ (rack->slotOf (effect, 1), nullptr);
    EXPECT_EQ (rack->slotOf (effect, 2), rack->slots[11]);
    EXPECT_EQ (rack->slotOf (effect, 3), nullptr);
    EXPECT_EQ (rack->slotOf (effect, 4), nullptr);
    EXPECT_EQ (rack->slotOf (effect, -1), nullptr);

    // A run that starts past the last slot, or at it with too many, is cut to what exists.
    rack->attachSlots (effect, 2048, 3);
    EXPECT_EQ (effect.slotBase.load(), -1);
    rack->attachSlots (effect, 2047, 3);
    EXPECT_EQ (effect.slotCount.load(), 1);
    EXPECT_EQ (rack->slots[2047]->getName (0), "Params: P0");

    // A placeholder gets no slots.
    auto placeholder = std::make_unique<RackProcessor::Effect> (*rack, juce::PluginDescription());
    rack->attachSlots (*placeholder, 0, 5);
    EXPECT_EQ (placeholder->slotBase.load(), -1);
    EXPECT_EQ (rack->slots[0]->getName (0), "-");
    static_cast<juce::AudioProcessor&> (*rack).removeListener (&host);
}

TEST (RackSlots, TheEffectsOwnChangesAndGesturesReachTheHostThroughItsSlots)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    HostRecorder host;
    static_cast<juce::AudioProcessor&> (*rack).addListener (&host);
    rack->effects.push_back (effectOf (*rack, std::make_unique<ParamInstance> (3, std::vector<int> { 1 })));
    auto& effect = *rack->effects[0];
    auto& instance = rack::test::paramsOf (*rack, 0);
    rack->attachSlots (effect, 100, 2);
    host.changes.clear();

    // The effect moves its own parameters (its page, its automation).
    instance.params[2]->setValueNotifyingHost (0.6f);
    instance.params[1]->setValueNotifyingHost (0.9f); // not exposed: no slot
    EXPECT_FLOAT_EQ (rack->slots[101]->getValue(), 0.6f);
    EXPECT_EQ (host.changes, (std::vector<std::pair<int, float>> { { 101, 0.6f } }));

    // The host's writes reach the effect, except while the effect holds its own gesture.
    rack->slots[100]->setValueNotifyingHost (0.3f);
    EXPECT_FLOAT_EQ (instance.params[0]->getValue(), 0.3f);
    instance.params[0]->beginChangeGesture();
    EXPECT_TRUE (rack->slots[100]->gestureActive.load());
    rack->slots[100]->setValue (0.8f);
    EXPECT_FLOAT_EQ (instance.params[0]->getValue(), 0.3f);
    instance.params[0]->endChangeGesture();
    EXPECT_FALSE (rack->slots[100]->gestureActive.load());
    instance.params[1]->beginChangeGesture(); // no slot: nothing for the host
    instance.params[1]->endChangeGesture();
    EXPECT_EQ (host.gestures, (std::vector<int> { 101, -101 }));

    // Freed slots forget the effect.
    host.changes.clear();
    effect.slotBase = -1;
    effect.slotCount = 0;
    instance.params[2]->setValueNotifyingHost (0.1f);
    EXPECT_TRUE (host.changes.empty());
    static_cast<juce::AudioProcessor&> (*rack).removeListener (&host);
}
