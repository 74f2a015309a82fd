// The host services a hosted effect gives its plug-in: callbacks, latency and tail, thread checks
// and page messages sent from any thread.
#include "NodeFixture.h"

#include <clap/ext/thread-check.h>

#include <cmath>
#include <mutex>

namespace
{
using namespace quorvane::test;

// The recorder guest writes a line starting with "m " for a main-thread call, and recordOf reads
// those lines back by saving the state. The record keeps growing across releaseResources and
// prepareToPlay, so the expected count goes from 3 to 6.
TEST (NodeHost, EachCallbackRequestGivesOneMainThreadCallAndNoneAfterTheNodeIsGone)
{
    ScopedTemporaryHome home;
    auto node = openNode ("node_recorder32");
    ASSERT_NE (node, nullptr);
    node->prepareToPlay (48000.0, 64);
    parameter (*node, 100).setValue (0.01f); // request_callback three times, from the audio thread
    processOnce (*node, 64);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return recordOf (*node, "m ").size() >= 3; }));
    // The wait above ends as soon as three lines exist. This extra run lets a surplus fourth call
    // arrive and fail the exact comparison below.
    runMessageLoopFor (50);
    EXPECT_EQ (recordOf (*node, "m "), (std::vector<std::string> (3, "m main=1")));

    // Asked off the audio thread (here in the plug-in's flush, on the message thread) the requests
    // are posted: they arrive, and those still queued when the node goes do nothing.
    node->releaseResources();
    node->prepareToPlay (48000.0, 64); // activated, not processing: values go through flush
    parameter (*node, 100).setValue (0.01f);
    node->flushIfIdle();
    EXPECT_EQ (recordOf (*node, "m ").size(), 3u) << "posted, not called at once";
    ASSERT_TRUE (runMessageLoopUntil ([&] { return recordOf (*node, "m ").size() >= 6; }));

    parameter (*node, 100).setValue (0.02f); // a different value, so that it is sent again
    parameter (*node, 100).setValue (0.01f);
    node->flushIfIdle();
    // The loop has not run since the flush, so the posted requests outlive the node. Its record
    // goes with it, which leaves nothing to compare: the test passes if running the loop
    // afterwards ends normally.
    node.reset();
    runMessageLoopFor (100);
}

TEST (NodeHost, LatencyAndTailFollowThePlugin)
{
    ScopedTemporaryHome home;
    auto node = openNode ("node_recorder32");
    ASSERT_NE (node, nullptr);
    EXPECT_EQ (node->getTailLengthSeconds(), 0.0) << "not activated";
    node->prepareToPlay (48000.0, 64);
    EXPECT_EQ (node->getLatencySamples(), 64);
    // At 48000 Hz, half a second is a tail of 24000 samples.
    EXPECT_DOUBLE_EQ (node->getTailLengthSeconds(), 0.5);

    struct Changes : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        // Counts notifications that carry the latency flag; it does not hold a number of samples.
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override { latency += d.latencyChanged ? 1 : 0; }
        int latency = 0;
    } changes;
    // Added after prepareToPlay, so the initial latency of 64 is not among the counted changes.
    node->addListener (&changes);

    parameter (*node, 20).setValue (0.5f); // 50000 samples
    processOnce (*node, 64);
    EXPECT_TRUE (runMessageLoopUntil ([&] { return node->getLatencySamples() == 50000; }));

    parameter (*node, 21).setValue (1.0f); // 4294967295 samples: endless
    processOnce (*node, 64);
    EXPECT_TRUE (runMessageLoopUntil ([&] { return std::isinf (node->getTailLengthSeconds()); }));
    // Gives a late or repeated notification time to arrive before the exact count is checked.
    runMessageLoopFor (50);
    EXPECT_EQ (changes.latency, 2) << "the latency change and the tail change";
    // The listener is declared after the node and so is destroyed first; it must be removed before
    // then. Removing it here also keeps the next latency change out of the count.
    node->removeListener (&changes);

    // A latency past any sane bound (above 2^31 it would read as negative) is held at the bound.
    parameter (*node, 100).setValue (0.15f); // 3000000000 samples
    processOnce (*node, 64);
    // Waits for any departure from 50000 rather than for the bound itself, so a wrong value is
    // reported by the comparison below instead of as a timeout. Read as a signed 32-bit number,
    // 3000000000 would be -1294967296.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return node->getLatencySamples() != 50000; }));
    EXPECT_EQ (node->getLatencySamples(), WclapNode::maxLatencySamples);
    EXPECT_EQ (WclapNode::maxLatencySamples, 1 << 24);
}

TEST (NodeHost, ExtensionsAndThreadChecks)
{
    for (const char* id : { "clap.webview/3", "clap.params", "clap.latency", "clap.tail", "clap.gui", "clap.state", "clap.log",
                            "clap.thread-check" })
        EXPECT_NE (WclapNode::hostGetExtension (nullptr, id), nullptr) << id;
    // The first id is a supported one with a dot added, so a lookup that matched only the
    // beginning would wrongly accept it.
    for (const char* id : { "clap.params.", "clap.audio-ports", "", "clap.timer-support" })
        EXPECT_EQ (WclapNode::hostGetExtension (nullptr, id), nullptr) << id;

    auto* check = static_cast<const clap_host_thread_check_t*> (WclapNode::hostGetExtension (nullptr, "clap.thread-check"));
    EXPECT_TRUE (check->is_main_thread (nullptr));
    EXPECT_FALSE (check->is_audio_thread (nullptr));
    // Starts as true so that the expectation fails unless the other thread really stores false.
    // The join makes the result ready to read.
    bool mainElsewhere = true;
    std::thread ([&] { mainElsewhere = check->is_main_thread (nullptr); }).join();
    EXPECT_FALSE (mainElsewhere);
}

