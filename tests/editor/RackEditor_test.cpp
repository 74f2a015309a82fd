// The rack's editor in a message loop with a local catalog: its page, the protocol's native side,
// "state" and "macros", and the window's layout.
#include "editor/PluginEditor.h"

#include "catalog/BrowserSettings.h"
#include "EditorTestSupport.h"
#include "hosting/WclapFormat.h"
#include "RackFixture.h"

#include <webview_gui/NativeInput.h>

#include <gtest/gtest.h>

#include <limits>

using namespace quorvane::test;
using rack::test::RackEnvironment;
using rack::test::recordingEffect;

namespace
{
constexpr int pageWaitMs = 60000;

// Gain Pan stands before Filter here, while the page gets the entries sorted by name; a test
// relies on that difference.
const char* catalogJson = R"({"format": 3, "plugins": [
  {"id": "demo.gainpan", "name": "Quorvane Gain Pan", "version": "1.0.0", "url": "modules/gainpan.wasm", "built": "2026-12-01T12:00:00Z"},
  {"id": "demo.filter", "name": "Quorvane Filter", "version": "1.2.0", "url": "modules/filter.wasm", "built": "2026-12-02T12:00:00Z"}
], "instruments": []})";

// The filter again, with content that its add has to wait for.
const char* catalogWithContent = R"({"format": 3, "plugins": [
  {"id": "demo.filter", "name": "Quorvane Filter", "version": "1.2.0", "url": "modules/filter.wasm", "built": "2026-12-02T12:00:00Z",
   "content": {"version": "7", "manifest": "content/filter/manifest.json", "bytes": 4096}}
], "instruments": []})";

// A page that hands every message it gets back to the native side as {type: "got", text}, and
// says "ready" when it loads.
const char* echoPage = "<!doctype html><html><body><script>\n"
                       "const backend = window.__JUCE__.backend;\n"
                       "backend.addEventListener('shell', (m) => backend.emitEvent('shell', { type: 'got', text: JSON.stringify(m) }));\n"
                       "backend.emitEvent('shell', { type: 'ready' });\n"
                       "</script></body></html>\n";

// The keys come in the order they were set, and the tests compare them joined, so a field out of
// place fails like a missing one. Anything but an object gives an empty list.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

juce::var message (const juce::String& json)
{
    // A text that doesn't parse fails the test but doesn't stop it, since a helper that returns a
    // value can't use ASSERT_TRUE.
    juce::var m;
    EXPECT_TRUE (juce::JSON::parse (json, m).wasOk()) << json;
    return m;
}

// One editor on one processor, shown on screen, with what its page received.
struct OpenEditor
{
    // Members are built from the top: first the environment with its server, then the variables
    // that point to it. The rack follows in the constructor's body, when all of them are in place.
    RackEnvironment env;
    ScopedEnvironment origin { "QUORVANE_CONTENT_ORIGIN", env.server.origin() };
    ScopedEnvironment ui { "QUORVANE_BROWSER_UI", {} };
    std::unique_ptr<RackProcessor> rack;
    std::unique_ptr<RackEditor> editor;
    std::unique_ptr<DesktopWindow> window;
    juce::Array<juce::var> received; // what the page got, in order
    juce::StringArray heard;         // the types of the page's own messages

    // `echo`: the page is the echo page above, else the built-in page.
    explicit OpenEditor (bool echo = true, std::string catalog = catalogJson, size_t entries = 2) : env (std::move (catalog))
    {
        env.server.route ("/ui.html", TestResponse::ok (echoPage, "text/html"));
        // A plain setenv is enough, because `ui` has saved the variable's former state and puts it
        // back when this object ends.
        if (echo)
            setenv ("QUORVANE_BROWSER_UI", env.server.url ("/ui.html").c_str(), 1);
        rack = createRackProcessor ("aufx");
        // Waits until the catalog has arrived, so tests start from a settled list. A caller that
        // passes its own `catalog` has to pass the number of its plug-ins in `entries`, or the
        // wait runs into its limit.
        EXPECT_TRUE (runMessageLoopUntil ([&] { return (size_t) rack->catalog->entries.size() == entries && ! rack->catalog->fetching; }, 20000));
    }

    ~OpenEditor()
    {
        // The window shows the editor and the editor works on the rack, so each goes before what
        // it uses. JUCE also wants an editor deleted before its processor.
        window.reset();
        editor.reset();
        rack.reset();
    }

    void open()
    {
        editor.reset (dynamic_cast<RackEditor*> (rack->createEditor()));
        // In a helper this leaves only the helper; the calling test goes on.
        ASSERT_NE (editor, nullptr);
        auto handle = editor->browser.onMessage;
        // The editor's own handler is kept and still gets the page's real messages. A "got" is the
        // echo page's report and stops here; its text is parsed again, so `received` holds what
        // the page saw after the trip through JavaScript.
        editor->browser.onMessage = [this, handle] (const juce::var& m)
        {
            if (m["type"].toString() == "got")
                received.add (juce::JSON::parse (m["text"].toString()));
            else
            {
                heard.add (m["type"].toString());
                handle (m);
            }
        };
        // Shown last, with the handler in place, so `received` and `heard` miss nothing once the
        // loop runs.
        window = std::make_unique<DesktopWindow> (*editor, editor->getWidth(), editor->getHeight());
    }

    int count (const juce::String& type) const
    {
        int n = 0;
        for (const auto& m : received)
            n += m["type"].toString() == type ? 1 : 0;
        return n;
    }

    // Searches from the end. If there was no such message the result is void, and reading a named
    // field of it gives void again, so a test may look at last ("state")["sort"] without a check.
    juce::var last (const juce::String& type) const
    {
        for (int i = received.size(); --i >= 0;)
            if (received[i]["type"].toString() == type)
                return received[i];
        return {};
    }

    // Counts from the opening of the editor. To wait for the answer to a new request, take count()
    // before asking and wait for that number plus one.
    bool waitFor (const juce::String& type, int atLeast = 1)
    {
        return runMessageLoopUntil ([&] { return count (type) >= atLeast; }, pageWaitMs);
    }

