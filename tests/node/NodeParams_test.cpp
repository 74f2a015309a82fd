// A hosted effect's parameters: framework parameters over CLAP ones, values both ways, gestures,
// and full queues that still end on the latest value.
#include "NodeFixture.h"

#include <cmath>
#include <mutex>

namespace
{
using namespace quorvane::test;

class NodeParams : public OpenedNode
{
};

/** What a parameter's listeners heard, on the message thread. */
struct Heard : juce::AudioProcessorParameter::Listener
{
    explicit Heard (juce::AudioProcessorParameter& p) : parameter (p) { parameter.addListener (this); }
    ~Heard() override { parameter.removeListener (this); }
    void parameterValueChanged (int, float v) override { lines.push_back ("value " + juce::String (v, 4).toStdString()); }
    void parameterGestureChanged (int, bool starting) override { lines.push_back (starting ? "begin" : "end"); }
    juce::AudioProcessorParameter& parameter;
    std::vector<std::string> lines;
};

TEST_P (NodeParams, RangesStepsAndDefaultsAreSafeForEveryDeclaredRange)
{
    struct Case
    {
        uint32_t id;
        int steps;
        bool boolean;
        float value, defaultValue;
    };
    constexpr int continuous = 2147483647;
    const Case cases[] = {
        { 1, continuous, false, 0.5f, 0.5f }, // 0..2, default 1
        { 2, 5, false, 0.0f, 0.0f },          // stepped 0..4
        { 3, 2, true, 0.0f, 0.0f },           // stepped 0..1
        { 4, continuous, false, 0.0f, 0.0f }, // min = max
        { 5, continuous, false, 0.5f, 0.5f }, // stepped ±1e308: the span overflows a double
        { 6, 11, false, 0.5f, 0.5f },         // stepped 10..0: inverted
        { 7, 2, true, 0.0f, 0.0f },           // stepped NaN..1, default NaN
        { 8, continuous, false, 0.5f, 0.5f }, // stepped ±infinity
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        auto& p = parameter (*node, c.id);
        EXPECT_EQ (p.getNumSteps(), c.steps);
        EXPECT_EQ (p.isBoolean(), c.boolean);
        EXPECT_FLOAT_EQ (p.getValue(), c.value);
        EXPECT_FLOAT_EQ (p.getDefaultValue(), c.defaultValue);
        for (const float x : { 0.0f, 0.3f, 1.0f })
        {
            p.setValue (x);
            const double v = p.value.load();
            EXPECT_TRUE (std::isfinite (v) && v >= p.min && v <= p.max) << v;
            EXPECT_TRUE (std::isfinite (p.getValue()));
            EXPECT_FALSE (p.getText (x, 0).containsIgnoreCase ("nan") || p.getText (x, 0).containsIgnoreCase ("inf"));
        }
    }
    EXPECT_TRUE (parameter (*node, 1).isAutomatable());
    EXPECT_FALSE (parameter (*node, 5).isAutomatable());
}

TEST_P (NodeParams, NamesAndTextsComeFromThePluginTerminatedWithinTheirBuffers)
{
    auto& gain = parameter (*node, 1);
    EXPECT_EQ (gain.getName (0), "Gain");
    EXPECT_EQ (gain.getName (3), "Gai");
    EXPECT_EQ (gain.getLabel(), "");
    EXPECT_EQ (gain.getParameterID(), "1");
    EXPECT_EQ (gain.getText (0.25f, 0), "0.50") << "the plug-in has no text for it";
    EXPECT_FLOAT_EQ (gain.getValueForText ("1.5"), 0.75f);

    auto& mode = parameter (*node, 2);
    EXPECT_EQ (mode.getText (0.5f, 0), "mode 2");
    EXPECT_EQ (mode.getText (0.5f, 3), "mod");
    EXPECT_FLOAT_EQ (mode.getValueForText ("mode 3"), 0.75f);

    // Name and value text that fill their whole buffers without a terminator.
    auto& full = parameter (*node, 9);
    EXPECT_EQ (full.getName (0), juce::String::repeatedString ("L", 255));
    EXPECT_EQ (full.getText (0.5f, 0), juce::String::repeatedString ("T", 255));
}

TEST_P (NodeParams, AHostValueReachesThePluginInTheNextBlock)
{
    node->prepareToPlay (48000.0, 64);
    processOnce (*node, 64); // processing: values wait for blocks
    parameter (*node, 2).setValue (0.3f); // 1.2, stepped: 1
    EXPECT_EQ (parameter (*node, 2).value.load(), 1.0);
    processOnce (*node, 64);
    EXPECT_EQ (field (recordOf (*node, "p ").back(), "ev"), "V@0/2/1000");
}

TEST_P (NodeParams, WhilePlayingValuesGoInBlocksAndOnceIdleThroughFlush)
{
    node->prepareToPlay (48000.0, 256);
    {
        PlayingThread playing (*node);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return playing.blocks.load() > 3; }));
        parameter (*node, 1).setValue (0.25f);
        ASSERT_TRUE (runMessageLoopUntil ([&] {
            const auto blocks = recordOf (*node, "p ");
            return std::any_of (blocks.begin(), blocks.end(), [] (const auto& b) { return field (b, "ev") == "V@0/1/500"; });
        }));
        runMessageLoopFor (100);
        EXPECT_TRUE (recordOf (*node, "f ").empty()) << "no flush while blocks run";
    }
    // The host stopped: 300 ms after the last block the timer hands the value over by flush.
    parameter (*node, 1).setValue (0.75f);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! recordOf (*node, "f ").empty(); }, 5000));
    EXPECT_EQ (recordOf (*node, "f ").back(), "f main=1 ev=V@0/1/1500");
}

