// A hosted effect's activation and processing: audio in chunks, MIDI, transport and sidechain,
// through the recorder guest on a real audio thread.
#include "NodeFixture.h"

#include <cmath>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace
{
using namespace quorvane::test;

// Drives prepared nodes block by block and checks both the audio that comes back and the
// recorder's own account of each call. A test prepares the node, passes buffers, MIDI or a play
// head through processOnce, then reads lines with recordOf and picks single values out of them
// with field. Several tests run one block before they set a parameter, because values wait for
// blocks only once the plug-in is processing. NodeProcess repeats its test for two guests;
// NodeProcessing lets each test choose a guest and prepares it at 48 kHz.
class NodeProcess : public OpenedNode
{
};

TEST_P (NodeProcess, ALongBlockIsProcessedInChunksWithItsEventsAtChunkTimes)
{
    // The maximum of 512 is what splits the 1024 frames below into two process calls.
    node->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (node->activated);
    juce::MidiBuffer midi;
    // The later event is added first: the buffer sorts by time, so frame 10 falls in chunk 1 and
    // frame 700 in chunk 2, at 700 - 512 = 188.
    midi.addEvent (juce::MidiMessage::noteOn (3, 60, (juce::uint8) 100), 700);
    midi.addEvent (juce::MidiMessage::noteOn (1, 61, (juce::uint8) 127), 10);
    const auto out = processOnce (*node, 1024, midi);
    EXPECT_TRUE (node->processing.load());

    // The recorder passes its input through, so the output must equal the input ramp. Steps of 97
    // give 11 points per channel, spread over both chunks.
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
    // Channels count from 0 and velocities are in thousandths: channel 1 at 127 reads 0 and 1000,
    // and channel 3 at 100 in the next chunk reads 2 and 787 (100 / 127).
    EXPECT_EQ (field (blocks[0], "ev"), "N0@10/0/0/61/1000");
    EXPECT_EQ (field (blocks[1], "st"), "512");
    EXPECT_EQ (field (blocks[1], "ev"), "N0@188/0/2/60/787");
    // Main input from the buffer, the disabled sidechain as silence marked constant.
    EXPECT_EQ (field (blocks[1], "ins"), "2");
    // Two channels, no constant bits, then each channel's first sample in thousandths: frame 512
    // of the ramp is 0.513 on the left and 1.026 on the right.
    EXPECT_EQ (field (blocks[1], "in0"), "2/0/513/1026") << "chunk 2 starts at sample 512";
    // The mask 3 has one bit for each of the two channels, so both are marked constant.
    EXPECT_EQ (field (blocks[1], "in1"), "2/3/0/0");
    EXPECT_EQ (field (blocks[1], "t"), "-") << "no play head, no transport";

    // The steady time runs on across blocks.
    processOnce (*node, 100);
    EXPECT_EQ (field (recordOf (*node, "p ").back(), "st"), "1024");
}

INSTANTIATE_TEST_SUITE_P (Widths, NodeProcess, ::testing::Values ("node_recorder32", "node_recorder64"),
                          [] (const auto& info) { return std::string (info.param).substr (5); });

// Fixture for tests that choose their own guest. Nodes are locals of the test body, so they are
// gone before the temporary home is.
class NodeProcessing : public ::testing::Test
{
protected:
    std::unique_ptr<WclapNode> open (const std::string& guest, int block = 512)
    {
        juce::String error;
        auto n = openNode (guest, &error);
        // An ASSERT needs a function that returns void, so this records the failure and returns
        // null. The tests use the result without another check.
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
    // Sample 9 of the first channel's ramp is 10 x 0.001. With two separate channels the recorder
    // would have seen 1/2 as first samples and not 1/1.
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
        // The layout changes on a node that is already prepared, and the next block must follow it
        // without another prepareToPlay. The second round changes the same node from stereo to
        // mono.
        ASSERT_TRUE (node->setBusesLayout (layout));
        // The two main channels come first in the buffer, followed by one or two for the
        // sidechain.
        const int channels = mono ? 3 : 4;
        const auto out = processOnce (*node, 32, {}, channels);
        // Output = main + sidechain: channel 2 is the sidechain's first (ramp 0.003 per sample).
        EXPECT_FLOAT_EQ (out.getSample (0, 0), 0.001f + 0.003f);
        // A mono sidechain feeds both of the plug-in's channels, so the right output adds 0.003
        // again; a stereo one adds its own second channel, 0.004.
        EXPECT_FLOAT_EQ (out.getSample (1, 0), 0.002f + (mono ? 0.003f : 0.004f));
        EXPECT_EQ (field (recordOf (*node, "p ").back(), "in1"), mono ? "2/0/3/3" : "2/0/3/4");
    }
}

TEST_F (NodeProcessing, WhoHasNoSidechainOrNoInputGetsNone)
{
    auto effect = open ("node_no_ports32");
    processOnce (*effect, 32);
    // "ins" is the number of inputs handed to the process call: an effect that declares no ports
    // still gets its main input, while the instrument below gets 0.
    EXPECT_EQ (field (recordOf (*effect, "p ").back(), "ins"), "1");

    auto instrument = open ("node_instrument32");
    const auto out = processOnce (*instrument, 32);
    EXPECT_EQ (field (recordOf (*instrument, "p ").back(), "ins"), "0");
    // The buffer is shared by input and output and arrives holding the host's ramp, so silence
    // here means that it was cleared and not passed through.
    EXPECT_EQ (out.getMagnitude (0, 32), 0.0f) << "the host's audio never reaches an instrument";
}

TEST_F (NodeProcessing, PreparingAgainKeepsAFittingActivationAndReleasingStopsAndDeactivates)
{
    auto node = open ("node_recorder32", 512);
    processOnce (*node, 64);
    // The rate is unchanged and 256 is within the active maximum of 512, so no stop and no new
    // activation may appear in the record.
    node->prepareToPlay (48000.0, 256); // fits: kept, still processing
    EXPECT_TRUE (node->processing.load());
    node->prepareToPlay (48000.0, 1024); // larger: a new activation
    EXPECT_FALSE (node->processing.load());
    node->prepareToPlay (44100.0, 16); // another rate, at least 32 frames
    processOnce (*node, 16);
    node->releaseResources();
    EXPECT_FALSE (node->activated);
    // No "s" stands between the last two activations because the plug-in starts on its first block
    // and not in prepareToPlay, and nothing ran at 1024. The request for 16 frames shows up as 32.
    const std::vector<std::string> expected { "a 48000 1 512", "s", "x", "a 48000 1 1024", "a 44100 1 32", "s", "x" };
    std::vector<std::string> lifecycle;
    for (const auto& line : recordOf (*node))
        if (line[0] == 'a' || line == "s" || line == "x")
            lifecycle.push_back (line);
    EXPECT_EQ (lifecycle, expected);

    // Not activated: silence, and the plug-in is not called.
    const auto out = processOnce (*node, 32);
    EXPECT_EQ (out.getMagnitude (0, 32), 0.0f);
    // The two lines are the 64-frame block and the 16-frame block; the one after the release adds
    // none.
    EXPECT_EQ (recordOf (*node, "p ").size(), 2u);
}
} // namespace

