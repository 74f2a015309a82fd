// A hosted effect's page: its files (and which of them the page file cache keeps), its size and
// URI, bytes both ways, and the native editor with the plug-in's own embedded view.
#include "hosting/WclapNode.h"
#include "JuceTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using namespace quorvane::test;

// Every call into a plug-in is logged (threshold 0), so the log counts the calls the cache saved.
// The log's settings are read once per process: set before main() runs.
const juce::File callLog = juce::File::getSpecialLocation (juce::File::tempDirectory)
                               .getChildFile ("effect-page-calls-" + juce::String (getpid()) + ".log");
const bool logSet = [] {
    callLog.deleteFile();
    setenv ("ORLIX_CALL_LOG", callLog.getFullPathName().toRawUTF8(), 1);
    setenv ("ORLIX_CALL_LOG_MS", "0", 1);
    return true;
}();

std::unique_ptr<WclapNode> openGuest (const juce::String& name)
{
    juce::String error;
    auto node = WclapNode::open (juce::File (WASM_GUEST_DIR).getChildFile (name + ".wclap"),
                                 "https://example.invalid/" + name + ".wasm", error, {});
    EXPECT_NE (node, nullptr) << error;
    return node;
}

/** How many times the plug-ins were asked for the resource at `path` so far. */
int fetchesOf (const juce::String& path)
{
    juce::StringArray lines;
    lines.addLines (callLog.loadFileAsString());
    int count = 0;
    for (const auto& line : lines)
        if (line.contains (" page.resource ") && line.endsWith (" " + path))
            ++count;
    return count;
}

TEST (NodePage, LargeStaticFilesAreFetchedOncePerBundleAndEverythingElseEveryTime)
{
    auto a = openGuest ("webview32");
    auto b = openGuest ("webview32"); // the same bundle: shares the cached files
    auto other = openGuest ("webview64");
    ASSERT_TRUE (a && b && other);

    struct Case
    {
        const char* path;
        size_t size;
        int fetchesForFour;
    };
    const Case cases[] = {
        { "/blob/20000", 20000, 1 },
        { "/blob/16384", 16384, 1 },
        { "/blob/16383", 16383, 4 },     // under 16 KiB: never cached
        { "/blob/30000?v=2", 30000, 4 }, // a query: never cached
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const int before = fetchesOf (c.path);
        for (int i = 0; i < 4; ++i)
        {
            juce::MemoryBlock bytes;
            juce::String mediaType;
            ASSERT_TRUE ((i % 2 == 0 ? *a : *b).getPageResource (c.path, bytes, mediaType));
            ASSERT_EQ (bytes.getSize(), c.size);
            EXPECT_EQ (mediaType, "application/octet-stream");
            EXPECT_EQ (bytes[0], bytes[c.size - 1 - ((c.size - 1) % 256)]) << "the guest's repeating pattern";
        }
        EXPECT_EQ (fetchesOf (c.path) - before, c.fetchesForFour);
    }

    // Another bundle never sees the first one's files.
    juce::MemoryBlock bytes;
    juce::String mediaType;
    const int before = fetchesOf ("/blob/20000");
    ASSERT_TRUE (other->getPageResource ("/blob/20000", bytes, mediaType));
    ASSERT_TRUE (other->getPageResource ("/blob/20000", bytes, mediaType));
    EXPECT_EQ (fetchesOf ("/blob/20000") - before, 1);

    EXPECT_FALSE (a->getPageResource ("/missing.css", bytes, mediaType));
    EXPECT_FALSE (a->getPageResource ("/missing.css", bytes, mediaType));
    EXPECT_EQ (fetchesOf ("/missing.css"), 2) << "a missing file is asked for again";
}