    // Sends a page message to the editor and waits until the page received what it sent back.
    void say (const juce::String& json) { editor->handle (message (json)); }

    // Meant for checks that something doesn't come, when there is no event to wait for, and for
    // letting the page draw before a screenshot.
    void settle() { runMessageLoopFor (300); }

    RackEditor::Size size() const { return { editor->getWidth(), editor->getHeight() }; }

    // The first message of `type` at or after `from`.
    juce::var nextOf (const juce::String& type, int from) const
    {
        // Callers take received.size() before a request and pass it as `from`, which leaves out
        // older messages of the same type. Where several answers follow, this finds the first and
        // last() the final one.
        for (int i = from; i < received.size(); ++i)
            if (received[i]["type"].toString() == type)
                return received[i];
        return {};
    }
};
} // namespace

TEST (RackEditor, OpensOnTheBrowserAndAnswersReadyWithStateThenMacros)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    open.open();
    EXPECT_EQ (open.editor->viewMode, RackEditor::ViewMode::panel);
    EXPECT_EQ (open.size(), (RackEditor::Size { 1040, 680 }));
    ASSERT_TRUE (open.waitFor ("macros"));

    // "ready" is answered with "state", then "macros" (the timer may have sent "macros" before).
    int state = -1, macrosAfter = -1;
    // For macros, state, macros the loop ends with state at 1 and macrosAfter at 2; the "macros"
    // at 0 is passed over, as it can't be the answer to "ready".
    for (int i = 0; i < open.received.size(); ++i)
    {
        const auto type = open.received[i]["type"].toString();
        if (type == "state" && state < 0)
            state = i;
        if (type == "macros" && state >= 0 && macrosAfter < 0)
            macrosAfter = i;
    }
    ASSERT_GE (state, 0);
    ASSERT_GT (macrosAfter, state);

    const auto s = open.received[state];
    // The whole list is compared, so a field added to the protocol has to be added here too.
    EXPECT_EQ (keysOf (s).joinIntoString (","),
               "type,api,version,name,role,plugins,categories,chain,selected,error,loading,refreshing,fetching,sort,features,canUpdate,sandbox");
    EXPECT_EQ ((int) s["api"], 3);
    EXPECT_EQ (s["name"].toString(), "Quorvane Orlix FX");
    EXPECT_EQ (s["role"].toString(), "effect");
    EXPECT_EQ (s["sort"].toString(), "dateAdded");
    // JUCE puts a blank after each comma when it writes JSON on one line, hence the blanks in the
    // expected text.
    EXPECT_EQ (juce::JSON::toString (s["features"], true), R"(["render", "drag", "content", "gamepad", "keys", "voice", "mic"])");
    EXPECT_EQ (s["categories"].size(), 7);
    EXPECT_EQ (s["chain"].size(), 0);
    ASSERT_EQ (s["plugins"].size(), 2);
    const auto plugin = s["plugins"][0];
    EXPECT_EQ (keysOf (plugin).joinIntoString (","), "id,storeId,name,label,categories,description,added,used,version,kind,image");
    EXPECT_EQ (plugin["name"].toString(), "Filter") << "catalog order: sorted by display name";
    EXPECT_EQ (plugin["storeId"].toString(), "demo.filter");
    EXPECT_EQ (plugin["kind"].toString(), "effect");
    // Only the start is compared, since a query may follow the key.
    EXPECT_TRUE (plugin["image"].toString().startsWith ("/image/filter"));

    const auto m = open.last ("macros");
    EXPECT_EQ (keysOf (m).joinIntoString (","), "type,shown,open,learning,macros");
    ASSERT_EQ (m["macros"].size(), 16);
    EXPECT_EQ (keysOf (m["macros"][0]).joinIntoString (","), "name,display,value,links");
    // The value -1 stands for no macro being learned.
    EXPECT_EQ ((int) m["learning"], -1);

    open.settle();
    saveScreenshot ("editor-opened.png");
}

TEST (RackEditor, BuiltInPageShowsTheCatalog)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open (false);
    open.open();
    // The built-in page reports nothing back as "got", so its messages are found in `heard`;
    // waitFor() looks at `received` and would run into its limit.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return open.heard.contains ("ready"); }, pageWaitMs));
    // The answer to "ready" is a "state"; the page then tells the window what it shows.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return open.heard.contains ("view"); }, pageWaitMs));
    EXPECT_FALSE (open.editor->browser.starting.isVisible());
    runMessageLoopFor (1500);
    saveScreenshot ("editor-built-in-page.png");
}

TEST (RackEditor, ScaleReachesNativeEditorsMadeBeforeAndAfter)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    auto& rack = *open.rack;
    rack.effects.push_back (recordingEffect (rack));
    rack.effects.push_back (recordingEffect (rack));
    rack.selected = 0;
    // Made here and not through open(), so no window is shown: the test is about the native
    // editors, not the page.
    open.editor.reset (dynamic_cast<RackEditor*> (rack.createEditor()));
    auto& editor = *open.editor;
    auto* first = editor.shownEditor;
    ASSERT_NE (first, nullptr);
    editor.setScaleFactor (2.0f);
    // mat00 is the horizontal scale of the transform: 1 while unscaled, 2 once the factor has
    // arrived.
    EXPECT_FLOAT_EQ (first->getTransform().mat00, 1.0f) << "posted, not inside the host's call";
    runMessageLoopFor (100);
    EXPECT_FLOAT_EQ (first->getTransform().mat00, 2.0f);

    rack.selected = 1;
    // Setting `selected` directly tells the editor nothing, so it is asked to lay itself out,
    // which makes the second entry's native editor.
    editor.layoutWindow();
    ASSERT_NE (editor.shownEditor, first);
    EXPECT_FLOAT_EQ (editor.shownEditor->getTransform().mat00, 2.0f) << "made after: scaled when made";
}