namespace
{
// Builds a buffer from message and frame pairs. Events at the same frame keep the order in which
// they are listed.
juce::MidiBuffer midiOf (std::initializer_list<std::pair<juce::MidiMessage, int>> messages)
{
    juce::MidiBuffer midi;
    for (const auto& [message, time] : messages)
        midi.addEvent (message, time);
    return midi;
}

TEST_F (NodeProcessing, MidiBecomesNoteOrMidiEventsAtExactOffsets)
{
    const juce::uint8 sysex[] = { 0x01, 0x02 };
    const auto midi = midiOf ({
        { juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 5 },
        { juce::MidiMessage (0x90, 61, 0), 6 },                     // note on at velocity 0
        { juce::MidiMessage::noteOff (2, 62, (juce::uint8) 64), 7 },
        { juce::MidiMessage::controllerEvent (1, 7, 100), 8 },
        { juce::MidiMessage (0xf8), 9 },                             // one byte: clock
        { juce::MidiMessage::createSysExMessage (sysex, 2), 10 },    // dropped
        { juce::MidiMessage::noteOn (1, 64, (juce::uint8) 1), 500 }, // beyond the block
    });
    struct Case
    {
        const char* guest;
        const char* events;
    };
    // In the note dialect a note-on at velocity 0 becomes a note-off, while the MIDI dialect keeps
    // its bytes as 144.61.0. The one-byte clock is padded with two zeros. The event at frame 500
    // is moved to 63, the last frame of the block, and the SysEx appears in neither row.
    const Case cases[] = {
        { "node_recorder32", "N0@5/0/0/60/787,N1@6/0/0/61/0,N1@7/0/1/62/504,M@8/0/176.7.100,M@9/0/248.0.0,N0@63/0/0/64/8" },
        { "node_prefers_midi32", "M@5/0/144.60.100,M@6/0/144.61.0,M@7/0/129.62.64,M@8/0/176.7.100,M@9/0/248.0.0,M@63/0/144.64.1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.guest);
        auto node = open (c.guest);
        processOnce (*node, 64, midi);
        EXPECT_EQ (field (recordOf (*node, "p ").back(), "ev"), c.events);
    }
}

TEST_F (NodeProcessing, ABlockWithoutFramesKeepsItsMidiAndTheQueuedValuesForTheNextBlock)
{
    auto node = open ("node_recorder32");
    processOnce (*node, 64, midiOf ({ { juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3 } }));
    // The block above has started processing, so this value is queued for a block and not sent by
    // flush: 0.25 of the range 0 to 4 is 1.
    parameter (*node, 2).setValue (0.25f); // 1
    // Hosts pass blocks of 0 frames (the rack passes them on): no process call, and the note-off
    // and the value wait for the next block, at its first frame.
    processOnce (*node, 0, midiOf ({ { juce::MidiMessage::noteOff (1, 60, (juce::uint8) 0), 0 } }));
    processOnce (*node, 0, midiOf ({ { juce::MidiMessage::controllerEvent (1, 64, 0), 0 } }));
    processOnce (*node, 64, midiOf ({ { juce::MidiMessage::noteOn (1, 62, (juce::uint8) 100), 5 } }));
    const auto blocks = recordOf (*node, "p ");
    // Four calls but only two process lines: the blocks of 0 frames did not reach the plug-in.
    ASSERT_EQ (blocks.size(), 2u);
    EXPECT_EQ (field (blocks[0], "ev"), "N0@3/0/0/60/787");
    // Held MIDI comes first in order of arrival, then the queued value, both at frame 0, then the
    // block's own note at frame 5. This keeps the events sorted by time.
    EXPECT_EQ (field (blocks[1], "ev"), "N1@0/0/0/60/0,M@0/0/176.64.0,V@0/2/1000,N0@5/0/0/62/787");

    // A new activation starts with nothing left over.
    processOnce (*node, 0, midiOf ({ { juce::MidiMessage::noteOff (1, 62, (juce::uint8) 0), 0 } }));
    // The other rate forces a new activation. With the same rate and a fitting size the old one
    // would be kept, and this case would not be tested.
    node->prepareToPlay (44100.0, 512);
    processOnce (*node, 64);
    EXPECT_EQ (field (recordOf (*node, "p ").back(), "ev"), "");
}

TEST_F (NodeProcessing, MidiHeldOverBlocksWithoutFramesNeverCrowdsOutTheQueuedValues)
{
    auto node = open ("node_recorder32");
    processOnce (*node, 64); // processing: values wait for blocks
    // Two bursts make 2000 held events, more than the 1536 that one block takes, so some of the
    // held MIDI has to give way.
    juce::MidiBuffer burst;
    for (int i = 0; i < 1000; ++i)
        burst.addEvent (juce::MidiMessage::controllerEvent (1, 1, i % 128), 0);
    // Two blocks without frames hold more MIDI than a block can take; then the host moves "Gain".
    processOnce (*node, 0, burst);
    processOnce (*node, 0, burst);
    auto& gain = parameter (*node, 1);
    gain.setValue (0.25f); // 0.5 of 0 ... 2
    const auto out = processOnce (*node, 64, midiOf ({ { juce::MidiMessage::noteOn (1, 62, (juce::uint8) 100), 5 } }));

    // The plug-in plays with the value the host shows: output = ramp input x 0.5.
    EXPECT_FLOAT_EQ (gain.getValue(), 0.25f);
    // Sample 9 of the left ramp is 0.01, halved by the gain to 0.005. A lost value event would
    // leave the gain at its default of 1 and the output at 0.01.
    EXPECT_FLOAT_EQ (out.getSample (0, 9), 0.01f * 0.5f);
    EXPECT_FLOAT_EQ (out.getSample (1, 63), 0.128f * 0.5f);
    const auto events = juce::StringArray::fromTokens (field (recordOf (*node, "p ").back(), "ev"), ",", "");
    ASSERT_LE (events.size(), 1536);
    EXPECT_TRUE (events[0].startsWith ("M@0/")) << "the held MIDI keeps its place at the first frame";
    EXPECT_TRUE (events.contains ("V@0/1/500"));
    EXPECT_EQ (events[events.size() - 1], "N0@5/0/0/62/787") << "the block's own MIDI still fits after them";
}

TEST_F (NodeProcessing, ABlockTakesAtMost1536EventsParameterValuesFirst)
{
    auto node = open ("node_recorder32");
    processOnce (*node, 64); // processing: values wait for blocks
    // Setting the same value ten times queues ten events: repeats are not merged.
    for (int i = 0; i < 10; ++i)
        parameter (*node, 2).setValue (0.25f);
    juce::MidiBuffer midi;
    for (int i = 0; i < 2000; ++i)
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, i % 128), i % 64);
    processOnce (*node, 64, midi);
    const auto events = juce::StringArray::fromTokens (field (recordOf (*node, "p ").back(), "ev"), ",", "");
    // The 10 values leave room for 1526 of the 2000 MIDI events. Events 9 and 10 below mark the
    // border between the two kinds.
    ASSERT_EQ (events.size(), 1536);
    EXPECT_EQ (events[0], "V@0/2/1000");
    EXPECT_EQ (events[9], "V@0/2/1000");
    EXPECT_TRUE (events[10].startsWith ("M@0/"));
}

