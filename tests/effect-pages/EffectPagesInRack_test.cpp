// Effect pages through the rack's editor: files served under "/fx/<page id>/", bytes both ways as
// "fx" messages through the web view, and the requests "render", "content", "drag", "mic" and
// "voice" answered in the host envelope, with effects of the project's guests in the chain.
#include "editor/PluginEditor.h"

#include "content/Sha256.h"
#include "EditorTestSupport.h"
#include "hosting/WclapFormat.h"
#include "RackFixture.h"
#include "voice/Service.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

using namespace quorvane::test;

namespace
{
// Every call into a plug-in goes to the call log (set before the first call of the process).
const struct CallLog
{
    CallLog()
    {
        setenv ("ORLIX_CALL_LOG", file.getFullPathName().toRawUTF8(), 1);
        setenv ("ORLIX_CALL_LOG_MS", "0", 1);
    }
    ~CallLog() { file.deleteFile(); }
    juce::String text() const { return file.loadFileAsString(); }

    const juce::File file = juce::File::createTempFile ("call-log.txt");
} callLog;

// A page that hands every message it gets back as {type: "got", text}, and says "ready".
const char* echoPage = "<!doctype html><html><body><script>\n"
                       "const backend = window.__JUCE__.backend;\n"
                       "backend.addEventListener('shell', (m) => backend.emitEvent('shell', { type: 'got', text: JSON.stringify(m) }));\n"
                       "backend.emitEvent('shell', { type: 'ready' });\n"
                       "</script></body></html>\n";

struct RackWithPages
{
    /** With `builtInPage`, the window shows the rack's own page (which draws the effects' frames),
        else a page that echoes what it gets. */
    explicit RackWithPages (std::string catalog = R"({"plugins":[]})", bool builtInPage = false)
        : env (std::move (catalog)), builtIn (builtInPage)
    {
        setUp();
    }

    rack::test::RackEnvironment env;
    ScopedEnvironment origin { "QUORVANE_CONTENT_ORIGIN", env.server.origin() };
    ScopedEnvironment ui { "QUORVANE_BROWSER_UI", {} };
    std::unique_ptr<RackProcessor> rack;
    std::unique_ptr<RackEditor> editor;
    std::unique_ptr<DesktopWindow> window;
    juce::Array<juce::var> received; // what the echo page got
    juce::Array<juce::var> heard;    // what the page sent
    const bool builtIn;

    void setUp()
    {
        env.server.route ("/ui.html", TestResponse::ok (echoPage, "text/html"));
        if (! builtIn)
            setenv ("QUORVANE_BROWSER_UI", env.server.url ("/ui.html").c_str(), 1);
        rack = createRackProcessor ("aufx");
    }

    ~RackWithPages()
    {
        window.reset();
        editor.reset();
        rack.reset();
    }

    /** A chain entry for the guest bundle `guest`, named `name` (which names its folders), with the
        catalog id `id`. */
    WclapNode& add (const juce::String& guest, const juce::String& name, const juce::String& id = {})
    {
        return add (juce::File (WASM_GUEST_DIR).getChildFile (guest + ".wclap"), name, id);
    }

    /** The same for a bundle folder. */
    WclapNode& add (const juce::File& bundle, const juce::String& name, const juce::String& id = {})
    {
        const auto guest = bundle.getFileNameWithoutExtension();
        juce::PluginDescription d;
        d.name = name;
        d.descriptiveName = id.isNotEmpty() ? id : name.toLowerCase();
        d.pluginFormatName = "WCLAP";
        d.fileOrIdentifier = "https://example.invalid/" + guest + ".wasm";
        juce::String error;
        auto node = WclapNode::open (bundle, d.fileOrIdentifier, error,
                                     WclapFormat::foldersFor (d));
        EXPECT_NE (node, nullptr) << error;
        auto& result = *node;
        auto effect = std::make_unique<RackProcessor::Effect> (*rack, d);
        effect->instance = std::move (node);
        rack->effects.push_back (std::move (effect));
        return result;
    }

