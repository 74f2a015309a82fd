// Pointer drags in the editor's web view (a WebKitGTK plug embedded through XEmbed), made through
// the X server as a user's mouse makes them: a press on a slider's thumb, moves in steps, a release.
#include "editor/BrowserView.h"
#include "JuceTestSupport.h"
#include "PageServicesTestSupport.h"
#include "TemporaryHome.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

using quorvane::test::leftButton;
using quorvane::test::movePointer;
using quorvane::test::runMessageLoopFor;
using quorvane::test::runMessageLoopUntil;
using quorvane::test::TestResponse;

namespace
{
// The page standing in for the rack's: a range input of its own, and the demo delay's page in a
// frame, as the rack shows an effect's page. It hands the frame its parameters when the frame asks,
// and tells the native side {type: "own" | "fx", text} for what each slider says ("set <id> <value>",
// and the frame's "begin <id>", "end <id>"), and {type: "geometry"} with both sliders' boxes in the
// view once the frame has laid its controls out.
constexpr const char* hostPage = R"html(<!doctype html><html><body style="margin:0;background:#111">
<input id="own" type="range" min="0" max="1" step="0.001" value="0.5"
       style="position:absolute;left:40px;top:30px;width:300px;margin:0">
<script>
const backend = window.__JUCE__.backend;
const send = (m) => backend.emitEvent('shell', m);
const own = document.getElementById('own');
own.addEventListener('input', () => send({ type: 'own', text: 'set 0 ' + own.value }));
const box = (el, dx, dy) => { const r = el.getBoundingClientRect(); return { x: r.left + dx, y: r.top + dy, w: r.width, h: r.height }; };
const fx = document.createElement('iframe');
fx.src = 'fx/delay.html';
fx.style.cssText = 'position:absolute;left:0;top:80px;width:480px;height:260px;border:0';
window.addEventListener('message', (e) => {
  if (e.source !== fx.contentWindow) return;
  if (e.data instanceof ArrayBuffer) {
    const text = new TextDecoder().decode(e.data);
    if (text === 'get') {
      const params = { params: [{ id: 0, name: 'Time', min: 0, max: 100, value: 50, stepped: false, unit: 'ms' }] };
      fx.contentWindow.postMessage(new TextEncoder().encode('params ' + JSON.stringify(params)).buffer, '*');
    } else send({ type: 'fx', text });
  } else if (e.data && e.data.pageSize) {
    const frame = fx.getBoundingClientRect();
    send({ type: 'geometry', own: box(own, 0, 0), fx: box(fx.contentDocument.querySelector('input[type=range]'), frame.left, frame.top) });
  }
});
document.body.append(fx);
</script></body></html>)html";

/** Serves the host page as the page of every web view made while it lives. */
struct HostPageServer
{
    HostPageServer()
    {
        server.route ("/ui.html", TestResponse::ok (hostPage, "text/html"));
        setenv ("QUORVANE_BROWSER_UI", server.url ("/ui.html").c_str(), 1);
    }
    ~HostPageServer() { unsetenv ("QUORVANE_BROWSER_UI"); }

    quorvane::test::TestServer server;
};

/** The editor's web view in a top-level window, showing the host page, recording what the page
    tells it. */
struct ShownPage
{
    quorvane::test::ScopedTemporaryHome home;
    HostPageServer host;
    BrowserView view;
    juce::Component window;
    juce::Array<juce::var> messages;

    ShownPage()
    {
        view.onMessage = [this] (const juce::var& m) { messages.add (m); };
        view.onResource = [] (const juce::String& path) -> std::optional<WebResource>
        {
            if (path != "/fx/delay.html")
                return std::nullopt;
            juce::MemoryBlock bytes;
            if (! juce::File (DEMO_DIR).getChildFile ("delay/index.html").loadFileAsData (bytes))
                return std::nullopt;
            WebResource page;
            const auto* data = static_cast<const std::byte*> (bytes.getData());
            page.data.assign (data, data + bytes.getSize());
            page.mimeType = "text/html";
            return page;
        };
        window.setOpaque (true);
        window.addAndMakeVisible (view);
        window.setBounds (40, 40, 520, 380);
        view.setBounds (window.getLocalBounds());
        window.addToDesktop (juce::ComponentPeer::windowIsTemporary);
        window.setVisible (true);
    }