TEST_P (NodeParams, ValuesReachAPluginThatNeverRanByFlushSoThatASaveHoldsThem)
{
    // A Standalone rack without an audio device, or a host that saves before it plays: the values
    // go to the inactive plug-in on the message thread, the save's own flush first.
    parameter (*node, 1).setValue (0.25f);
    EXPECT_EQ (recordOf (*node, "f "), (std::vector<std::string> { "f main=1 ev=V@0/1/500" }));
    parameter (*node, 1).setValue (0.5f);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return recordOf (*node, "f ").size() >= 2; })) << "and the timer's";
    EXPECT_EQ (recordOf (*node, "f ").back(), "f main=1 ev=V@0/1/1000");

    // Activated and idle: the values by flush, and a flush without values when the plug-in asks.
    node->prepareToPlay (48000.0, 64);
    parameter (*node, 100).setValue (0.02f); // the plug-in then asks for a flush
    ASSERT_TRUE (runMessageLoopUntil ([&] { return recordOf (*node, "f ").size() >= 4; }));
    const auto flushes = recordOf (*node, "f ");
    EXPECT_EQ (flushes[2], "f main=1 ev=V@0/100/2000");
    EXPECT_EQ (flushes[3], "f main=1 ev=");
}

TEST_P (NodeParams, ARescanKeepsValuesWithinTheRangeAndDropsOnesThatAreNoNumber)
{
    node->prepareToPlay (48000.0, 64);
    parameter (*node, 100).setValue (0.14f); // "Gain" becomes 5 (range 0 to 2), then a rescan
    processOnce (*node, 64);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return parameter (*node, 1).value.load() != 1.0; }));
    EXPECT_EQ (parameter (*node, 1).value.load(), 2.0);
    EXPECT_EQ (parameter (*node, 1).getValue(), 1.0f);
    // "NotANumber" reports its default, NaN, on every read: it keeps the value it was built with.
    EXPECT_EQ (parameter (*node, 7).value.load(), 0.0);
}

