// The web view of `BrowserView` on Linux: a WebKitGTK window of the project's web-view layer,
// embedded through XEmbed, its GLib main context pumped from the message thread.
//
// The page bridge gives the page the `window.__JUCE__.backend` object of JUCE's web views and
// carries its events over the layer's byte channel as the UTF-8 JSON text
// {"eventId": ..., "payload": ...}: the page posts the bytes to its own window (the layer forwards
// exactly those, from the top frame, to the native side), and the native side dispatches them to
// the page as a "message" event without a source, which the bridge takes before any page script
// sees it.

#include "editor/BrowserView.h"
#include "editor/XEmbedFollower.h"
#include "GlibPump.h"

#include <juce_gui_extra/juce_gui_extra.h>
#include <webview_gui/WebviewGui.h>

namespace
{
// The first line makes a second injection into the same document harmless. `emitEvent` posts a
// buffer to the page's own window, transferring it rather than copying it. Such a message has the
// window as its source, so the listener below ignores it and the page's events don't loop back to
// its own listeners. Native messages have a null source and an empty origin; they are caught in
// the capture phase and stopped there. `emitByBackend` walks a copy of the listener list, so a
// listener may remove itself while it is called, and one that throws doesn't keep the rest from
// running.
constexpr const char* pageBridge = R"js((() => {
  if (window.__JUCE__ && window.__JUCE__.backend) return;
  const listeners = new Map();
  let lastId = 0;
  const post = (text) => {
    const bytes = new TextEncoder().encode(text);
    window.postMessage(bytes.buffer, '*', [bytes.buffer]);
  };
  const backend = Object.freeze({
    addEventListener(eventId, fn) {
      const id = ++lastId;
      if (!listeners.has(eventId)) listeners.set(eventId, new Map());
      listeners.get(eventId).set(id, fn);
      return [eventId, id];
    },
    removeEventListener(token) {
      const forEvent = Array.isArray(token) ? listeners.get(token[0]) : undefined;
      if (forEvent) forEvent.delete(token[1]);
    },
    emitEvent(eventId, payload) {
      post(JSON.stringify({ eventId: String(eventId), payload: payload === undefined ? null : payload }));
    },
    emitByBackend(eventId, payloadText) {
      const forEvent = listeners.get(eventId);
      if (!forEvent) return;
      const payload = JSON.parse(payloadText);
      for (const fn of [...forEvent.values()]) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    }
  });
  Object.defineProperty(window, '__JUCE__', {
    value: Object.freeze({ backend, initialisationData: Object.freeze({}), postMessage: post }),
    writable: false, configurable: false
  });
  window.addEventListener('message', (event) => {
    if (event.source !== null || !(event.data instanceof ArrayBuffer) || event.origin !== '') return;
    event.stopImmediatePropagation();
    let message;
    try { message = JSON.parse(new TextDecoder().decode(event.data)); } catch (e) { return; }
    if (message && typeof message.eventId === 'string')
      backend.emitByBackend(message.eventId, JSON.stringify(message.payload));
  }, true);
})();)js";

// `load` leaves the switch and shares the last return, which also covers a kind the switch doesn't
// name.
BrowserView::NavigationStage stageOf (webview_gui::WebviewGui::Navigation::Kind kind)
{
    using Kind = webview_gui::WebviewGui::Navigation::Kind;
    switch (kind)
    {
        case Kind::topFrameDocument: return BrowserView::NavigationStage::topFrameDocument;
        case Kind::newWindow: return BrowserView::NavigationStage::newWindow;
        case Kind::load: break;
    }
    return BrowserView::NavigationStage::load;
}