// Hands out whatever position holds. An empty one stands for a host whose play head has nothing to
// report, which is a different case from having no play head.
class TestPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    juce::Optional<PositionInfo> position;
};

TEST_F (NodeProcessing, ThePlayHeadBecomesCLAPTransportAdvancedByChunkWhilePlaying)
{
    auto node = open ("node_recorder32");
    TestPlayHead head;
    node->setPlayHead (&head);

    juce::AudioPlayHead::PositionInfo info;
    info.setBpm (120.0);
    info.setPpqPosition (2.5);
    info.setPpqPositionOfLastBarStart (2.0);
    info.setBarCount (1);
    info.setTimeInSeconds (1.25);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
    info.setLoopPoints (juce::AudioPlayHead::LoopPoints { 1.0, 5.0 });
    info.setIsLooping (true);
    info.setIsPlaying (true);
    head.position = info;

    // CLAP keeps beats and seconds as fixed-point integers with 31 fractional bits, so 2.5 beats
    // become 2.5 x 2^31 = 5368709120.
    const auto fixed = [] (double v) { return (long long) std::llround (v * 2147483648.0); };
    // Builds the recorder's transport text. Only position and flags vary between calls; the tempo
    // in thousandths, bar start, bar number, 3/4 signature and loop points stay the same.
    const auto transport = [&] (long long beats, long long seconds, int flags) {
        return std::to_string (flags) + "/120000/" + std::to_string (beats) + "/" + std::to_string (seconds) + "/"
               + std::to_string (fixed (2.0)) + "/1/3:4/" + std::to_string (fixed (1.0)) + "/" + std::to_string (fixed (5.0));
    };
    processOnce (*node, 1024);
    auto blocks = recordOf (*node, "p ");
    ASSERT_EQ (blocks.size(), 2u);
    // The CLAP flags for tempo, beats, seconds and time signature (1, 2, 4, 8), then playing (16)
    // and an active loop (64). The stopped case below swaps playing for recording (32).
    const int playing = 1 | 2 | 4 | 8 | 16 | 64;
    EXPECT_EQ (field (blocks[0], "t"), transport (fixed (2.5), fixed (1.25), playing));
    // At 120 bpm a second holds 2 beats, so the 512 frames of chunk 1 move chunk 2 on by about
    // 0.0213 beats and 0.0107 seconds.
    EXPECT_EQ (field (blocks[1], "t"), transport (fixed (2.5) + fixed (2.0 / 48000.0 * 512), fixed (1.25) + fixed (512 / 48000.0), playing));

    info.setIsPlaying (false);
    info.setIsRecording (true);
    head.position = info;
    processOnce (*node, 1024);
    blocks = recordOf (*node, "p ");
    EXPECT_EQ (field (blocks[3], "t"), transport (fixed (2.5), fixed (1.25), 1 | 2 | 4 | 8 | 32 | 64)) << "stopped: no advance";

    head.position = {};
    processOnce (*node, 32);
    EXPECT_EQ (field (recordOf (*node, "p ").back(), "t"), "-") << "a play head without a position";
}

