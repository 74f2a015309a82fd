// The audio path of a hosted effect allocates nothing once warm and never waits for the message
// thread. Every heap allocation on the audio thread is counted (operator new, malloc and friends).
#include "AllocationCounter.h"
#include "NodeFixture.h"

#include <future>

namespace
{
using namespace quorvane::test;

class PlayingHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (128.0);
        info.setPpqPosition (4.0);
        info.setTimeInSeconds (2.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setIsPlaying (true);
        return info;
    }
};

class NodeRealtime : public OpenedNode
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE (OpenedNode::SetUp());
        node->setPlayHead (&head);
        node->prepareToPlay (48000.0, 512);
        for (int i = 0; i < 64; ++i)
            midi.addEvent (juce::MidiMessage::noteOn (1 + i % 16, i, (juce::uint8) (i + 1)), i * 31);
        buffer.setSize (4, 2048);
    }

    /** One 2048-frame block (four chunks) with 64 MIDI events, after values from this thread for
        several parameters; answers the allocations the audio thread made inside the block. */
    int block (int values)
    {
        for (int i = 0; i < values; ++i)
            parameter (*node, (uint32_t) (1 + i % 3)).setValue ((float) (i % 100) / 100.0f);
        int allocations = -1;
        audio.run ([&] {
            buffer.clear();
            const CountAllocations counter;
            node->processBlock (buffer, midi);
            allocations = counter.count();
        });
        return allocations;
    }

    // The node goes before the audio thread it ran on and the play head it was given.
    void TearDown() override { node.reset(); }

    size_t recordOfCallbacks() { return recordOf (*node, "m ").size(); }

    AudioThread audio;
    PlayingHead head;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer;
};

TEST_P (NodeRealtime, WarmBlocksAllocateNothing)
{
    testing::internal::CaptureStderr(); // the bridge's arena grows in the first blocks and says so
    for (int i = 0; i < 3; ++i)
        block (8);
    testing::internal::GetCapturedStderr();

    int total = 0;
    for (int i = 0; i < 20; ++i)
        total += block (i == 10 ? 1000 : 8); // one round overfills the queue
    EXPECT_EQ (total, 0);
}

TEST_P (NodeRealtime, PageMessagesSentFromProcessAllocateNothingAndReachThePageInOrder)
{
    std::vector<std::string> received;
    node->pageSink = [&] (const void* data, size_t size) { received.emplace_back (static_cast<const char*> (data), size); };
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) // the bridge keeps a buffer as large as the largest message
    {
        parameter (*node, 100).setValue (i % 2 == 0 ? 0.16f : 0.07f);
        block (8);
    }
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return received.size() >= 3; }));
    received.clear();

    // Each block the plug-in sends its page a message (a text, or an empty one) from its process.
    std::vector<std::string> sent;
    int total = 0;
    for (int i = 0; i < 20; ++i)
    {
        const bool text = i % 2 == 0;
        parameter (*node, 100).setValue (text ? 0.16f : 0.07f);
        total += block (0);
        sent.push_back (text ? "from process" : "");
    }
    EXPECT_EQ (total, 0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return received.size() >= sent.size(); }));
    EXPECT_EQ (received, sent);
}

TEST_P (NodeRealtime, BlocksRunWhileTheMessageThreadIsBusy)
{
    block (8);
    // The message thread neither runs its loop nor answers: the audio thread goes on regardless,
    // while the plug-in asks for callbacks and reports values and gestures from its blocks.
    int allocations = -1;
    auto done = std::async (std::launch::async, [&] {
        juce::AudioBuffer<float> b (2, 512);
        juce::MidiBuffer m;
        node->processBlock (b, m); // this thread's first call into the guest
        const CountAllocations counter;
        for (int i = 0; i < 50; ++i)
        {
            node->queueParamValue (100, parameter (*node, 100).cookie, i % 2 == 0 ? 1.0 : 3.0);
            node->processBlock (b, m);
        }
        allocations = counter.count();
    });
    ASSERT_EQ (done.wait_for (std::chrono::seconds (30)), std::future_status::ready);
    EXPECT_EQ (allocations, 0) << "callback requests made on the audio thread are noted, not posted";
    EXPECT_TRUE (runMessageLoopUntil ([&] { return recordOfCallbacks() > 0 || GetParam() != "node_recorder32"; }))
        << "the callbacks asked for meanwhile arrive once the message thread runs";
}

INSTANTIATE_TEST_SUITE_P (Guests, NodeRealtime, ::testing::Values ("node_pass32", "node_pass64", "node_recorder32"),
                          [] (const auto& info) { return std::string (info.param).substr (5); });
} // namespace