    void open()
    {
        editor.reset (dynamic_cast<RackEditor*> (rack->createEditor()));
        ASSERT_NE (editor, nullptr);
        auto handle = editor->browser.onMessage;
        editor->browser.onMessage = [this, handle] (const juce::var& m) {
            if (m["type"].toString() == "got")
                received.add (juce::JSON::parse (m["text"].toString()));
            else
            {
                heard.add (m);
                handle (m);
            }
        };
        window = std::make_unique<DesktopWindow> (*editor, editor->getWidth(), editor->getHeight());
        if (builtIn)
            ASSERT_TRUE (runMessageLoopUntil ([&] { return ! heard.isEmpty(); }, 60000)) << "the page said nothing";
        else
            ASSERT_TRUE (runMessageLoopUntil ([&] { return find ("state").isObject(); }, 60000));
    }

    /** The first message of `type` the page sent that `match` takes, waiting for it. */
    juce::var waitForHeard (const juce::String& type, const std::function<bool (const juce::var&)>& match)
    {
        const auto found = [&]() -> juce::var {
            for (const auto& m : heard)
                if (m["type"].toString() == type && match (m))
                    return m;
            return {};
        };
        runMessageLoopUntil ([&] { return found().isObject(); }, 60000);
        return found();
    }

    juce::var find (const juce::String& type, const std::function<bool (const juce::var&)>& match = {}) const
    {
        for (const auto& m : received)
            if (m["type"].toString() == type && (! match || match (m)))
                return m;
        return {};
    }

    juce::var waitFor (const juce::String& type, const std::function<bool (const juce::var&)>& match = {})
    {
        runMessageLoopUntil ([&] { return find (type, match).isObject(); }, 60000);
        return find (type, match);
    }

    juce::var replyTo (const juce::String& req)
    {
        return waitFor ("host", [&] (const juce::var& m) { return m["message"]["req"].toString() == req; });
    }

    void say (const juce::String& json) { editor->handle (juce::JSON::parse (json)); }

    /** The page's bytes for the node's plug-in, as the page sends them. */
    void sayFx (const WclapNode& node, const juce::String& text)
    {
        say (R"({"type":"fx","id":)" + juce::String (node.pageId) + R"(,"data":")"
             + juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()) + "\"}");
    }

    /** Two guests with pages of their own, one of each memory width, in the chain; the window open. */
    std::array<WclapNode*, 2> openWithTwoPages()
    {
        std::array<WclapNode*, 2> nodes { &add ("webview32", "Quorvane Page One"), &add ("webview64", "Quorvane Page Two") };
        open();
        return nodes;
    }
};

juce::String base64 (const juce::String& text) { return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

TEST (EffectPagesInRack, PagesAreServedUnderTheirIdAndCarryBytesBothWays)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    RackWithPages r;
    const auto [firstNode, secondNode] = r.openWithTwoPages();
    auto& first = *firstNode;
    auto& second = *secondNode;
    EXPECT_TRUE (callLog.text().contains (" page.uri ")) << "the page's address is asked under the call timer";

    // The guests name a page in their bundle, which the bridge serves from there.
    const auto file = r.editor->serveEffectPage ("/fx/" + juce::String (first.pageId) + "/plugin.wclap/ui/index.html");
    ASSERT_TRUE (file.has_value());
    EXPECT_TRUE (file->mimeType.startsWith ("text/html")) << file->mimeType;
    const juce::String text (reinterpret_cast<const char*> (file->data.data()), file->data.size());
    EXPECT_TRUE (text.contains ("<")) << text;
    EXPECT_TRUE (first.pageOpen) << "the first file opens the page";
    EXPECT_FALSE (second.pageOpen);
    EXPECT_FALSE (r.editor->serveEffectPage ("/fx/999999/blob/3").has_value());
    EXPECT_FALSE (r.editor->serveEffectPage ("/fx/" + juce::String (first.pageId) + "/missing.js").has_value());
    r.rack->selected = 1; // any other path comes from the selected effect
    EXPECT_TRUE (r.editor->serveEffectPage ("/plugin.wclap/ui/app.js").has_value());
    EXPECT_TRUE (second.pageOpen);

    // The page's bytes reach the plug-in, whose echo comes back to the page as "fx".
    for (auto* node : { &first, &second })
        r.sayFx (*node, "hello " + juce::String (node->pageId));
    for (auto* node : { &first, &second })
    {
        const auto echo = r.waitFor ("fx", [&] (const juce::var& m) {
            return (int) m["id"] == node->pageId && m["data"].toString() == base64 ("echo:hello " + juce::String (node->pageId));
        });
        EXPECT_TRUE (echo.isObject()) << "page " << node->pageId;
    }
}