// Joins the layer's web view to the component tree: requests, navigations and page events go to
// `owner`, while URLs, events and sizes go to `gui`. If `gui` can't be created, the object stays
// an empty component, which is why the methods test for null.
class LinuxWeb final : public BrowserView::Web
{
public:
    explicit LinuxWeb (BrowserView& ownerToUse) : owner (ownerToUse)
    {
        webview_gui::WebviewGui::AppOptions options;
        options.scheme = BrowserView::resourceProviderRoot().upToFirstOccurrenceOf (":", false, false).toStdString();
        options.startScript = pageBridge;
        options.backgroundArgb = 0xff0a0a10; // no compositor under the plug: the editor's own colour
        options.corsEnabled = true;          // effect pages' sandboxed frames fetch their own files
        options.allowNavigation = [this] (const webview_gui::WebviewGui::Navigation& navigation)
        {
            const auto url = juce::String::fromUTF8 (navigation.url.c_str());
            const auto verdict = BrowserView::judgeNavigation (stageOf (navigation.kind), url);
            if (verdict == BrowserView::Navigation::openExternally)
                owner.openExternally (url);
            // Only `load` lets the view go on. For `openExternally` the browser was started above,
            // and false keeps the address from loading here as well.
            return verdict == BrowserView::Navigation::load;
        };
        // Starting on about:blank means the page isn't requested before `BrowserView` has set
        // `shownPage` and called `goTo`.
        gui = webview_gui::WebviewGui::create (
            webview_gui::WebviewGui::Platform::x11, "about:blank",
            [this] (const char* path, webview_gui::WebviewGui::Resource& resource)
            {
                const auto answer = owner.serve (juce::String::fromUTF8 (path));
                if (! answer)
                    return false;
                const auto* bytes = reinterpret_cast<const unsigned char*> (answer->data.data());
                // The bytes are copied because `answer` ends with this call.
                resource.bytes.assign (bytes, bytes + answer->data.size());
                resource.mimeType = answer->mimeType.toStdString();
                for (const auto& [name, value] : answer->headers)
                    resource.headers.emplace_back (name.toStdString(), value.toStdString());
                return true;
            },
            std::move (options));
        if (gui == nullptr)
            return;
        // In place before `goTo` loads the page, so that the page's first event, which hides the
        // spinner, isn't lost.
        gui->onMessage = [this] (const unsigned char* data, std::size_t size) { received (data, size); };
        gui->attach (0);
        // Wraps the window that `gui` already has, hence after `attach`. The first flag lets it
        // take keyboard focus; the second keeps the foreign window from resizing the component, so
        // `resized` alone sets the size.
        embed = std::make_unique<juce::XEmbedComponent> ((unsigned long) gui->windowId(), true, false);
        follower = std::make_unique<XEmbedFollower> (*embed);
        addAndMakeVisible (*embed);
    }

    ~LinuxWeb() override
    {
        // Events are cut off first, so none reaches an object being torn down. The rest goes in
        // reverse order of creation: the follower refers to `embed`, and `embed` shows the window
        // that `gui` owns.
        if (gui != nullptr)
            gui->onMessage = nullptr;
        follower.reset();
        embed.reset();
        gui.reset();
    }

    void goTo (const juce::String& url) override
    {
        if (gui != nullptr)
            gui->load (url.toStdString());
    }

    void emitEventIfVisible (const juce::String& eventId, const juce::var& payload) override
    {
        // `isVisible` is this component's own flag; a hidden parent doesn't count.
        if (gui == nullptr || ! isVisible())
            return;
        // The `juce::var` made below takes over the reference-counted object, so nothing deletes
        // it by hand. Event "shell" with payload 5 becomes {"eventId": "shell", "payload": 5}.
        auto* message = new juce::DynamicObject();
        message->setProperty ("eventId", eventId);
        message->setProperty ("payload", payload);
        const auto text = juce::JSON::toString (juce::var (message), true);
        // The byte count leaves out the terminating zero, which the bridge's JSON.parse would
        // reject.
        gui->send (reinterpret_cast<const unsigned char*> (text.toRawUTF8()), text.getNumBytesAsUTF8());
    }

    void resized() override
    {
        if (embed != nullptr)
            embed->setBounds (getLocalBounds());
        // X11 allows no window of zero width or height, and a component has size 0 until it is
        // laid out.
        if (gui != nullptr)
            gui->setSize (juce::jmax (1, getWidth()), juce::jmax (1, getHeight()));
    }

private:
    void received (const unsigned char* data, std::size_t size)
    {
        const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
        juce::var message;
        // Valid JSON that isn't an object, such as a bare 5, is dropped like broken text. Neither
        // reaches `eventArrived`, so neither hides the spinner.
        if (juce::JSON::parse (text, message).failed() || ! message.isObject())
            return;
        const auto eventId = message["eventId"];
        if (! eventId.isString())
            return;
        owner.eventArrived (eventId.toString(), message["payload"]);
    }

    BrowserView& owner;
    // Shared by all web views in the process. As it is declared before `gui`, it is built earlier
    // and destroyed later, so the GLib pump outlasts the web view that depends on it.
    juce::SharedResourcePointer<GlibPump> pump;
    std::unique_ptr<webview_gui::WebviewGui> gui;
    std::unique_ptr<juce::XEmbedComponent> embed;
    std::unique_ptr<XEmbedFollower> follower;
};
} // namespace

std::unique_ptr<BrowserView::Web> BrowserView::makeWeb (BrowserView& owner) { return std::make_unique<LinuxWeb> (owner); }
