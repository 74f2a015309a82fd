// The log of slow plug-in calls. The log file and its threshold are read once per process, so this
// program sets them before anything is timed.
#include "hosting/CallTimer.h"
#include "NodeFixture.h"

#include <regex>

namespace
{
using namespace quorvane::test;

TEST (NodeCallLog, ATextThatIsNoNumberLogsEveryTimedCallOneLineEach)
{
    ScopedTemporaryHome home;
    const auto log = home.getFolder().getChildFile ("calls.log");
    ASSERT_TRUE (log.replaceWithText ("earlier line\n")); // appended to, never replaced
    setenv ("ORLIX_CALL_LOG", log.getFullPathName().toRawUTF8(), 1);
    setenv ("ORLIX_CALL_LOG_MS", "fast", 1);

    auto node = openNode ("node_recorder32");
    ASSERT_NE (node, nullptr);
    node->prepareToPlay (48000.0, 64);
    parameter (*node, 100).setValue (0.01f); // delivered by flush; the plug-in asks for callbacks
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.loadFileAsString().contains ("on_main_thread"); }));
    juce::MemoryBlock state;
    node->getStateInformation (state);
    node->setStateInformation (state.getData(), (int) state.getSize());
    // A save that fails gives the state just loaded, and says so.
    parameter (*node, 100).setValue (0.09f);
    processOnce (*node, 64);
    juce::MemoryBlock failed;
    node->getStateInformation (failed);
    EXPECT_EQ (failed, state);
    {
        const unsigned char bytes[] = { 'h', 'i', 0x01, '~', 0x7f, ' ' };
        CallTimer timer ("page.receive", bytes, sizeof (bytes));
    }
    const juce::String path ("/ui/index.html");
    {
        CallTimer timer ("page.resource", &path);
    }

    juce::StringArray lines;
    lines.addLines (log.loadFileAsString().trimEnd());
    ASSERT_GT (lines.size(), 1);
    EXPECT_EQ (lines[0], "earlier line");
    const std::regex line (R"(^[0-9]+\.[0-9]{3} ([a-z_.+A-Z]+) [0-9]+\.[0-9]{3} ms (.*)$)");
    std::vector<std::string> labels;
    std::string receiveDetail, resourceDetail;
    for (int i = 1; i < lines.size(); ++i)
    {
        std::smatch m;
        const auto text = lines[i].toStdString();
        ASSERT_TRUE (std::regex_match (text, m, line)) << text;
        labels.push_back (m[1]);
        if (m[1] == "page.receive")
            receiveDetail = m[2];
        if (m[1] == "page.resource")
            resourceDetail = m[2];
    }
    for (const char* label : { "params.flush", "on_main_thread", "state.save", "state.load", "refreshValues" })
        EXPECT_NE (std::find (labels.begin(), labels.end(), label), labels.end()) << label;
    EXPECT_EQ (std::count (labels.begin(), labels.end(), "on_main_thread"), 3);
    EXPECT_EQ (receiveDetail, "6 bytes hi.~. ");
    EXPECT_EQ (resourceDetail, "/ui/index.html");
    EXPECT_TRUE (log.loadFileAsString().contains (" state.save 0.000 ms failed, gave the last good state of "
                                                  + juce::String ((int) state.getSize()) + " bytes\n"))
        << log.loadFileAsString();

    // 300 messages of 1 KiB from one process call: what doesn't fit in the page queue is dropped,
    // and the timer counts it in the log.
    int received = 0;
    node->pageSink = [&] (const void*, size_t size) { received += size == 1024 ? 1 : 0; };
    parameter (*node, 100).setValue (0.17f);
    processOnce (*node, 64);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.loadFileAsString().contains (" page.send "); }));
    const int kept = WclapNode::pageOutboxBytes / (1024 + 4); // the ring holds its whole size
    EXPECT_EQ (received, kept);
    const auto dropped = juce::String (300 - kept) + " sent from process dropped, " + juce::String ((300 - kept) * 1024)
                         + " bytes: the page queue was full";
    EXPECT_TRUE (log.loadFileAsString().contains (" page.send 0.000 ms " + dropped)) << log.loadFileAsString();
}
} // namespace