TEST (EffectPagesInRack, ClosingWhilePagesTalkLeavesNoEffectPointingAtTheGoneEditor)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    RackWithPages r;
    const auto nodes = r.openWithTwoPages();
    auto& first = *nodes[0];
    for (auto* node : nodes)
    {
        ASSERT_TRUE (r.editor->serveEffectPage ("/fx/" + juce::String (node->pageId) + "/plugin.wclap/ui/index.html").has_value());
        ASSERT_TRUE (node->pageOpen);
    }

    // Bytes on their way to the pages, answers on their way back, when the window closes.
    for (int i = 0; i < 20; ++i)
    {
        for (auto* node : nodes)
            r.sayFx (*node, "in flight " + juce::String (i));
        r.say (R"({"type":"ready"})");
    }
    r.window.reset();
    r.editor.reset();
    for (auto* node : nodes)
    {
        EXPECT_FALSE (node->pageOpen) << "the editor closed its page";
        EXPECT_FALSE (node->pageSink) << "nothing leads back to the gone editor";
    }
    // The plug-ins keep sending: their bytes go nowhere.
    for (auto* node : nodes)
    {
        const juce::String late = "after the close";
        node->receiveFromPage (late.toRawUTF8(), late.getNumBytesAsUTF8());
    }
    runMessageLoopFor (1000);

    // A new window opens the pages again, with sinks of its own.
    r.received.clear();
    r.open();
    ASSERT_TRUE (r.editor->serveEffectPage ("/fx/" + juce::String (first.pageId) + "/plugin.wclap/ui/index.html").has_value());
    r.sayFx (first, "again");
    EXPECT_TRUE (r.waitFor ("fx", [] (const juce::var& m) { return m["data"].toString() == base64 ("echo:again"); }).isObject());
}

TEST (EffectPagesInRack, APageBuiltAsModulesLoadsThemAndFetchesItsOwnFilesButNotTheRacks)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    RackWithPages r ({}, true);
    // The webview guest's bundle with a page of module scripts that fetch JSON at start.
    const auto bundle = r.env.home.getFolder().getChildFile ("modules.wclap");
    ASSERT_TRUE (juce::File (WASM_GUEST_DIR).getChildFile ("webview32.wclap").copyDirectoryTo (bundle));
    const auto fixtures = juce::File (TEST_SOURCE_DIR).getChildFile ("page/fixtures/effect");
    for (const auto* name : { "module.mjs", "part.mjs", "data.json" })
        ASSERT_TRUE (fixtures.getChildFile (name).copyFileTo (bundle.getChildFile ("ui").getChildFile (name)));
    ASSERT_TRUE (fixtures.getChildFile ("module.html").copyFileTo (bundle.getChildFile ("ui/index.html")));
    auto& node = r.add (bundle, "Quorvane Module Page");
    r.rack->selected = 0;
    r.open();

    const auto said = r.waitForHeard ("fx", [&] (const juce::var& m) { return (int) m["id"] == node.pageId; });
    ASSERT_TRUE (said.isObject()) << "the page's module never spoke";
    juce::MemoryOutputStream bytes;
    ASSERT_TRUE (juce::Base64::convertFromBase64 (bytes, said["data"].toString()));
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (bytes.toString()), true),
               R"({"module": "part loaded", "json": {"taps": 3, "name": "Module Echo"}, "foreign": "refused"})");

    // Only the effect's files allow its frame's origin; the rack's own allow none.
    const auto served = r.editor->browser.serve ("/fx/" + juce::String (node.pageId) + "/plugin.wclap/ui/data.json");
    ASSERT_TRUE (served.has_value());
    EXPECT_EQ (served->headers, (std::vector<std::pair<juce::String, juce::String>> { { "Access-Control-Allow-Origin", "*" } }));
    const auto own = r.editor->browser.serve ("/index.html");
    ASSERT_TRUE (own.has_value());
    EXPECT_TRUE (own->headers.empty());
}