#if defined(__SSE__) || defined(__x86_64__)
TEST_F (NodeProcessing, DenormalsAreFlushedForTheBlockAndTheThreadsModeComesBack)
{
    auto node = open ("node_recorder32");
    juce::AudioBuffer<float> input (2, 32);
    input.clear();
    // The smallest normal float is about 1.18e-38, so this value can only be held as a denormal.
    input.setSample (0, 0, 1.0e-40f); // a denormal
    input.setSample (1, 0, 0.5f);
    juce::AudioBuffer<float> buffer;
    unsigned before = 0, after = 0;
    // The control register belongs to the thread, so both readings are taken on the audio thread,
    // directly around processBlock.
    onAudioThread ([&] {
        buffer.makeCopyOf (input);
        juce::MidiBuffer midi;
        before = _mm_getcsr();
        node->processBlock (buffer, midi);
        after = _mm_getcsr();
    });
    // 0x8000 flushes denormal results and 0x0040 reads denormal inputs as zero. Both must be off
    // beforehand, or the zero below would not show that the node had switched them on.
    EXPECT_EQ (before & 0x8040u, 0u);
    EXPECT_EQ (after, before);
    EXPECT_EQ (buffer.getSample (0, 0), 0.0f) << "the plug-in read the denormal as zero";
    // An ordinary sample comes through unchanged, so the zero on the other channel is not just a
    // silent block.
    EXPECT_EQ (buffer.getSample (1, 0), 0.5f);
}
#endif

