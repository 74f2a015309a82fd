// The rack's roles: what the component type chooses, the buses and layouts of each role, and what
// an empty chain does to audio.
#include "RackFixture.h"

#include <gtest/gtest.h>

using rack::test::RackEnvironment;
using Role = RackProcessor::Role;

namespace
{
// A disabled set has no channels and stands for a bus that exists but is switched off. That
// differs from leaving the bus out of a layout, and the layout cases below check both.
const auto disabled = juce::AudioChannelSet::disabled();
const auto mono = juce::AudioChannelSet::mono();
const auto stereo = juce::AudioChannelSet::stereo();
const auto quad = juce::AudioChannelSet::quadraphonic();

// The position in each list is the bus index: for the effect role, input 0 is the main input and
// input 1 the sidechain. An empty list gives a layout with no buses on that side, not one disabled
// bus.
juce::AudioProcessor::BusesLayout layoutOf (std::initializer_list<juce::AudioChannelSet> ins,
                                            std::initializer_list<juce::AudioChannelSet> outs)
{
    juce::AudioProcessor::BusesLayout layout;
    for (const auto& s : ins)
        layout.inputBuses.add (s);
    for (const auto& s : outs)
        layout.outputBuses.add (s);
    return layout;
}
} // namespace

TEST (RackRoles, TheComponentTypeChoosesTheRole)
{
    // The whole string has to match: "aumux" starts with the instrument's code and still gives an
    // effect. Whatever isn't exactly "aumu", the empty string included, falls back to the effect
    // role.
    const struct
    {
        const char* type;
        Role role;
    } cases[] = {
        { "aumu", Role::instrument },
        { "aufx", Role::effect },
        { "aumf", Role::effect },
        { "AUMU", Role::effect }, // four-character codes are case-sensitive
        { "aumux", Role::effect },
        { "", Role::effect },
    };
    for (const auto& c : cases)
        EXPECT_EQ (RackProcessor::roleForComponentType (c.type), c.role) << c.type;
}

TEST (RackRoles, EachRoleHasItsNameMidiAndBuses)
{
    // Declared before the racks, so that it is destroyed after them: the local server and the
    // catalog variable have to outlast every rack made here.
    RackEnvironment env;
    {
        const auto fx = createRackProcessor ("aufx");
        EXPECT_EQ (fx->role, Role::effect);
        EXPECT_EQ (fx->getName(), "Quorvane Orlix FX");
        EXPECT_FALSE (fx->acceptsMidi());
        EXPECT_FALSE (fx->producesMidi());
        EXPECT_FALSE (fx->isMidiEffect());
        // The counts are asserted, not just expected, because the lines below dereference buses by
        // index, and getBus answers null for an index that doesn't exist.
        ASSERT_EQ (fx->getBusCount (true), 2);
        ASSERT_EQ (fx->getBusCount (false), 1);
        EXPECT_EQ (fx->getBus (true, 0)->getName(), "Input");
        EXPECT_EQ (fx->getBus (true, 0)->getCurrentLayout(), stereo);
        EXPECT_TRUE (fx->getBus (true, 0)->isEnabled());
        EXPECT_EQ (fx->getBus (false, 0)->getName(), "Output");
        EXPECT_EQ (fx->getBus (false, 0)->getCurrentLayout(), stereo);
        EXPECT_EQ (fx->getBus (true, 1)->getName(), "Sidechain");
        // The sidechain starts switched off, so its current layout has no channels. Its default
        // layout is still stereo, which is what a host gets when it enables the bus.
        EXPECT_FALSE (fx->getBus (true, 1)->isEnabled());
        EXPECT_EQ (fx->getBus (true, 1)->getDefaultLayout(), stereo);
        EXPECT_TRUE (fx->hasEditor());
        EXPECT_EQ (fx->getNumPrograms(), 1);
        EXPECT_EQ (fx->getCurrentProgram(), 0);
        EXPECT_EQ (fx->getProgramName (0), "");
    }
    {
        const auto inst = createRackProcessor ("aumu");
        EXPECT_EQ (inst->role, Role::instrument);
        EXPECT_EQ (inst->getName(), "Quorvane Orlix");
        EXPECT_TRUE (inst->acceptsMidi());
        EXPECT_FALSE (inst->producesMidi());
        // The instrument has no input bus at all, where the effect has a sidechain that is merely
        // disabled.
        EXPECT_EQ (inst->getBusCount (true), 0);
        ASSERT_EQ (inst->getBusCount (false), 1);
        EXPECT_EQ (inst->getBus (false, 0)->getName(), "Output");
        EXPECT_EQ (inst->getBus (false, 0)->getCurrentLayout(), stereo);
    }
}