TEST (EffectPagesInRack, RenderAndContentRequestsAreAnsweredInTheHostEnvelope)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    RackWithPages r;
    auto& gen = r.add ("render_gen32", "Quorvane Generator");
    r.open();
    const int pageId = gen.pageId;
    const auto id = juce::String (pageId);
    juce::PluginDescription d;
    d.name = "Quorvane Generator";
    const auto data = WclapFormat::foldersFor (d).data;
    EXPECT_EQ (r.editor->fileOfEffect (gen.pageId, "data/x.wav", true), data.getChildFile ("x.wav"));
    EXPECT_EQ (r.editor->fileOfEffect (gen.pageId, "data/../x.wav", true), juce::File());
    EXPECT_EQ (r.editor->fileOfEffect (gen.pageId + 1000, "data/x.wav", true), juce::File());

    r.say (R"({"type":"render","id":)" + id + R"(,"req":"r1","path":"data/take.wav","frames":4800,"sampleRate":48000})");
    r.say (R"({"type":"render","id":)" + id + R"(,"req":{"n":2},"path":"presets/take.wav","frames":4800,"sampleRate":48000})");
    r.say (R"({"type":"render","id":12345,"req":3,"path":"data/take.wav","frames":4800,"sampleRate":48000})");
    const auto ok = r.replyTo ("r1");
    EXPECT_EQ (juce::JSON::toString (ok, true),
               R"({"type": "host", "id": )" + id + R"(, "message": {"type": "reply", "req": "r1", "ok": true, "error": ""}})");
    EXPECT_TRUE (data.getChildFile ("take.wav").existsAsFile());
    const auto refused = r.waitFor ("host", [] (const juce::var& m) { return m["message"]["req"].isObject(); });
    EXPECT_EQ (refused["message"]["error"].toString(), "not a WAV file in its data folder");
    EXPECT_EQ ((int) r.replyTo ("3")["id"], 12345);

    // No content for this effect: the reply, then one event that says so.
    r.say (R"({"type":"content","id":)" + id + R"(,"req":"c1","op":"retry"})");
    EXPECT_TRUE ((bool) r.replyTo ("c1")["message"]["ok"]);
    const auto event = r.waitFor ("host", [] (const juce::var& m) { return m["message"]["type"].toString() == "content"; });
    EXPECT_EQ (juce::JSON::toString (event["message"], true), R"({"type": "content", "state": "none", "done": 0, "total": 0, "error": ""})");
    EXPECT_EQ (r.editor->contentPages.count (gen.pageId), 1u);

    // A render still running when its effect leaves the chain is answered "cancelled".
    const juce::String slow = "latency=0 nan=-1 slow=1 level=0\n";
    gen.setStateInformation (slow.toRawUTF8(), (int) slow.getNumBytesAsUTF8());
    r.say (R"({"type":"render","id":)" + id + R"(,"req":"long","path":"data/long.wav","frames":1440000,"sampleRate":8000})");
    runMessageLoopFor (100);
    r.rack->removeEffect (0);
    EXPECT_EQ (r.replyTo ("long")["message"]["error"].toString(), "cancelled");
    EXPECT_FALSE (data.getChildFile ("long.wav").exists());
    EXPECT_EQ (r.editor->contentPages.count (pageId), 0u);
}