TEST (RackEditor, PageMessagesReachTheirOperations)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    open.open();
    ASSERT_TRUE (open.waitFor ("state"));
    auto& rack = *open.rack;
    juce::SharedResourcePointer<BrowserSettings> settings;

    // Macros: values are held to 0..1, a macro outside 0..15 is ignored.
    const struct
    {
        const char* json;
        int macro;
        float value;
    } sets[] = {
        { R"({"type":"macroSet","macro":2,"value":1.5})", 2, 1.0f },
        { R"({"type":"macroSet","macro":3,"value":-0.2})", 3, 0.0f },
        { R"({"type":"macroSet","macro":4,"value":0.25})", 4, 0.25f },
    };
    // Macros 2, 3 and 4 end at 1, 0 and 0.25. The checks after this loop build on these values:
    // none of them is 0.7, and macro 4 has to stay at 0.25.
    for (const auto& c : sets)
    {
        open.say (c.json);
        EXPECT_FLOAT_EQ (rack.macros[(size_t) c.macro]->getValue(), c.value) << c.json;
    }
    // Index 16 is the first past the end. The value 0.7 isn't used before, so finding it in any
    // macro would mean the index was turned into a valid one.
    open.say (R"({"type":"macroSet","macro":16,"value":0.7})");
    for (auto* macro : rack.macros)
        EXPECT_NE (macro->getValue(), 0.7f);
    // A value that is no number at all changes nothing.
    for (const double value : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity() })
    {
        // JSON has no way to write NaN or infinity, so the number is put into the parsed object
        // and handed to the editor directly.
        auto m = message (R"({"type":"macroSet","macro":4})");
        m.getDynamicObject()->setProperty ("value", value);
        open.editor->handle (m);
        EXPECT_FLOAT_EQ (rack.macros[4]->getValue(), 0.25f) << value;
    }

    // Learning: a macro outside 0..15 ends it, and "macros" follows at once either way.
    const auto before = open.count ("macros");
    open.say (R"({"type":"macroLearn","macro":5})");
    EXPECT_EQ (rack.learningMacro.load(), 5);
    open.say (R"({"type":"macroLearn","macro":20})");
    EXPECT_EQ (rack.learningMacro.load(), -1);
    // Each of the two learn messages brings a "macros" of its own, hence plus two.
    ASSERT_TRUE (open.waitFor ("macros", before + 2));
    EXPECT_EQ ((int) open.last ("macros")["learning"], -1);

    // Settings and what "state" then says.
    const struct
    {
        const char* json;
        const char* sortStored;
        const char* sortSent;
    } sorts[] = {
        { R"({"type":"sort","sort":"alphabetical"})", "alphabetical", "alphabetical" },
        { R"({"type":"sort","sort":"lastUsed"})", "lastUsed", "lastUsed" },
        { R"({"type":"sort","sort":"newest"})", "dateAdded", "dateAdded" },
    };
    // An unknown order such as "newest" becomes "dateAdded", in the stored settings as well as in
    // "state". Its row follows "lastUsed", so it would fail if the unknown word were merely
    // ignored.
    for (const auto& c : sorts)
    {
        const auto states = open.count ("state");
        open.say (c.json);
        ASSERT_TRUE (open.waitFor ("state", states + 1)) << c.json;
        // Read again, so the check covers what was stored and not just what is held in memory.
        settings->properties.reload();
        EXPECT_EQ (settings->properties.getValue ("sort"), c.sortStored);
        EXPECT_EQ (open.last ("state")["sort"].toString(), c.sortSent);
    }

    auto states = open.count ("state");
    open.say (R"({"type":"sandbox","on":true})");
    ASSERT_TRUE (open.waitFor ("state", states + 1));
    EXPECT_TRUE ((bool) open.last ("state")["sandbox"]);
    // Switching the sandbox also starts a refresh of the catalog, and the same "state" already
    // says so.
    EXPECT_TRUE ((bool) open.last ("state")["refreshing"]);
    // The catalog's arrival clears "refreshing".
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! (bool) open.last ("state")["refreshing"]; }, 20000));

    // An "add" naming no catalog entry is answered with a fresh "state" only.
    states = open.count ("state");
    open.say (R"({"type":"add","id":"not in the catalog"})");
    ASSERT_TRUE (open.waitFor ("state", states + 1));
    EXPECT_EQ (rack.adding, "");

    // "refresh": "state" with "refreshing" at once, the catalog and the page fetched again.
    const auto catalogRequests = open.env.catalogRequests();
    // The counts are taken before the message, and the checks look for an increase, since the
    // opening of the editor has already caused requests.
    const auto pageRequests = open.env.server.countRequests ("/ui.html");
    states = open.count ("state");
    const int from = open.received.size();
    open.say (R"({"type":"refresh"})");
    // Checked with no message loop in between: the flag is set before handle() returns.
    EXPECT_TRUE (open.editor->refreshing);
    ASSERT_TRUE (open.waitFor ("state", states + 1));
    // Looks at the first "state" after the request; by now last() might give a later one in which
    // the refresh is over.
    EXPECT_TRUE ((bool) open.nextOf ("state", from)["refreshing"]);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! open.editor->refreshing && open.env.server.countRequests ("/ui.html") > pageRequests; }, 20000));
    EXPECT_GT (open.env.catalogRequests(), catalogRequests);
}

