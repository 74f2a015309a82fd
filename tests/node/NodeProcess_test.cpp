// A hosted effect's activation and processing: audio in chunks, MIDI, transport and sidechain,
// through the recorder guest on a real audio thread.
#include "NodeFixture.h"

#include <cmath>

namespace
{
using namespace quorvane::test;

class NodeProcess : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        juce::String error;
        node = openNode (GetParam(), &error);
        ASSERT_NE (node, nullptr) << error;
    }
    ScopedTemporaryHome home;
    std::unique_ptr<WclapNode> node;
};

TEST_P (NodeProcess, ALongBlockIsProcessedInChunksWithItsEventsAtChunkTimes)
{
    node->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (node->activated);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (3, 60, (juce::uint8) 100), 700);
    midi.addEvent (juce::MidiMessage::noteOn (1, 61, (juce::uint8) 127), 10);
    const auto out = processOnce (*node, 1024, midi);
    EXPECT_TRUE (node->processing.load());

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1024; i += 97)
            EXPECT_FLOAT_EQ (out.getSample (c, i), (float) ((c + 1) * 0.001 * (i + 1))) << c << " " << i;

    const auto record = recordOf (*node);
    ASSERT_GE (record.size(), 4u);
    EXPECT_EQ (record[0], "a 48000 1 512");
    EXPECT_EQ (record[1], "s");
    const auto blocks = recordOf (*node, "p ");
    ASSERT_EQ (blocks.size(), 2u);
    EXPECT_EQ (field (blocks[0], "f"), "512");
    EXPECT_EQ (field (blocks[0], "st"), "0");
    EXPECT_EQ (field (blocks[0], "aud"), "1") << "the plug-in sees its audio thread";
    EXPECT_EQ (field (blocks[0], "ev"), "N0@10/0/0/61/1000");
    EXPECT_EQ (field (blocks[1], "st"), "512");
    EXPECT_EQ (field (blocks[1], "ev"), "N0@188/0/2/60/787");
    // Main input from the buffer, the disabled sidechain as silence marked constant.
    EXPECT_EQ (field (blocks[1], "ins"), "2");
    EXPECT_EQ (field (blocks[1], "in0"), "2/0/513/1026") << "chunk 2 starts at sample 512";
    EXPECT_EQ (field (blocks[1], "in1"), "2/3/0/0");
    EXPECT_EQ (field (blocks[1], "t"), "-") << "no play head, no transport";

    // The steady time runs on across blocks.
    processOnce (*node, 100);
    EXPECT_EQ (field (recordOf (*node, "p ").back(), "st"), "1024");
}

INSTANTIATE_TEST_SUITE_P (Widths, NodeProcess, ::testing::Values ("node_recorder32", "node_recorder64"),
                          [] (const auto& info) { return std::string (info.param).substr (5); });

class NodeProcessing : public ::testing::Test
{
protected:
    std::unique_ptr<WclapNode> open (const std::string& guest, int block = 512)
    {
        juce::String error;
        auto n = openNode (guest, &error);
        EXPECT_NE (n, nullptr) << error;
        if (n != nullptr)
            n->prepareToPlay (48000.0, block);
        return n;
    }
    ScopedTemporaryHome home;
};

TEST_F (NodeProcessing, AOneChannelBufferFeedsBothInputsAndGetsTheFirstOutput)
{
    auto node = open ("node_recorder32");
    const auto out = processOnce (*node, 64, {}, 1);
    EXPECT_FLOAT_EQ (out.getSample (0, 9), 0.01f);
    EXPECT_EQ (field (recordOf (*node, "p ").back(), "in0"), "2/0/1/1") << "channel 0 on both";
}

TEST_F (NodeProcessing, TheSidechainComesFromTheChannelsAfterTheMainInput)
{
    auto node = open ("node_recorder32");
    for (const bool mono : { false, true })
    {
        SCOPED_TRACE (mono ? "mono sidechain" : "stereo sidechain");
        auto layout = node->getBusesLayout();
        layout.inputBuses.getReference (1) = mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        ASSERT_TRUE (node->setBusesLayout (layout));
        const int channels = mono ? 3 : 4;
        const auto out = processOnce (*node, 32, {}, channels);
        // Output = main + sidechain: channel 2 is the sidechain's first (ramp 0.003 per sample).
        EXPECT_FLOAT_EQ (out.getSample (0, 0), 0.001f + 0.003f);
        EXPECT_FLOAT_EQ (out.getSample (1, 0), 0.002f + (mono ? 0.003f : 0.004f));
        EXPECT_EQ (field (recordOf (*node, "p ").back(), "in1"), mono ? "2/0/3/3" : "2/0/3/4");
    }
}

TEST_F (NodeProcessing, WhoHasNoSidechainOrNoInputGetsNone)
{
    auto effect = open ("node_no_ports32");
    processOnce (*effect, 32);
    EXPECT_EQ (field (recordOf (*effect, "p ").back(), "ins"), "1");

    auto instrument = open ("node_instrument32");
    const auto out = processOnce (*instrument, 32);
    EXPECT_EQ (field (recordOf (*instrument, "p ").back(), "ins"), "0");
    EXPECT_EQ (out.getMagnitude (0, 32), 0.0f) << "the host's audio never reaches an instrument";
}

TEST_F (NodeProcessing, PreparingAgainKeepsAFittingActivationAndReleasingStopsAndDeactivates)
{
    auto node = open ("node_recorder32", 512);
    processOnce (*node, 64);
    node->prepareToPlay (48000.0, 256); // fits: kept, still processing
    EXPECT_TRUE (node->processing.load());
    node->prepareToPlay (48000.0, 1024); // larger: a new activation
    EXPECT_FALSE (node->processing.load());
    node->prepareToPlay (44100.0, 16); // another rate, at least 32 frames
    processOnce (*node, 16);
    node->releaseResources();
    EXPECT_FALSE (node->activated);
    const std::vector<std::string> expected { "a 48000 1 512", "s", "x", "a 48000 1 1024", "a 44100 1 32", "s", "x" };
    std::vector<std::string> lifecycle;
    for (const auto& line : recordOf (*node))
        if (line[0] == 'a' || line == "s" || line == "x")
            lifecycle.push_back (line);
    EXPECT_EQ (lifecycle, expected);

    // Not activated: silence, and the plug-in is not called.
    const auto out = processOnce (*node, 32);
    EXPECT_EQ (out.getMagnitude (0, 32), 0.0f);
    EXPECT_EQ (recordOf (*node, "p ").size(), 2u);
}
} // namespace