TEST (EffectPagesInRack, TheNativeEditorShowsThePluginsOwnPage)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    RackWithPages r;
    auto& node = r.add ("webview32", "Quorvane Page One");
    std::unique_ptr<juce::AudioProcessorEditor> editor (node.createEditor());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (node.nativeEditor, editor.get());
    DesktopWindow window (*editor, editor->getWidth(), editor->getHeight());
    auto* cover = editor->getChildComponent (1);
    ASSERT_NE (cover, nullptr);
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! cover->isVisible(); }, 10000)) << "the cover goes";
    // Inside the window the plug-in's page has drawn: neither the editor's background nor an
    // empty (black) window. Other tests' windows share the display (and its corner), and a loaded
    // machine draws late: the window goes on top and is looked at until the page shows, or 20 s.
    auto drawnPixels = [&] {
        window.window().toFront (false);
        runMessageLoopFor (300);
        const auto shot = saveScreenshot ("native-editor.png");
        juce::Image image = juce::ImageFileFormat::loadFrom (shot);
        if (! image.isValid())
            return -1;
        int drawn = 0;
        for (int y = 45; y < 40 + editor->getHeight(); y += 7)
            for (int x = 45; x < 40 + editor->getWidth(); x += 7)
            {
                const auto c = image.getPixelAt (x, y);
                drawn += c != juce::Colour (10, 10, 16) && c != juce::Colours::black ? 1 : 0;
            }
        return drawn;
    };
    int drawn = 0;
    for (const auto end = juce::Time::getMillisecondCounter() + 20000;
         (drawn = drawnPixels()) <= 100 && juce::Time::getMillisecondCounter() < end;)
        ASSERT_GE (drawn, 0) << "no screenshot";
    EXPECT_GT (drawn, 100);
    editor.reset();
    EXPECT_EQ (node.nativeEditor, nullptr);
}