TEST_F (NodeProcessing, APluginThatTrapsOrOverrunsItsDeadlineGoesSilentAndStaysSafe)
{
    for (const float command : { 0.04f, 0.05f }) // trap, spin
    {
        SCOPED_TRACE (command);
        auto node = open ("node_recorder32");
        // Sound before the command shows that the silence afterwards comes from the failure.
        EXPECT_GT (processOnce (*node, 64).getMagnitude (0, 64), 0.0f);
        parameter (*node, 100).setValue (command);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // The first block carries the command and fails while it runs; the second shows that the
        // node stays silent afterwards.
        EXPECT_EQ (processOnce (*node, 64).getMagnitude (0, 64), 0.0f);
        EXPECT_EQ (processOnce (*node, 64).getMagnitude (0, 64), 0.0f);
        // The block starts with three old bytes, so a size of 0 means that the failed save emptied
        // it and did not merely leave it alone.
        juce::MemoryBlock state ("old", 3);
        node->getStateInformation (state);
        EXPECT_EQ (state.getSize(), 0u) << "the save failed: no state, never a part of one";
        node->setStateInformation ("x", 1);
        parameter (*node, 1).setValue (0.5f);
        // The message loop gets time to handle the value just set while the plug-in has already
        // failed.
        runMessageLoopFor (50);
        node->releaseResources();
        // The node is destroyed while output is still captured, so anything printed during
        // teardown stays out of the test log too.
        node.reset();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
}
} // namespace