TEST (RackEditor, MacroParametersOfAnEntry)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    auto& rack = *open.rack;
    // The entries are added before the editor opens, so the page's first "state" already lists
    // them.
    rack.effects.push_back (recordingEffect (rack));
    rack.effects.back()->exposed = { 0, 5 }; // 5 is past the instance's parameters
    juce::PluginDescription missing;
    missing.name = "Gone";
    // Made from a description with no plug-in behind it, this entry is a placeholder: it counts as
    // missing, has no page and offers no parameters.
    rack.effects.push_back (std::make_unique<RackProcessor::Effect> (rack, missing));
    rack.selected = 1;
    open.open();
    ASSERT_TRUE (open.waitFor ("state"));
    const auto chain = open.last ("state")["chain"];
    ASSERT_EQ (chain.size(), 2);
    EXPECT_EQ (keysOf (chain[0]).joinIntoString (","), "name,id,storeId,version,kind,bypassed,missing,pageId,page,width,height");
    EXPECT_FALSE ((bool) chain[0]["missing"]);
    EXPECT_TRUE ((bool) chain[1]["missing"]);
    EXPECT_EQ (chain[1]["page"].toString(), "");
    EXPECT_EQ (open.editor->viewMode, RackEditor::ViewMode::panel) << "a selected placeholder shows the browser";

    // Three requests bring two answers, because index 2 is past the two entries. The same holds
    // inside an answer: of the exposed parameters 0 and 5, only 0 exists and is listed.
    open.say (R"({"type":"macroParams","index":0})");
    open.say (R"({"type":"macroParams","index":1})");
    open.say (R"({"type":"macroParams","index":2})");
    ASSERT_TRUE (open.waitFor ("macroParams", 2));
    // An answer to the third request would come after the two waited for, so the loop runs on
    // before the final count.
    open.settle();
    EXPECT_EQ (open.count ("macroParams"), 2) << "nothing for an index past the end";
    juce::var first, second;
    // The conditional picks the variable to assign to: the answer for index 0 goes to `first`, the
    // other to `second`.
    for (const auto& m : open.received)
        if (m["type"].toString() == "macroParams")
            ((int) m["index"] == 0 ? first : second) = m;
    EXPECT_EQ (juce::JSON::toString (first["params"], true), R"([{"param": 0, "name": "P", "text": "0.50"}])");
    EXPECT_EQ (second["params"].size(), 0);
    EXPECT_EQ (keysOf (first).joinIntoString (","), "type,index,params");
}

TEST (RackEditor, WindowFollowsTheViewModes)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    auto& rack = *open.rack;
    rack.effects.push_back (recordingEffect (rack));
    rack.selected = 0;
    open.open();
    auto& editor = *open.editor;
    EXPECT_EQ (editor.viewMode, RackEditor::ViewMode::editor) << "an instance without a page starts on its editor";
    ASSERT_NE (editor.shownEditor, nullptr);
    // Kept to show further down that leaving the editor view and coming back brings the same
    // object, not a new one.
    auto* native = editor.shownEditor;
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (native), nullptr) << "no editor of its own: the generic one";
    // The bar takes 40 pixels above the native editor, and the window is at least 520 wide: an
    // editor of 400 by 300 would give a window of 520 by 340.
    EXPECT_EQ (open.size(), (RackEditor::Size { juce::jmax (520, native->getWidth()), native->getHeight() + 40 }));
    EXPECT_EQ (native->getY(), 40);
    ASSERT_TRUE (open.waitFor ("state")) << "the page listens";

    // A host resize is the panel's new size in the browser, and a "window" message on a page.
    open.say (R"({"type":"view","mode":"panel","top":40})");
    editor.setSize (1000, 720);
    EXPECT_EQ (editor.panelSize, (RackEditor::Size { 1000, 720 }));
    // The page's 400 and the bar's 40 make the height of 440 expected below. The "setSize" that
    // follows asks for 900 by 700 and must leave it so.
    open.say (R"({"type":"view","mode":"page","top":40,"width":600,"height":400})");
    open.say (R"({"type":"setSize","width":900,"height":700})");
    EXPECT_EQ (open.size(), (RackEditor::Size { 600, 440 })) << "ignored on a page";
    const auto windows = open.count ("window");
    editor.setSize (700, 500);
    ASSERT_TRUE (open.waitFor ("window", windows + 1));
    EXPECT_EQ (juce::JSON::toString (open.last ("window"), true), R"({"type": "window", "width": 700, "height": 500})");
    // The resize to 700 by 500 took place on a page, so the browser's own size is still the one
    // from before and is used again on the way back.
    EXPECT_EQ (editor.panelSize, (RackEditor::Size { 1000, 720 }));


    // The page's width is held to 520..16384, and its height is added to the bar's. So 300 by 200
    // gives 520 by 240, and 20000 by 500 gives 16384 by 540. With width 0 and no height the window
    // is 520 by 41: at least one pixel of page remains below the bar.
    const struct
    {
        const char* json;
        RackEditor::Size window;
        int bar;
    } views[] = {
        { R"({"type":"view","mode":"page","top":40,"width":300,"height":200})", { 520, 240 }, 40 },
        { R"({"type":"view","mode":"page","top":40,"width":0})", { 520, 41 }, 40 },
        { R"({"type":"view","mode":"page","top":40,"width":20000,"height":500})", { 16384, 540 }, 40 },
        { R"({"type":"view","mode":"page","top":-5,"width":600,"height":400})", { 600, 400 }, 0 },
        { R"({"type":"view","mode":"page","top":5000,"width":600,"height":400})", { 600, 1600 }, 1200 },
        { R"({"type":"view","mode":"page","width":600,"height":400})", { 600, 1600 }, 1200 },
        { R"({"type":"view","mode":"panel","top":40})", { 1000, 720 }, 40 },
        { R"({"type":"view","mode":"anything","top":40})", { 1000, 720 }, 40 },
    };
    // The bar is held to 0..1200: a top of -5 gives 0, and 5000 gives 1200, which with a page
    // height of 400 makes 1600. The row without "top" expects the 1200 of the row before it, so
    // these two belong together. An unknown mode counts as the panel and brings back its 1000 by
    // 720.
    for (const auto& v : views)
    {
        open.say (v.json);
        EXPECT_EQ (open.size(), v.window) << v.json;
        EXPECT_EQ (editor.barHeight, v.bar) << v.json;
        EXPECT_EQ (editor.shownEditor, nullptr) << v.json;
    }

    // "setSize" holds to the limits in the browser, and is ignored elsewhere.
    open.say (R"({"type":"view","mode":"panel","top":40})");
    // Both sides are below the smallest window and are raised to 520 by 360; the 900 by 700 after
    // it lies within the limits, is taken as it is and becomes the panel's size.
    open.say (R"({"type":"setSize","width":100,"height":100})");
    EXPECT_EQ (open.size(), (RackEditor::Size { 520, 360 }));
    open.say (R"({"type":"setSize","width":900,"height":700})");
    EXPECT_EQ (open.size(), (RackEditor::Size { 900, 700 }));
    EXPECT_EQ (editor.panelSize, (RackEditor::Size { 900, 700 }));

    // Back to the native editor: the same object again, under the bar.
    open.say (R"({"type":"view","mode":"editor","top":40})");
    EXPECT_EQ (editor.shownEditor, native);
    EXPECT_TRUE (native->isVisible());
    // Still one editor for the one entry: changing the view doesn't make another.
    EXPECT_EQ (editor.editors.size(), 1u);
    EXPECT_EQ (editor.browser.getHeight(), 40) << "the web view covers only the bar";
    open.say (R"({"type":"view","mode":"panel","top":40})");
    // Hidden but not deleted, which is why the pointer can be compared and used again.
    EXPECT_FALSE (native->isVisible());
    open.say (R"({"type":"view","mode":"editor","top":40})");
    EXPECT_EQ (editor.shownEditor, native);
    open.settle();
    saveScreenshot ("editor-native-editor.png");

    // The effect leaving the chain drops its editor.
    editor.dropEditor (rack.effects[0]->instance.get());
    EXPECT_EQ (editor.shownEditor, nullptr);
    EXPECT_TRUE (editor.editors.empty());
}