    ~ShownPage()
    {
        window.removeAllChildren();
        window.removeFromDesktop();
    }

    juce::var last (const juce::String& type) const
    {
        for (int i = messages.size(); --i >= 0;)
            if (messages[i]["type"].toString() == type)
                return messages[i];
        return {};
    }

    /** What the slider of `type` said, in order. */
    juce::StringArray said (const juce::String& type) const
    {
        juce::StringArray texts;
        for (const auto& m : messages)
            if (m["type"].toString() == type)
                texts.add (m["text"].toString());
        return texts;
    }
};

/** The value of the last "set" among `texts`, or -1 for none. */
double lastSet (const juce::StringArray& texts)
{
    for (int i = texts.size(); --i >= 0;)
        if (texts[i].startsWith ("set "))
            return texts[i].fromLastOccurrenceOf (" ", false, false).getDoubleValue();
    return -1.0;
}

/** A press at `from`, moves of `distance` pixels to the right in ten steps, a release: with the
    message loop running in between, as the editor's does. */
void dragRight (juce::Point<int> from, int distance)
{
    movePointer (from.x, from.y);
    runMessageLoopFor (150);
    leftButton (true);
    runMessageLoopFor (150);
    for (int i = 1; i <= 10; ++i)
    {
        movePointer (from.x + distance * i / 10, from.y);
        runMessageLoopFor (40);
    }
    runMessageLoopFor (150);
    leftButton (false);
}
} // namespace

TEST (PointerDrag, ASlidersThumbFollowsTheDragInTheEditorsWebView)
{
    if (! quorvane::test::prepareDisplay())
        GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    ShownPage shown;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! shown.last ("geometry").isVoid(); }, 60000))
        << "the page never laid its sliders out";
    ASSERT_NE (shown.view.web, nullptr);
    const auto origin = shown.view.web->getScreenPosition();

    const struct
    {
        const char* what;
        const char* type;
        double min, max; // both start half-way, their thumbs at the middle of their boxes
        bool gesture;    // the page tells a gesture from the press to the release
    } cases[] = {
        { "a range input of the top page", "own", 0.0, 1.0, false },
        { "the demo delay's Time slider, in a frame", "fx", 0.0, 100.0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto box = shown.last ("geometry")[c.type];
        const int width = (int) box["w"];
        ASSERT_GT (width, 100);
        const juce::Point<int> thumb { origin.x + (int) box["x"] + width / 2, origin.y + (int) box["y"] + (int) box["h"] / 2 };
        const int before = shown.said (c.type).size();

        dragRight (thumb, width * 3 / 10);

        // Three tenths of the slider to the right of the middle, less the thumb's own width.
        const auto moved = [&] { return (lastSet (shown.said (c.type)) - c.min) / (c.max - c.min); };
        EXPECT_TRUE (runMessageLoopUntil ([&] { return moved() > 0.7; }, 5000))
            << "the thumb did not follow the pointer; the slider said: " << shown.said (c.type).joinIntoString (" | ");
        EXPECT_LT (moved(), 0.95) << "it went further than the pointer";
        if (c.gesture)
        {
            ASSERT_TRUE (runMessageLoopUntil ([&] { return shown.said (c.type).contains ("end 0"); }, 5000));
            auto texts = shown.said (c.type);
            texts.removeRange (0, before);
            EXPECT_EQ (texts[0], "begin 0") << texts.joinIntoString (" | ");
            EXPECT_EQ (texts[texts.size() - 1], "end 0") << texts.joinIntoString (" | ");
            EXPECT_EQ (texts.indexOf ("end 0"), texts.size() - 1) << "one gesture: " << texts.joinIntoString (" | ");
        }
    }
}