TEST_P (NodeParams, PluginChangesAndGesturesReachTheHostInOrder)
{
    node->prepareToPlay (48000.0, 64);
    Heard heard (parameter (*node, 1));
    parameter (*node, 100).setValue (0.03f);
    processOnce (*node, 64);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return heard.lines.size() >= 3; }));
    EXPECT_EQ (heard.lines, (std::vector<std::string> { "begin", "value 0.1250", "end" }));
    EXPECT_FLOAT_EQ (parameter (*node, 1).getValue(), 0.125f);
}

TEST_P (NodeParams, TheHostSeesOneGestureAtATimeAndNoneLeftOpenWhenThePageCloses)
{
    node->prepareToPlay (48000.0, 64);
    Heard mode (parameter (*node, 2)), gain (parameter (*node, 1));
    parameter (*node, 100).setValue (0.12f); // end, begin, begin, end of "Mode"
    ASSERT_TRUE (runMessageLoopUntil ([&] { return mode.lines.size() >= 2; }));
    runMessageLoopFor (50);
    EXPECT_EQ (mode.lines, (std::vector<std::string> { "begin", "end" }));

    parameter (*node, 100).setValue (0.13f); // a begin of "Gain" that the plug-in never ends
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! gain.lines.empty(); }));
    node->pageOpen = true; // as the editor's page would have it
    node->closePage();
    EXPECT_FALSE (node->pageOpen);
    EXPECT_EQ (gain.lines, (std::vector<std::string> { "begin", "end" }));
}

TEST_P (NodeParams, AFullQueueToThePluginStillEndsOnTheLatestValue)
{
    node->prepareToPlay (48000.0, 64);
    processOnce (*node, 64); // processing: values wait for blocks
    for (const bool playing : { true, false })
    {
        SCOPED_TRACE (playing ? "in a block" : "by flush");
        for (int i = 0; i < 1000; ++i) // the message loop does not run: nothing drains meanwhile
            parameter (*node, 1).setValue (i / 1000.0f + (playing ? 0.0f : 0.0005f));
        if (playing)
            processOnce (*node, 64);
        else
            ASSERT_TRUE (runMessageLoopUntil ([&] { return ! recordOf (*node, "f ").empty(); }));
        const auto line = playing ? recordOf (*node, "p ").back() : recordOf (*node, "f ").back();
        const auto events = juce::StringArray::fromTokens (field (line, "ev"), ",", "");
        EXPECT_EQ (events.size(), 512) << "511 queued and the newest value";
        EXPECT_EQ (events[510], playing ? "V@0/1/1020" : "V@0/1/1021");
        EXPECT_EQ (events[511], playing ? "V@0/1/1998" : "V@0/1/1999");
        if (playing)
        {
            // Stop the blocks so the second round goes through flush.
            node->releaseResources();
            node->prepareToPlay (48000.0, 64);
        }
    }
}

TEST_P (NodeParams, AFullQueueFromThePluginStillEndsOnItsLatestValueAndClosesItsGesture)
{
    node->prepareToPlay (48000.0, 64);
    Heard heard (parameter (*node, 1));
    parameter (*node, 100).setValue (0.08f); // begin, 600 values up to 1.5, end
    processOnce (*node, 64);
    runMessageLoopFor (200);
    ASSERT_FALSE (heard.lines.empty());
    EXPECT_EQ (heard.lines.front(), "begin");
    EXPECT_EQ (heard.lines.back(), "end");
    EXPECT_EQ (std::count (heard.lines.begin(), heard.lines.end(), "begin"), 1);
    EXPECT_EQ (std::count (heard.lines.begin(), heard.lines.end(), "end"), 1);
    EXPECT_EQ (heard.lines[heard.lines.size() - 2], "value 0.7500");
    EXPECT_FLOAT_EQ (parameter (*node, 1).getValue(), 0.75f);
}
INSTANTIATE_TEST_SUITE_P (Widths, NodeParams, ::testing::Values ("node_recorder32", "node_recorder64"),
                          [] (const auto& info) { return std::string (info.param).substr (5); });
} // namespace