TEST (RackEditor, UpdateOnlyFromTheRacksOwnPage)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    open.open();
    ASSERT_TRUE (open.waitFor ("state"));
    // The "id" marks a request that came from an effect's page. It is turned down before an
    // updater is even made, while the same message without an "id" gets one.
    open.say (R"({"type":"update","url":"https://example.com/x.pkg","id":3})");
    EXPECT_EQ (open.editor->updater, nullptr) << "an effect page's forwarded request";
    open.say (R"({"type":"update","url":"https://example.com/x.pkg"})");
    ASSERT_NE (open.editor->updater, nullptr);
    ASSERT_TRUE (open.waitFor ("update"));
    const auto reply = open.last ("update");
    EXPECT_EQ (keysOf (reply).joinIntoString (","), "type,state,progress,error");
    EXPECT_EQ (reply["state"].toString(), "failed") << "not one of the maker's installers";
    auto* first = open.editor->updater.get();
    open.say (R"({"type":"update","url":"https://example.com/y.pkg"})");
    // A second request meets the updater that is already there and doesn't replace it.
    EXPECT_EQ (open.editor->updater.get(), first);
}

TEST (RackEditor, ChainMessagesReachTheChainEdits)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    auto& rack = *open.rack;
    for (int i = 0; i < 3; ++i)
        rack.effects.push_back (recordingEffect (rack));
    // The effects are all alike, so they are told apart by address. `order` below gives each
    // entry's place in this list: { 1, 2, 0 } means that the entry which was first is now last.
    std::vector<const RackProcessor::Effect*> entries;
    for (auto& e : rack.effects)
        entries.push_back (e.get());
    rack.publish (RackProcessor::Origin::user);
    rack.selected = 0;
    open.open();
    ASSERT_TRUE (open.waitFor ("state"));
    const auto order = [&]
    {
        std::vector<int> positions;
        for (auto& e : rack.effects)
            positions.push_back ((int) (std::find (entries.begin(), entries.end(), e.get()) - entries.begin()));
        return positions;
    };

    // Indices outside the chain do nothing.
    for (const char* json : { R"({"type":"select","index":-1})", R"({"type":"select","index":3})",
                              R"({"type":"select"})", R"({"type":"bypass","index":3,"bypassed":true})",
                              R"({"type":"remove","index":-1})", R"({"type":"remove","index":3})",
                              R"({"type":"move","index":3,"to":0})" })
    {
        open.say (json);
        EXPECT_EQ (rack.selected, 0) << json;
        EXPECT_EQ (rack.effects.size(), 3u) << json;
        EXPECT_EQ (order(), (std::vector<int> { 0, 1, 2 })) << json;
    }

    const auto states = open.count ("state");
    open.say (R"({"type":"select","index":2})");
    EXPECT_EQ (rack.selected, 2);
    open.say (R"({"type":"bypass","index":1,"bypassed":true})");
    EXPECT_TRUE (rack.effects[1]->bypassed.load());
    // The target is held to the chain: 99 becomes place 2, and the -4 of the next move becomes
    // place 0, which brings the same entry back to the front.
    open.say (R"({"type":"move","index":0,"to":99})");
    EXPECT_EQ (order(), (std::vector<int> { 1, 2, 0 })) << "past the end: the last place";
    open.say (R"({"type":"move","index":2,"to":-4})");
    EXPECT_EQ (order(), (std::vector<int> { 0, 1, 2 })) << "below 0: the first place";
    // One select, one bypass and two moves make four edits, hence plus four.
    ASSERT_TRUE (open.waitFor ("state", states + 4)) << "each edit comes back as a new state";
    // The two moves cancel each other out, so the bypassed entry is at place 1 again.
    EXPECT_TRUE ((bool) open.last ("state")["chain"][1]["bypassed"]);

    // In the editor view, selecting an entry makes its native editor, which gives the removal
    // below something to drop.
    open.say (R"({"type":"view","mode":"editor","top":40})");
    open.say (R"({"type":"select","index":1})");
    ASSERT_NE (open.editor->shownEditor, nullptr);
    open.say (R"({"type":"remove","index":1})");
    EXPECT_EQ (rack.effects.size(), 2u);
    // A null key would be an editor filed under an entry without an instance.
    EXPECT_EQ (open.editor->editors.count (nullptr), 0u);
    // Only compares the pointers and never follows them, as the instance of a removed effect would
    // no longer exist.
    for (auto& [instance, editor] : open.editor->editors)
        EXPECT_TRUE (std::any_of (rack.effects.begin(), rack.effects.end(), [i = instance] (auto& e) { return e->instance.get() == i; }))
            << "the removed effect's editor went with it";
}

TEST (RackEditor, AnEffectChosenInThePageIsPreparedAndLandsInTheChain)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    juce::MemoryBlock module;
    ASSERT_TRUE (juce::File (WASM_GUEST_DIR).getChildFile ("demo_filter.wasm").loadFileAsData (module));
    // The size is given explicitly, because a wasm module begins with a zero byte, at which a
    // plain C string would end.
    open.env.server.route ("/wasm/modules/filter.wasm",
                           TestResponse::ok (std::string ((const char*) module.getData(), module.getSize()), "application/wasm"));
    open.open();
    ASSERT_TRUE (open.waitFor ("state"));
    const auto state = open.last ("state");
    // The page's "id" for an entry is separate from the store's, so it is looked up through
    // "storeId", as "add" expects the former.
    juce::String id;
    for (int i = 0; i < state["plugins"].size(); ++i)
        if (state["plugins"][i]["storeId"].toString() == "demo.filter")
            id = state["plugins"][i]["id"].toString();
    ASSERT_TRUE (id.isNotEmpty());

    const auto from = open.received.size();
    // JSON::toString puts the quotes around the id and escapes what is in it, so it can be pasted
    // into the message.
    open.say ("{\"type\":\"add\",\"id\":" + juce::JSON::toString (id) + "}");
    // Set before handle() returns, so the repeated "add" on the next line already finds one under
    // way.
    EXPECT_EQ (open.rack->adding, "Filter");
    open.say ("{\"type\":\"add\",\"id\":" + juce::JSON::toString (id) + "}"); // ignored while loading
    // Waits for the effect and for the end of the add. Had the repeated message been taken as
    // well, a second effect could follow and the size of 1 wouldn't hold.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return open.rack->effects.size() == 1 && open.rack->adding.isEmpty(); }, 60000))
        << open.rack->lastError;
    EXPECT_EQ (open.rack->effects[0]->description.descriptiveName, "demo.filter");
    EXPECT_EQ (open.nextOf ("state", from)["loading"].toString(), "Filter") << "the page shows the add at once";
    // The rack changes before the page hears of it, so the page's view of the chain needs a wait
    // of its own.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return open.last ("state")["chain"].size() == 1; }, 20000));
    const auto after = open.last ("state");
    EXPECT_EQ (after["chain"][0]["name"].toString(), "Filter");
    EXPECT_EQ (after["error"].toString(), "");

    // The choice is remembered as the entry's last use, which "state" reports.
    open.say (R"({"type":"sort","sort":"lastUsed"})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return open.last ("state")["sort"].toString() == "lastUsed"; }, 20000));
    for (int i = 0; i < open.last ("state")["plugins"].size(); ++i)
    {
        const auto plugin = open.last ("state")["plugins"][i];
        const auto used = (juce::int64) plugin["used"];
        if (plugin["storeId"].toString() == "demo.filter")
        {
            // Allows two minutes for a slow run since the choice was made; an entry that was never
            // used reports 0.
            EXPECT_GT (used, juce::Time::currentTimeMillis() - 120000);
        }
        else
        {
            EXPECT_EQ (used, 0);
        }
    }
}

TEST (RackEditor, VoiceAndMicRequestsAreAnsweredInTheHostEnvelope)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    open.open();
    ASSERT_TRUE (open.waitFor ("state"));
    // The chain is empty, so no effect stands behind id 7, and still both requests are answered.
    // The reply repeats "id" and "req", by which the asker finds the request it belongs to.
    open.say (R"({"type":"voice","id":7,"req":"v1","op":"status"})");
    open.say (R"({"type":"mic","id":7,"req":"m1","op":"status"})");
    ASSERT_TRUE (open.waitFor ("host", 2));
    juce::StringArray reqs;
    // Goes through all "host" messages, so the joined list below would also show a surplus reply
    // or a changed order.
    for (const auto& m : open.received)
        if (m["type"].toString() == "host")
        {
            EXPECT_EQ (keysOf (m).joinIntoString (","), "type,id,message");
            EXPECT_EQ ((int) m["id"], 7);
            EXPECT_EQ (m["message"]["type"].toString(), "reply");
            reqs.add (m["message"]["req"].toString());
        }
    EXPECT_EQ (reqs.joinIntoString (","), "v1,m1");
}