TEST (EffectPagesInRack, ContentEventsFollowADownloadAndItsRetry)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    const std::string data (200000, 'c');
    RackWithPages r (R"({"plugins": [{"id": "quorvane.generator", "name": "Quorvane Generator", "url": "modules/gen.wasm",
        "content": {"version": "1.0", "manifest": "c/gen/manifest.json", "bytes": 200000}}]})");
    rack::Sha256 sha;
    sha.update (data.data(), data.size());
    r.env.server.route ("/wasm/c/gen/manifest.json", TestResponse::ok (R"({"version": "1.0", "files": [{"path": "a.bin", "bytes": 200000, "sha256": ")"
                                                                      + sha.finish().toStdString() + R"("}]})", "application/json"));
    r.env.server.route ("/wasm/c/gen/a.bin", TestResponse::ok (std::string (200000, 'x'))); // not what the manifest says
    ASSERT_TRUE (runMessageLoopUntil ([&] { return r.rack->catalog->contentSpecs.count ("quorvane.generator") == 1; }, 20000));
    auto& gen = r.add ("render_gen32", "Quorvane Generator", "quorvane.generator");
    auto& other = r.add ("render_gen32", "Quorvane Other"); // never asks: gets no events
    r.open();
    const auto id = juce::String (gen.pageId);
    auto events = [&] (int pageId) {
        juce::StringArray states;
        for (const auto& m : r.received)
            if (m["type"].toString() == "host" && (int) m["id"] == pageId && m["message"]["type"].toString() == "content")
                states.add (m["message"]["state"].toString());
        return states;
    };
    auto lastEvent = [&] {
        juce::var last;
        for (const auto& m : r.received)
            if (m["type"].toString() == "host" && m["message"]["type"].toString() == "content")
                last = m["message"];
        return last;
    };

    // The effect's guest put a link to a FIFO where the install marker goes: nothing that checks
    // the marker may wait on it. Should anything wait, a writer comes 10 s after the request
    // (and from then on whenever one waits), so that the test ends.
    const auto folder = WclapFormat::foldersFor (r.rack->effects[0]->description).data;
    ASSERT_TRUE (folder.createDirectory());
    const auto fifo = folder.getSiblingFile ("fifo").getFullPathName();
    ASSERT_EQ (::mkfifo (fifo.toRawUTF8(), 0644), 0);
    ASSERT_EQ (::symlink ("../fifo", folder.getChildFile (".content.json").getFullPathName().toRawUTF8()), 0);
    std::atomic<bool> answered { false }, finished { false }, waited { false };
    std::thread writer ([&] {
        for (int i = 0; i < 100 && ! answered; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        waited = ! answered;
        for (; ! finished; std::this_thread::sleep_for (std::chrono::milliseconds (100)))
            if (const int fd = ::open (fifo.toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0) // only while one waits
                ::close (fd);
    });
    const struct Join
    {
        ~Join() { finished = true; thread.join(); }
        std::atomic<bool>& finished;
        std::thread& thread;
    } join { finished, writer };

    r.say (R"({"type":"content","id":)" + id + R"(,"req":"c0","op":"state"})");
    answered = true;
    ASSERT_TRUE (r.replyTo ("c0").isObject());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return events (gen.pageId).size() == 1; }, 20000));
    EXPECT_EQ (juce::JSON::toString (lastEvent(), true), R"({"type": "content", "state": "missing", "done": 0, "total": 200000, "error": ""})");
    EXPECT_FALSE (waited) << "the request waited on the FIFO";

    r.say (R"({"type":"content","id":)" + id + R"(,"req":"c1","op":"retry"})");
    ASSERT_TRUE (r.replyTo ("c1").isObject());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return events (gen.pageId).contains ("failed"); }, 60000));
    EXPECT_EQ (events (gen.pageId)[1], "downloading") << "the reply's event already shows the job";
    EXPECT_EQ (lastEvent()["error"].toString(),
               "Generator's content stopped downloading (a.bin doesn't match its checksum). What arrived is kept: try again to go on from there.");

    r.env.server.route ("/wasm/c/gen/a.bin", TestResponse::ok (data));
    r.say (R"({"type":"content","id":)" + id + R"(,"req":"c2","op":"retry"})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return lastEvent()["state"].toString() == "ready"; }, 60000))
        << events (gen.pageId).joinIntoString (",") << " " << juce::JSON::toString (lastEvent(), true);
    EXPECT_EQ (juce::JSON::toString (lastEvent(), true), R"({"type": "content", "state": "ready", "done": 200000, "total": 200000, "error": ""})");
    EXPECT_TRUE (events (other.pageId).isEmpty());
    EXPECT_TRUE (folder.getChildFile ("a.bin").existsAsFile());
    EXPECT_FALSE (folder.getChildFile (".content.json").isSymbolicLink()) << "the marker took the link's place";
}
TEST (EffectPagesInRack, ARemovedEffectsPageMessagesGoNowhereOnceTheEditorHasGone)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    RackWithPages r;
    auto& node = r.add ("webview32", "Quorvane Page Flood");
    r.rack->prepareToPlay (48000.0, 64);
    r.rack->publish (RackProcessor::Origin::user);
    r.open();
    const auto id = juce::String (node.pageId);
    ASSERT_TRUE (r.editor->serveEffectPage ("/fx/" + id + "/plugin.wclap/ui/index.html").has_value());
    ASSERT_TRUE (node.pageOpen);

    // The plug-in sends its page a message from every block, on an audio thread of the host's.
    r.say (R"({"type":"fx","id":)" + id + R"(,"data":")" + base64 ("cmd:blocks") + "\"}");
    std::atomic<bool> stop { false };
    std::thread audio ([&, processor = r.rack.get()] {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        while (! stop)
        {
            processor->processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });
    const auto block = base64 ("block");
    EXPECT_TRUE (r.waitFor ("fx", [&] (const juce::var& m) { return m["data"].toString() == block; }).isObject());

    // A message from the page (whose echo is posted), then the effect's removal and at once the
    // editor's end. The retired effect lives on with its timer, its last blocks' messages and the
    // echo still waiting: they must reach nothing.
    r.say (R"({"type":"fx","id":)" + id + R"(,"data":")" + base64 ("hello") + "\"}");
    r.rack->removeEffect (0);
    EXPECT_FALSE (node.pageSink) << "the effect's page messages go nowhere from its removal on";
    r.window.reset();
    r.editor.reset();
    runMessageLoopFor (300);
    EXPECT_EQ (r.rack->retired.size(), 1u) << "the effect was still alive meanwhile";
    stop = true;
    audio.join();
}
} // namespace

