/*
 * Runs blocks through a rack's effect chain and compares the output with values worked out from
 * the input. A test opens a rack from the fixture, then either adds effects by id and waits until
 * they are ready, or puts native instances straight into the effect list and publishes it.
 * Processing works in place, so tests that compare samples keep or regenerate the input. The last
 * two tests process on a separate thread, one to count allocations and the other to catch a
 * half-applied edit made by the message thread.
 */
#include "ChainFixture.h"

#include "AllocationCounter.h"
#include "RackFixture.h"

#include <thread>

using namespace rack::test;
using quorvane::test::runMessageLoopFor;
using quorvane::test::runMessageLoopUntil;

namespace
{
using Set = juce::AudioChannelSet;

// The sidechain is the second input bus, so its channels follow the main input's in the block. A
// disabled set still takes its place in the list, with no channels.
juce::AudioProcessor::BusesLayout layoutOf (Set in, Set out, Set side)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses = { in, side };
    layout.outputBuses = { out };
    return layout;
}

/** A stereo instance whose output holds a NaN. */
class NanInstance : public RecordingInstance
{
public:
    // Only the middle sample of each channel is spoiled, index 16 of a 32-sample block, so looking
    // at just the first or last sample would not find it.
    void processBlock (juce::AudioBuffer<float>& b, juce::MidiBuffer&) override
    {
        for (int c = 0; c < b.getNumChannels(); ++c)
            b.setSample (c, b.getNumSamples() / 2, std::numeric_limits<float>::quiet_NaN());
    }
};

/** Sample i of channel c of `b`, 0 before the start. */
float at (const juce::AudioBuffer<float>& b, int c, int i) { return i < 0 ? 0.0f : b.getSample (c, i); }
} // namespace

using ChainAudio = ChainFixture;

TEST_F (ChainAudio, layoutsFeedTheChainInStereo)
{
    constexpr int n = 64;
    struct Case
    {
        const char* name;
        Set in, out, side;
        const char* effect;
        // expected output channel c, sample i, from the host's input x and sidechain s
        std::function<float (const juce::AudioBuffer<float>& x, int c, int i)> expected;
    };
    // Mono input reaches both channels of the chain, and mono output averages them: with fx.swap
    // each side is 2x, so the result is (2x + 2x) / 2 = 2x. A mono sidechain is likewise added to
    // both sides, which is why its case reads channel 2 for either output.
    const Case cases[] = {
        { "stereo", Set::stereo(), Set::stereo(), Set::disabled(), "fx.half", [] (auto& x, int c, int i) { return 0.5f * x.getSample (c, i); } },
        { "mono", Set::mono(), Set::mono(), Set::disabled(), "fx.half", [] (auto& x, int, int i) { return 0.5f * x.getSample (0, i); } },
        { "mono to stereo", Set::mono(), Set::stereo(), Set::disabled(), "fx.half", [] (auto& x, int, int i) { return 0.5f * x.getSample (0, i); } },
        { "mono, swapped", Set::mono(), Set::mono(), Set::disabled(), "fx.swap", [] (auto& x, int, int i) { return 2.0f * x.getSample (0, i); } },
        { "stereo sidechain", Set::stereo(), Set::stereo(), Set::stereo(), "fx.side",
          [] (auto& x, int c, int i) { return x.getSample (c, i) + x.getSample (2 + c, i); } },
        { "mono sidechain", Set::stereo(), Set::stereo(), Set::mono(), "fx.side",
          [] (auto& x, int c, int i) { return x.getSample (c, i) + x.getSample (2, i); } },
        { "no sidechain", Set::stereo(), Set::stereo(), Set::disabled(), "fx.side", [] (auto& x, int c, int i) { return x.getSample (c, i); } },
    };

    auto& r = open();
    for (auto& c : cases)
    {
        // One rack serves all the cases, so the previous chain has to go before the next layout is
        // tried.
        while (! r.effects.empty())
            r.removeEffect (0);
        // The bus layout may change only while the processor is not prepared; rate and block size
        // are then set before preparing again.
        r.releaseResources();
        ASSERT_TRUE (r.setBusesLayout (layoutOf (c.in, c.out, c.side))) << c.name;
        r.setRateAndBufferSizeDetails (48000, n);
        r.prepareToPlay (48000, n);
        ASSERT_TRUE (addReady (c.effect)) << c.name;
        // The flag follows the effect and not the layout: it is also true for fx.side in the case
        // with its sidechain bus disabled.
        EXPECT_EQ (r.effects[0]->usesSidechain.load(), std::string (c.effect) == "fx.side") << c.name;

        // Inputs and outputs share the block, so it needs the larger count: 2 + 2 = 4 for a stereo
        // sidechain, but 2 for mono to stereo, where the output is the wider side.
        const int channels = juce::jmax (c.in.size() + c.side.size(), c.out.size());
        auto x = testSignal (channels, n);
        auto buffer = x;
        process (buffer);
        for (int ch = 0; ch < c.out.size(); ++ch)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ (buffer.getSample (ch, i), c.expected (x, ch, i)) << c.name << " channel " << ch << " sample " << i;
    }
}