TEST (RackEditor, KeyboardGamepadAndDragReachThePageServices)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    open.open();
    ASSERT_TRUE (open.waitFor ("state"));

    // A page without an effect: its gamepad request gets no reply, its drag request a refusal.
    open.say (R"({"type":"gamepad","id":7,"req":"g1"})");
    open.say (R"({"type":"drag","id":7,"req":"d1","path":"data/take.wav"})");
    ASSERT_TRUE (open.waitFor ("host"));
    // Gives a reply to the gamepad request time to arrive; the text below must then hold the
    // drag's answer alone.
    open.settle();
    juce::StringArray hosts;
    for (const auto& m : open.received)
        if (m["type"].toString() == "host")
            hosts.add (juce::JSON::toString (m, true));
    EXPECT_EQ (hosts.joinIntoString ("\n"),
               R"({"type": "host", "id": 7, "message": {"type": "reply", "req": "d1", "ok": false, "error": "no such file"}})");

    // While the page types, the web view holds the keyboard; then the editor has it back.
    auto* peer = open.editor->getPeer();
    ASSERT_NE (peer, nullptr);
    // The web view is a native window inside the editor's own and is found from that one's handle;
    // 0 means there is none. The handle comes as a pointer and is turned into an integer of the
    // same size first.
    const auto webView = webview_gui::input::findWebView ((unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle());
    ASSERT_NE (webView, 0u);
    // The editor takes the focus first, so the moves below start from a known holder.
    open.editor->grabKeyboardFocus();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return peer->isFocused(); }));
    // With "down" the message reports a key and not a change of typing, even though "typing" is
    // true in it.
    open.say (R"({"type":"keyboard","typing":true,"keys":[],"down":true})");
    runMessageLoopFor (300);
    EXPECT_FALSE (webview_gui::input::hasKeyboard (webView)) << "a key-down report moves nothing";
    open.say (R"({"type":"keyboard","typing":true,"keys":[]})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return webview_gui::input::hasKeyboard (webView); }));
    open.say (R"({"type":"keyboard","typing":false,"keys":["cmd+z"]})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! webview_gui::input::hasKeyboard (webView); }));
}

TEST (RackEditor, DownloadTellsOnlyOfTheWaitingAddsOwnContentWhileItDownloads)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open (true, catalogWithContent, 1);
    auto& rack = *open.rack;
    juce::MemoryBlock module;
    ASSERT_TRUE (juce::File (WASM_GUEST_DIR).getChildFile ("demo_filter.wasm").loadFileAsData (module));
    open.env.server.route ("/wasm/modules/filter.wasm",
                           TestResponse::ok (std::string ((const char*) module.getData(), module.getSize()), "application/wasm"));
    auto stalled = TestResponse::ok ("{}", "application/json");
    stalled.hang = TestResponse::Hang::beforeHeaders; // the content never comes
    open.env.server.route ("/wasm/content/filter/manifest.json", stalled);
    open.open();
    ASSERT_TRUE (open.waitFor ("state"));

    // An add whose content isn't downloading (no job for it): nothing to show.
    const auto entry = rack.catalog->entries[0];
    // Puts the rack into the waiting state by hand: the name and the content to wait for are set,
    // but no download was started, so it is the missing job that has to keep "download" away.
    rack.adding = "Filter";
    rack.waiting = RackProcessor::WaitingForContent { entry, 0, {}, WclapFormat::foldersFor (entry).data,
                                                      rack.catalog->contentSpecs.at ("demo.filter") };
    int from = open.received.size();
    open.say (R"({"type":"ready"})");
    // Takes "macros" as the sign that "ready" was answered, then runs on a little, so a "download"
    // would have had time to come.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return open.nextOf ("macros", from).isObject(); }, 20000));
    open.settle();
    EXPECT_FALSE (open.nextOf ("download", from).isObject()) << "not downloading";
    // The state set by hand has to go, or the real add below would be ignored as one made while
    // another is loading.
    rack.waiting.reset();
    rack.adding.clear();

    // A real add waits for its content: "ready" during the wait also sends "download".
    const auto id = open.last ("state")["plugins"][0]["id"].toString();
    open.say ("{\"type\":\"add\",\"id\":" + juce::JSON::toString (id) + "}");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack.waiting.has_value(); }, 60000)) << rack.lastError;
    EXPECT_TRUE (rack.effects.empty()) << "not added before its content is there";
    from = open.received.size();
    open.say (R"({"type":"ready"})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return open.nextOf ("download", from).isObject(); }, 20000));
    const auto download = open.nextOf ("download", from);
    EXPECT_EQ (keysOf (download).joinIntoString (","), "type,name,done,total");
    EXPECT_EQ (download["name"].toString(), "Filter");
    EXPECT_EQ ((int) download["done"], 0);
    // This is the "bytes" of the catalog's content entry; "done" stays at 0 because the server
    // holds the manifest back.
    EXPECT_EQ ((int) download["total"], 4096);

    // The catalog then says something else of that content: the add still shows its own.
    open.env.server.route ("/wasm/catalog.json", TestResponse::ok (juce::String (catalogWithContent)
                                                                       .replace ("\"version\": \"7\"", "\"version\": \"8\"")
                                                                       .replace ("4096", "9999")
                                                                       .toStdString(),
                                                                   "application/json"));
    rack.catalog->startRefresh();
    // From here the catalog says 9999 bytes while the waiting add still has the 4096 it began
    // with, so the total tells which of the two is read.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack.catalog->contentSpecs.at ("demo.filter").bytes == 9999; }, 20000));
    // The refresh must leave the wait in place, or there would be no download left to ask about.
    ASSERT_TRUE (rack.waiting.has_value());
    from = open.received.size();
    open.say (R"({"type":"ready"})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return open.nextOf ("download", from).isObject(); }, 20000));
    EXPECT_EQ ((int) open.nextOf ("download", from)["total"], 4096) << "the add's own content, not the catalog's newer word";
    // Ends the request that still hangs, so nothing is left waiting for it when the rack goes.
    open.env.server.stop();
}

namespace
{
// The alert box the editor shows now (it is modal), or null.
juce::AlertWindow* shownAlert()
{
    auto& modal = *juce::ModalComponentManager::getInstance();
    // Index 0 is the component in front, so if several are modal the alert on top is the one
    // returned.
    for (int i = 0; i < modal.getNumModalComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (i)))
            return alert;
    return nullptr;
}

// Presses the alert's button with that text and waits until the box is gone.
void press (juce::AlertWindow& alert, const juce::String& text)
{
    // Looks at direct children only, which is where an AlertWindow keeps its buttons.
    for (auto* child : alert.getChildren())
        if (auto* button = dynamic_cast<juce::Button*> (child); button != nullptr && button->getButtonText() == text)
        {
            // The click is only posted, so the box closes while the loop runs. `alert` must not be
            // used after that.
            button->triggerClick();
            EXPECT_TRUE (runMessageLoopUntil ([] { return shownAlert() == nullptr; }, 5000));
            return;
        }
    // A wrong button text fails here at once, with no wait for a box that nothing will close.
    ADD_FAILURE() << "no button " << text;
}
} // namespace