TEST (EffectPagesInRack, TakesDragsAndDictationGoThroughTheEffectsFoldersAndEndWhenItLeaves)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    RackWithPages r;
    auto& gen = r.add ("render_gen32", "Quorvane Generator");
    juce::PluginDescription d;
    d.name = "Quorvane Generator";
    const auto data = WclapFormat::foldersFor (d).data;
    const auto stolen = data.getParentDirectory().getChildFile ("stolen");
    ASSERT_TRUE (stolen.createDirectory());
    ASSERT_TRUE (stolen.getChildFile ("secret.wav").replaceWithText ("secret"));
    // Links the effect's guest code planted in its data folder (it can make relative ones).
    ASSERT_EQ (::symlink ("../stolen/take.wav", data.getChildFile ("take.partial").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("../stolen/secret.wav", data.getChildFile ("secret.wav").getFullPathName().toRawUTF8()), 0);
    ASSERT_TRUE (data.getChildFile ("render.wav").replaceWithText ("RIFF"));

    // Takes play a test file; dictation has models that pass the size check and waits for the
    // user's answer to the microphone question, which never comes.
    const auto tone = r.env.home.getFolder().getChildFile ("tone.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (tone.createOutputStream().release(), 8000, 1, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> second (1, 8000);
        second.clear();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (second, 0, 8000));
    }
    const auto models = r.env.home.getFolder().getChildFile ("models");
    ASSERT_TRUE (models.createDirectory());
    ASSERT_TRUE (models.getChildFile ("m.bin").replaceWithText ("m") && models.getChildFile ("v.bin").replaceWithText ("v"));
    rack::voice::Files::expectForTests ({ "m.bin", "v.bin", 1, 1 });
    ScopedEnvironment voiceDir { "QUORVANE_VOICE_DIR", models.getFullPathName() };
    ScopedEnvironment micTest { "QUORVANE_MIC_TEST_WAV", tone.getFullPathName() };
    ScopedEnvironment voiceTest { "QUORVANE_VOICE_TEST_WAV", {} };
    auto asked = std::make_shared<std::atomic<int>> (0);
    rack::voice::Mic::setConfirmation ([asked] (std::function<void (bool)>) { ++*asked; });
    r.open();
    const auto id = juce::String (gen.pageId);
    const auto event = [&] (const char* type, const char* name) {
        return r.waitFor ("host", [&] (const juce::var& m) {
            return m["message"]["type"].toString() == type && m["message"]["event"].toString() == name;
        });
    };

    // The editor's path rules: a file in the data folder or a preset is dragged (here the button
    // is up, so the drag doesn't start); a link that leads out names no file.
    r.say (R"({"type":"drag","id":)" + id + R"(,"req":"d1","path":"data/render.wav"})");
    r.say (R"({"type":"drag","id":)" + id + R"(,"req":"d2","path":"data/secret.wav"})");
    EXPECT_EQ (r.replyTo ("d1")["message"]["error"].toString(), "the drag didn't start");
    EXPECT_EQ (r.replyTo ("d2")["message"]["error"].toString(), "no such file");

    r.say (R"({"type":"mic","id":)" + id + R"(,"req":"m1","op":"start","path":"data/take.wav"})");
    EXPECT_TRUE ((bool) r.replyTo ("m1")["message"]["ok"]);
    ASSERT_TRUE (event ("mic", "recording").isObject());
    EXPECT_TRUE (data.getChildFile ("take (2).partial").existsAsFile()) << "the planted link is no free name";
    r.say (R"({"type":"voice","id":)" + id + R"(,"req":"v1","op":"start"})");
    EXPECT_TRUE ((bool) r.replyTo ("v1")["message"]["ok"]);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return asked->load() == 1; }));

    // The effect leaves the rack: its take and its dictation are cancelled, and nothing is left.
    r.rack->removeEffect (0);
    EXPECT_TRUE (event ("mic", "cancelled").isObject());
    EXPECT_TRUE (event ("voice", "cancelled").isObject());
    EXPECT_EQ ((int) event ("mic", "cancelled")["id"], gen.pageId);
    EXPECT_FALSE (data.getChildFile ("take.wav").exists());
    EXPECT_FALSE (data.getChildFile ("take (2).partial").exists());
    EXPECT_EQ (stolen.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "only the secret";
    EXPECT_EQ (rack::voice::Mic::waitersForAnswer(), 0);

    rack::voice::Mic::setConfirmation ({});
    rack::voice::Files::expectForTests (rack::voice::Files::shipped());
}