TEST (NodePage, SizeAndUriComeFromThePluginAndDefaultWithoutAGui)
{
    auto recorder = openGuest ("node_recorder32"); // a page but no clap.gui
    auto page = openGuest ("webview32");
    ASSERT_TRUE (recorder && page);
    EXPECT_EQ (recorder->getPageSize(), (WclapNode::PageSize { 600, 400 }));
    EXPECT_EQ (recorder->getPageUri(), "");
    EXPECT_FALSE (recorder->hasEditor());
    EXPECT_EQ (recorder->createEditor(), nullptr);

    EXPECT_EQ (page->getPageUri(), "/plugin.wclap/ui/index.html");
    EXPECT_EQ (page->getPageSize(), (WclapNode::PageSize { 400, 250 })) << "the size the plug-in's gui reports";
    EXPECT_TRUE (page->hasEditor());
}

TEST (NodePage, AnOpenPageCarriesBytesBothWaysAndClosesOnce)
{
    auto node = openGuest ("webview32");
    ASSERT_NE (node, nullptr);
    std::vector<std::string> received;
    auto sink = [&] (const void* data, size_t size) { received.emplace_back (static_cast<const char*> (data), size); };

    node->openPage (sink);
    ASSERT_TRUE (node->pageOpen);
    node->openPage ([] (const void*, size_t) { FAIL() << "an open page keeps its sink"; });
    node->receiveFromPage ("hello", 5);
    node->receiveFromPage (nullptr, 0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return received.size() >= 3; }));
    EXPECT_EQ (received, (std::vector<std::string> { "ready", "echo:hello", "echo:" })) << "the page's hello first";

    node->closePage();
    EXPECT_FALSE (node->pageOpen);
    const int closes = [] {
        juce::StringArray lines;
        lines.addLines (callLog.loadFileAsString());
        int n = 0;
        for (const auto& line : lines)
            n += line.contains (" page.hide+destroy ") ? 1 : 0;
        return n;
    }();
    node->closePage(); // already closed: the plug-in is not asked again
    juce::StringArray lines;
    lines.addLines (callLog.loadFileAsString());
    int after = 0;
    for (const auto& line : lines)
        after += line.contains (" page.hide+destroy ") ? 1 : 0;
    EXPECT_EQ (after, closes);

    // Without a gui the sink is kept, the page stays closed, and bytes still reach the plug-in.
    auto recorder = openGuest ("node_recorder32");
    recorder->openPage (sink);
    EXPECT_FALSE (recorder->pageOpen);
    EXPECT_TRUE (recorder->pageSink != nullptr);
    recorder->receiveFromPage ("abc", 3);
    juce::MemoryBlock state;
    recorder->getStateInformation (state);
    EXPECT_TRUE (state.toString().contains ("r 3\n"));
}

TEST (NodePage, TheNativeEditorEmbedsThePluginsViewBehindACoverThatGoes)
{
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        GTEST_SKIP() << "no display";
    auto node = openGuest ("webview32");
    ASSERT_NE (node, nullptr);
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (node->createEditor());
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (node->nativeEditor, editor.get());
        EXPECT_EQ (editor->getWidth(), 400);
        EXPECT_EQ (editor->getHeight(), 250);
        editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        editor->setTopLeftPosition (40, 40);
        editor->setVisible (true);
        editor->setSize (500, 300); // passed on to the plug-in's view
        EXPECT_EQ (node->getPageSize(), (WclapNode::PageSize { 500, 300 }));

        // The cover (a child painted over the view's place) goes once the view had its moments.
        auto* cover = editor->getChildComponent (1);
        ASSERT_NE (cover, nullptr);
        EXPECT_TRUE (cover->isVisible());
        EXPECT_TRUE (runMessageLoopUntil ([&] { return ! cover->isVisible(); }, 5000));

        // A size the plug-in asks for is held within the limits of the editor's own first size.
        const struct
        {
            const char* asked;
            int width, height;
        } resizes[] = { { "cmd:resize 4294967295 0", 16384, 1 }, { "cmd:resize 640 480", 640, 480 } };
        for (const auto& r : resizes)
        {
            SCOPED_TRACE (r.asked);
            node->receiveFromPage (r.asked, strlen (r.asked));
            EXPECT_TRUE (runMessageLoopUntil ([&] { return editor->getWidth() == r.width; }, 5000));
            EXPECT_EQ (editor->getHeight(), r.height);
        }
    }
    EXPECT_EQ (node->nativeEditor, nullptr);
}
} // namespace