TEST (RackEditor, SavingAsksAboutTheFileItWritesAndSaysWhyAWriteFailed)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    open.rack->effects.push_back (recordingEffect (*open.rack));
    open.open();
    ASSERT_TRUE (open.waitFor ("state"));
    const auto folder = open.env.home.getFolder().getChildFile ("Chains");
    ASSERT_TRUE (folder.createDirectory());
    const auto existing = folder.getChildFile ("My Chain.qvx");
    ASSERT_TRUE (existing.replaceWithText ("an older chain"));

    // "My Chain" is written as "My Chain.qvx": the question is about that file.
    open.editor->saveChainAs (folder.getChildFile ("My Chain"));
    // The box is there as soon as saveChainAs() returns, so the call doesn't wait for the answer;
    // the file is written or left alone once a button has been pressed.
    auto* alert = shownAlert();
    ASSERT_NE (alert, nullptr) << "replacing a file asks first";
    EXPECT_EQ (alert->getName(), "Replace \"My Chain.qvx\"?");
    press (*alert, "Cancel");
    EXPECT_EQ (existing.loadFileAsString(), "an older chain");
    open.editor->saveChainAs (folder.getChildFile ("My Chain"));
    ASSERT_NE (shownAlert(), nullptr);
    press (*shownAlert(), "Replace");
    EXPECT_TRUE (existing.loadFileAsString().contains ("<QuorvaneRack"));

    // A new name is written at once, with the extension added.
    open.editor->saveChainAs (folder.getChildFile ("Fresh.txt"));
    // No box means that there was neither a question nor an error.
    EXPECT_EQ (shownAlert(), nullptr);
    // The extension that was given is replaced, not kept: "Fresh.txt" becomes "Fresh.qvx".
    EXPECT_TRUE (folder.getChildFile ("Fresh.qvx").loadFileAsString().contains ("<QuorvaneRack"));

    // A folder that can't be written: the box says which file and where.
    const auto notAFolder = folder.getChildFile ("plain");
    ASSERT_TRUE (notAFolder.replaceWithText ("a file where a folder should be"));
    open.editor->saveChainAs (notAFolder.getChildFile ("x.qvx"));
    alert = shownAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Couldn't save the chain");
    // The text names the file and then its parent, which here is the path of the plain file
    // itself.
    EXPECT_EQ (alert->getDescription(), "Couldn't save the chain. \"x.qvx\" couldn't be written to " + notAFolder.getFullPathName()
                                            + ". Check that the folder is writable, or save it somewhere else.");
    press (*alert, "OK");
    EXPECT_EQ (notAFolder.loadFileAsString(), "a file where a folder should be");
}