// Collects what the guest sends to its page. The sink appends to a list under the mutex, and the
// tests poll a copy of that list while they run the message loop.
class NodePageSend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::String error;
        node = openNode ("node_threads32", &error);
        ASSERT_NE (node, nullptr) << error;
        node->prepareToPlay (48000.0, 64);
        node->pageSink = [this] (const void* data, size_t size) {
            EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
            const std::lock_guard lock (mutex);
            received.emplace_back (static_cast<const char*> (data), size);
        };
    }
    std::vector<std::string> messages()
    {
        const std::lock_guard lock (mutex);
        return received;
    }
    // Declared before the node, so the temporary home exists before SetUp opens the node and is
    // removed only after the node is destroyed.
    ScopedTemporaryHome home;
    std::unique_ptr<WclapNode> node;
    std::mutex mutex;
    std::vector<std::string> received;
};

TEST_F (NodePageSend, MessagesFromAGuestThreadReachTheSinkInOrderOnTheMessageThread)
{
    parameter (*node, 100).setValue (0.06f);
    processOnce (*node, 64);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return messages().size() >= 3; }, 10000));
    EXPECT_EQ (messages(), (std::vector<std::string> { "thread 1", "thread 2", "thread 3" }));

    parameter (*node, 100).setValue (0.07f); // an empty message
    processOnce (*node, 64);
    // An empty message still adds an entry, so arrival shows in the count. The assertion also
    // guards the index 3 used next.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return messages().size() >= 4; }));
    EXPECT_EQ (messages()[3], "");
}

TEST_F (NodePageSend, TheLargestMessageFromProcessArrivesWholeAndOneByteMoreNever)
{
    parameter (*node, 100).setValue (0.40f); // 262144 bytes, then 262145
    processOnce (*node, 64);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! messages().empty(); }, 10000));
    // The first message has arrived; this leaves time for the 262145-byte one to show up if it was
    // wrongly let through.
    runMessageLoopFor (100);
    const auto got = messages();
    ASSERT_EQ (got.size(), 1u);
    ASSERT_EQ (got[0].size(), 262144u);
    size_t wrong = 0;
    // Byte i should hold the low eight bits of i: 255 at index 255, then 0 again at 256. The cast
    // matters where char is signed, since 200 would otherwise compare as -56. Counting mismatches
    // gives one failure instead of thousands.
    for (size_t i = 0; i < got[0].size(); ++i)
        wrong += (unsigned char) got[0][i] != (i & 0xff) ? 1 : 0;
    EXPECT_EQ (wrong, 0u);
}

TEST_F (NodePageSend, MessagesStillQueuedWhenTheNodeGoesAreDropped)
{
    parameter (*node, 100).setValue (0.06f);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    node->processBlock (buffer, midi); // on this thread: the loop does not run meanwhile
    // Leaves the guest's thread time to send while nothing is delivered, so that messages are
    // waiting when the node is destroyed.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    node.reset();
    runMessageLoopFor (200);
    EXPECT_TRUE (messages().empty());
}
} // namespace

namespace
{
TEST (NodeHost, TheGuestWritesIntoItsDataFolderAsVar)
{
    ScopedTemporaryHome home;
    const auto presets = home.getFolder().getChildFile ("presets"), data = home.getFolder().getChildFile ("data");
    ASSERT_TRUE (presets.createDirectory() && data.createDirectory());
    juce::String error;
    auto node = openNode ("node_recorder32", &error, { presets, data });
    ASSERT_NE (node, nullptr) << error;
    node->prepareToPlay (48000.0, 64);
    parameter (*node, 100).setValue (0.1f);
    processOnce (*node, 64);
    // Read with no message loop run in between, so the file has to be complete when the block
    // returns.
    EXPECT_EQ (data.getChildFile ("node.txt").loadFileAsString(), "written");
}

TEST (NodeHost, ARescanOfValuesReReadsThemAndTellsTheListeners)
{
    ScopedTemporaryHome home;
    auto node = openNode ("node_recorder32");
    ASSERT_NE (node, nullptr);
    node->prepareToPlay (48000.0, 64);
    struct Heard : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float v) override { values.push_back (v); }
        void parameterGestureChanged (int, bool) override {}
        std::vector<float> values;
    } heard;
    auto& gain = parameter (*node, 1);
    gain.addListener (&heard);
    for (const bool inBlock : { true, false }) // asked on the audio thread, then on the message thread
    {
        heard.values.clear();
        // Written straight into the stored value, bypassing setValue, so the node disagrees with
        // the plug-in's 1.5 until the rescan. Repeating it each pass stops the second from
        // succeeding on the first one's result.
        gain.value.store (1.0);
        parameter (*node, 100).setValue (0.11f);
        if (inBlock)
            processOnce (*node, 64);
        else
            node->releaseResources(), node->prepareToPlay (48000.0, 64); // idle: delivered by flush
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! heard.values.empty(); }));
        // Listeners get the normalised value while the field keeps the plain one: 1.5 and 0.75 fit
        // a range of 0 to 2.
        EXPECT_FLOAT_EQ (heard.values.back(), 0.75f);
        EXPECT_EQ (gain.value.load(), 1.5);
    }
    gain.removeListener (&heard);
}
} // namespace