TEST_F (ChainAudio, bypassLatencyAndTail)
{
    constexpr int n = 32;
    auto& r = open();
    r.prepareToPlay (48000, n);
    for (auto* id : { "fx.delay", "fx.half", "fx.delay" })
        ASSERT_TRUE (addReady (id));
    // Each fx.delay reports 3 samples and fx.half none: 3 + 0 + 3 = 6.
    EXPECT_EQ (r.getLatencySamples(), 6);
    EXPECT_DOUBLE_EQ (r.getTailLengthSeconds(), 6.0 / 48000.0);

    // A bypassed effect keeps counting, and passes its input.
    r.setEffectBypassed (1, true);
    r.setEffectBypassed (2, true);
    EXPECT_EQ (r.getLatencySamples(), 6);
    // Only the first delay still acts, so the output is the input 3 samples late and starts with
    // three zeros, although the reported latency stays 6.
    auto x = testSignal (2, n);
    auto buffer = x;
    process (buffer);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (buffer.getSample (c, i), at (x, c, i - 3)) << c << " " << i;

    // The host's bypass reaches every effect.
    r.setEffectBypassed (1, false);
    // The third argument moves the signal on by one block, so old delayed samples could not pass
    // for the new input. Output must equal input at once, without the 0.5 gain of the effect just
    // switched on again.
    buffer = testSignal (2, n, n);
    juce::MidiBuffer midi;
    r.processBlockBypassed (buffer, midi);
    const auto next = testSignal (2, n, n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (buffer.getSample (c, i), next.getSample (c, i)) << c << " " << i;

    // What remains is fx.half and the bypassed delay, which still counts its 3 samples.
    r.removeEffect (0);
    EXPECT_EQ (r.getLatencySamples(), 3);
}

TEST_F (ChainAudio, aMonoOutputIsHalfOfEachChannelOfTheChain)
{
    // An effect whose channels differ (the rack feeds it the mono input on both): left x, right 3x.
    struct Spread : RecordingInstance
    {
        // Unequal channels tell the mixes apart: the average is 0.5x + 1.5x = 2x, while left alone
        // would give x, right alone 3x and a plain sum 4x.
        void processBlock (juce::AudioBuffer<float>& b, juce::MidiBuffer&) override { b.applyGain (1, 0, b.getNumSamples(), 3.0f); }
    };
    constexpr int n = 32;
    auto& r = open();
    ASSERT_TRUE (r.setBusesLayout (layoutOf (Set::mono(), Set::mono(), Set::disabled())));
    r.prepareToPlay (48000, n);
    auto effect = std::make_unique<RackProcessor::Effect> (r, juce::PluginDescription());
    effect->instance = std::make_unique<Spread>();
    // The effect is built by hand, so the test marks its layout as accepted itself, and publishes
    // only once the effect is complete and in the list.
    effect->layoutOk = true;
    r.effects.push_back (std::move (effect));
    r.publish (RackProcessor::Origin::user);

    const auto x = testSignal (1, n);
    auto buffer = x;
    process (buffer);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ (buffer.getSample (0, i), 0.5f * x.getSample (0, i) + 0.5f * 3.0f * x.getSample (0, i)) << i;
}

TEST_F (ChainAudio, theHostIsToldALatencySummedWithoutOverflow)
{
    // Instances may report anything: each counts within 0 and the bound, and the sum never wraps.
    constexpr int most = WclapNode::maxLatencySamples;
    struct Case
    {
        std::vector<int> latencies;
        int told;
    };
    // The two huge values count as the bound each, and the 3 is added unchanged. In the last case
    // -40 counts as 0, giving 10 and not -30.
    const Case cases[] = {
        { { 7, 5 }, 12 },
        { { std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 3 }, 2 * most + 3 },
        { { -40, 10 }, 10 },
    };
    for (const auto& c : cases)
    {
        auto& r = open();
        for (const int latency : c.latencies)
        {
            auto effect = recordingEffect (r);
            effect->instance->setLatencySamples (latency);
            r.effects.push_back (std::move (effect));
        }
        r.publish (RackProcessor::Origin::user);
        EXPECT_EQ (r.getLatencySamples(), c.told);
        // Preparing must not alter the sum already told after publishing.
        r.prepareToPlay (48000, 64);
        EXPECT_EQ (r.getLatencySamples(), c.told);
        // The next case must start from an empty chain, so this rack goes and open binds r anew.
        rack.reset();
    }
}

TEST_F (ChainAudio, anEffectThatFailsIsIsolatedUntilItIsReset)
{
    constexpr int n = 32;
    // A hosted effect that traps, and a native instance that puts out a NaN (the bridge already
    // cleans up what its guests put out).
    for (const bool trap : { true, false })
    {
        auto& r = open();
        r.prepareToPlay (48000, n);
        // The failing effect takes index 1 in both rounds, with a working effect on either side of
        // it.
        ASSERT_TRUE (addReady ("fx.half"));
        if (trap)
            ASSERT_TRUE (addReady ("fx.trap"));
        else
        {
            auto effect = std::make_unique<RackProcessor::Effect> (r, juce::PluginDescription());
            effect->instance = std::make_unique<NanInstance>();
            effect->layoutOk = true;
            r.effects.push_back (std::move (effect));
            r.publish (RackProcessor::Origin::user);
        }
        ASSERT_TRUE (addReady ("fx.swap"));

        auto buffer = testSignal (2, n);
        process (buffer);
        EXPECT_EQ (buffer.getMagnitude (0, n), 0.0f) << trap << ": the effects after it hear silence";
        EXPECT_TRUE (r.effects[1]->faulted.load()) << trap;

        // Skipped from the next block on: the rest of the chain goes on.
        const auto x = testSignal (2, n, n);
        buffer = x;
        process (buffer);
        for (int i = 0; i < n; ++i)
        {
            ASSERT_EQ (buffer.getSample (0, i), x.getSample (1, i)) << trap << " " << i;
            ASSERT_EQ (buffer.getSample (1, i), x.getSample (0, i)) << trap << " " << i;
        }

        // The fault lasts until housekeeping clears it; processing the second block did not.
        r.housekeep (juce::Time::getMillisecondCounter());
        EXPECT_FALSE (r.effects[1]->faulted.load()) << trap;
        rack.reset();
    }
}

TEST_F (ChainAudio, theAudioPathAllocatesNothingOncePrepared)
{
    constexpr int n = 128;
    auto& r = open();
    ASSERT_TRUE (r.setBusesLayout (layoutOf (Set::mono(), Set::stereo(), Set::stereo())));
    r.prepareToPlay (48000, n);
    for (auto* id : { "fx.half", "fx.side", "fx.delay", "fx.pass" })
        ASSERT_TRUE (addReady (id));
    // A bypassed effect in the chain puts that path under the count as well.
    r.setEffectBypassed (3, true);

    // One mono input channel and two sidechain channels make 3, more than the stereo output needs.
    auto buffer = testSignal (3, n);
    juce::MidiBuffer midi;
    // Room for MIDI is reserved before the audio thread starts, outside the counted stretch.
    midi.ensureSize (256);
    std::thread audio ([&] {
        for (int i = 0; i < 4; ++i) // the first blocks may set up per-thread state
            r.processBlock (buffer, midi);
        // Counting begins only here, after the warm-up blocks, and covers both normal and
        // host-bypassed processing.
        const quorvane::test::CountAllocations watch;
        for (int i = 0; i < 200; ++i)
            r.processBlock (buffer, midi);
        juce::MidiBuffer none;
        r.processBlockBypassed (buffer, none);
        EXPECT_EQ (watch.count(), 0);
    });
    audio.join();
}

TEST_F (ChainAudio, editsWhileTheAudioThreadRunsAreSeenWholeOrNotAtAll)
{
    constexpr int n = 64;
    auto& r = open();
    r.prepareToPlay (48000, n);
    // Two effects whose gains multiply to 1/4, 1 or 4 whatever is replaced or moved: a block that
    // saw one effect gone without its replacement would come out at 1/2 or 2.
    ASSERT_TRUE (addReady ("fx.half"));
    ASSERT_TRUE (addReady ("fx.half"));
    r.effects[0]->instance->setStateInformation (std::array<float, 1> { 0.5f }.data(), 4);
    ASSERT_TRUE (addReady ("fx.pass")); // gain 1, added and removed below

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, torn { 0 };
    std::thread audio ([&] {
        const auto x = testSignal (2, n);
        auto buffer = x;
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            // The last block overwrote the buffer, so each round starts again from the same input.
            buffer.makeCopyOf (x, true);
            r.processBlock (buffer, midi);
            // An odd number of fx.swap effects crosses the channels and an even number does not,
            // so the left output is compared with both inputs and one match is enough. All gains
            // are powers of two, so the ratios come out exact and can be tested with ==.
            const float ratio = buffer.getSample (0, 10) / x.getSample (1, 10);
            const float other = buffer.getSample (0, 10) / x.getSample (0, 10);
            const auto valid = [] (float v) { return v == 0.25f || v == 1.0f || v == 4.0f; };
            if (! valid (ratio) && ! valid (other))
                ++torn;
            ++blocks;
        }
    });

    const juce::String swap = "fx.swap", half = "fx.half";
    for (int round = 0; round < 12; ++round)
    {
        // The edits alternate between the two gain effects. Replacing a half by a swap takes the
        // product from 0.5 * 0.5 = 1/4 to 2 * 0.5 = 1.
        const int i = round % 2;
        const bool isSwap = r.effects[(size_t) i]->description.descriptiveName == swap;
        ASSERT_TRUE (r.replaceEffect (i, entry ((isSwap ? half : swap).toStdString())));
        r.moveEffect (0, 1);
        // The third effect has gain 1 whether bypassed or not, so neither this nor its removal and
        // return below may change the ratio.
        r.setEffectBypassed (2, round % 3 == 0);
        r.removeEffect (2);
        ASSERT_TRUE (r.addEffect (entry ("fx.pass")));
        runMessageLoopFor (5);
    }
    // Waiting for more than 10 further blocks makes sure the audio thread also runs after the last
    // edit.
    const int before = blocks.load();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return blocks.load() > before + 10; }, 20000));
    stop = true;
    audio.join();
    EXPECT_EQ (torn.load(), 0);
    EXPECT_GT (blocks.load(), 12);
}