TEST (RackEditor, MacroMessagesReachTheMacrosAndComeBackInMacros)
{
    EDITOR_TEST_NEEDS_DISPLAY();
    OpenEditor open;
    auto& rack = *open.rack;
    rack.effects.push_back (recordingEffect (rack));
    // The effect was put into the chain without being opened, so its parameter lists are filled by
    // hand before the slot is attached.
    rack.effects.back()->exposed = { 0 }; // as opening the effect sets them
    rack.effects.back()->slotIndexOf = { 0 };
    rack.attachSlots (*rack.effects.back(), 0, 1);
    rack.publish (RackProcessor::Origin::user);
    open.open();
    ASSERT_TRUE (open.waitFor ("macros"));

    // Reads the newest "macros" at each call, so it must be used after the wait for the answer;
    // before that it shows the links as they were.
    const auto linksOf = [&] (int macro) { return open.last ("macros")["macros"][macro]["links"]; };
    // Taken anew before each edit that is waited for, so an earlier "macros" can't count as its
    // answer.
    auto count = open.count ("macros");
    open.say (R"({"type":"macroLink","index":0,"param":0,"macro":3})");
    ASSERT_TRUE (open.waitFor ("macros", count + 1));
    ASSERT_EQ (linksOf (3).size(), 1);
    EXPECT_EQ (keysOf (linksOf (3)[0]).joinIntoString (","), "effect,param,effectName,name,start,end,now,startText,endText,nowText");
    EXPECT_EQ (linksOf (3)[0]["nowText"].toString(), "0.50");

    count = open.count ("macros");
    open.say (R"({"type":"macroRange","index":0,"param":0,"start":0.25,"end":0.75})");
    ASSERT_TRUE (open.waitFor ("macros", count + 1));
    EXPECT_EQ (linksOf (3)[0]["startText"].toString(), "0.25");
    EXPECT_EQ (linksOf (3)[0]["endText"].toString(), "0.75");

    // A typed range the effect can't read: "macroTextBad" with the message's own "isEnd", then "macros".
    count = open.count ("macros");
    const int from = open.received.size();
    // "isEnd" is a word here instead of true or false. It comes back unchanged, which shows that
    // the page's own value is returned and not a converted one.
    open.say (R"({"type":"macroRangeText","index":0,"param":0,"isEnd":"yes","text":""})");
    ASSERT_TRUE (open.waitFor ("macros", count + 1));
    const auto bad = open.nextOf ("macroTextBad", from);
    EXPECT_EQ (juce::JSON::toString (bad, true), R"({"type": "macroTextBad", "index": 0, "param": 0, "isEnd": "yes"})");

    count = open.count ("macros");
    open.say (R"({"type":"macroName","macro":3,"name":"Sweep"})");
    ASSERT_TRUE (open.waitFor ("macros", count + 1));
    EXPECT_EQ (open.last ("macros")["macros"][3]["name"].toString(), "Sweep");

    count = open.count ("macros");
    open.say (R"({"type":"macroUnlink","index":0,"param":0})");
    ASSERT_TRUE (open.waitFor ("macros", count + 1));
    EXPECT_EQ (linksOf (3).size(), 0);
    // Checks the rack as well as the page's copy, so the link is gone on both sides.
    EXPECT_TRUE (rack.effects[0]->links.empty());

    open.say (R"({"type":"macroShown","count":16})");
    open.say (R"({"type":"macrosOpen","open":true})");
    // No wait is needed: both values are set before handle() returns.
    EXPECT_EQ (rack.macrosShown, 16);
    EXPECT_TRUE (rack.macrosOpen);
}