TEST (RackRoles, LayoutsEachRoleAccepts)
{
    RackEnvironment env;
    const auto fx = createRackProcessor ("aufx");
    const auto inst = createRackProcessor ("aumu");

    // An effect's output may be wider than its main input but not narrower: mono to stereo passes,
    // stereo to mono doesn't. The sidechain is judged apart from the main buses and may be mono,
    // stereo, disabled or absent. The rack pointers are borrowed from the two locals above.
    const struct
    {
        const char* what;
        RackProcessor* rack;
        juce::AudioProcessor::BusesLayout layout;
        bool accepted;
    } cases[] = {
        { "fx mono to mono", fx.get(), layoutOf ({ mono, disabled }, { mono }), true },
        { "fx stereo to stereo", fx.get(), layoutOf ({ stereo, disabled }, { stereo }), true },
        { "fx mono to stereo", fx.get(), layoutOf ({ mono, disabled }, { stereo }), true },
        { "fx mono to stereo, mono sidechain", fx.get(), layoutOf ({ mono, mono }, { stereo }), true },
        { "fx stereo, stereo sidechain", fx.get(), layoutOf ({ stereo, stereo }, { stereo }), true },
        { "fx mono, stereo sidechain", fx.get(), layoutOf ({ mono, stereo }, { mono }), true },
        { "fx without a sidechain bus", fx.get(), layoutOf ({ stereo }, { stereo }), true },
        { "fx stereo to mono", fx.get(), layoutOf ({ stereo, disabled }, { mono }), false },
        { "fx disabled main input", fx.get(), layoutOf ({ disabled, disabled }, { stereo }), false },
        { "fx disabled in and out", fx.get(), layoutOf ({ disabled, disabled }, { disabled }), false },
        { "fx quadraphonic sidechain", fx.get(), layoutOf ({ stereo, quad }, { stereo }), false },
        { "fx quadraphonic main", fx.get(), layoutOf ({ quad, disabled }, { quad }), false },
        { "instrument stereo out", inst.get(), layoutOf ({}, { stereo }), true },
        { "instrument mono out", inst.get(), layoutOf ({}, { mono }), true },
        { "instrument disabled input bus", inst.get(), layoutOf ({ disabled }, { stereo }), true },
        { "instrument with an input", inst.get(), layoutOf ({ mono }, { stereo }), false },
        { "instrument quadraphonic out", inst.get(), layoutOf ({}, { quad }), false },
        { "instrument without output", inst.get(), layoutOf ({}, {}), false },
    };
    // This only asks whether a layout would do and applies nothing, so no row depends on the ones
    // before it.
    for (const auto& c : cases)
        EXPECT_EQ (c.rack->isBusesLayoutSupported (c.layout), c.accepted) << c.what;
}

TEST (RackRoles, AnEmptyChainPassesTheEffectsInputAndGivesTheInstrumentSilence)
{
    RackEnvironment env;
    juce::MidiBuffer midi;
    constexpr int n = 64;

    // A ramp from 0.01 to 0.64 over the 64 samples, negated on the second channel. No sample is
    // zero and the channels differ, so lost, swapped or duplicated channels all show.
    const auto fill = [] (juce::AudioBuffer<float>& b) {
        for (int c = 0; c < b.getNumChannels(); ++c)
            for (int i = 0; i < b.getNumSamples(); ++i)
                b.setSample (c, i, 0.01f * (float) (i + 1) * (c == 0 ? 1.0f : -1.0f));
    };

    {
        const auto fx = createRackProcessor ("aufx");
        fx->prepareToPlay (48000.0, n);
        juce::AudioBuffer<float> buffer (2, n), original (2, n);
        fill (buffer);
        // processBlock works in place, so the input has to be copied before the call.
        original.makeCopyOf (buffer);
        fx->processBlock (buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ (buffer.getSample (c, i), original.getSample (c, i));

        // Mono in, stereo out: the input on both channels.
        ASSERT_TRUE (fx->setBusesLayout (layoutOf ({ mono, disabled }, { stereo })));
        // Channel 1 again holds the negated ramp, which isn't part of the mono input. The rack has
        // to overwrite it with channel 0: its first sample goes from -0.01 to 0.01.
        fill (buffer);
        fx->processBlock (buffer, midi);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (buffer.getSample (1, i), original.getSample (0, i));
        fx->releaseResources();
    }
    {
        const auto inst = createRackProcessor ("aumu");
        inst->prepareToPlay (48000.0, n);
        juce::AudioBuffer<float> buffer (2, n);
        // The buffer goes in full of signal, so silence afterwards shows that the rack cleared it.
        // The magnitude is the peak over both channels.
        fill (buffer);
        inst->processBlock (buffer, midi);
        EXPECT_EQ (buffer.getMagnitude (0, n), 0.0f);
        inst->releaseResources();
    }
}
