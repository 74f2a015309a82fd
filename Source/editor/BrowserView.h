// The editor's one web view, and all that decides which page it shows.
#pragma once

#include "catalog/BackgroundWork.h"
#include "editor/Spinner.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

/** A file handed to the web view: its bytes, media type and any header fields of its own. */
struct WebResource
{
    std::vector<std::byte> data;
    juce::String mimeType;
    std::vector<std::pair<juce::String, juce::String>> headers;
};

/** The web view of the editor and its page.

    It serves the page, its two fonts, the logo and the catalog's cover images itself, at the root of
    a URL scheme of the rack's own, and hands every other path to `onResource`; each "shell" event
    of the page goes to `onMessage`, and `send` emits one into the page. The page bridge that the
    view puts into every page gives it `window.__JUCE__.backend` (`emitEvent`, `addEventListener`,
    `removeEventListener`), carrying events as JSON both ways.

    It keeps the page current: at once it shows the best copy it has (the cached copy, else the
    built-in one), then fetches the newest copy in the background, from the content server (caching
    it) or from the URL in $QUORVANE_BROWSER_UI (whose page then wins and is never cached), and
    reloads when the page to show changed. A spinner turns behind the web view until the page's
    first event.

    Owner: `RackEditor`. Message thread only, apart from the fetch job, which touches only the cache
    files and what it captured. */
class BrowserView : public juce::Component
{
public:
    /** The page protocol's version, part of the page's download path and cache folder. */
    static constexpr int apiVersion = 3;

    /** The web view of one page, platform code (BrowserView_linux.cpp). */
    class Web : public juce::Component
    {
    public:
        /** Loads `url` afresh, also when it is the page already shown. */
        virtual void goTo (const juce::String& url) = 0;
        /** Emits `eventId` with `payload` into the page; nothing while this component is hidden. */
        virtual void emitEventIfVisible (const juce::String& eventId, const juce::var& payload) = 0;
    };

    BrowserView();
    /** Clears `alive`, then stops the page fetch and waits for it. */
    ~BrowserView() override;

    /** Emits `message` into the page as a "shell" event (dropped while the web view is hidden). */
    void send (const juce::var& message);

    /** The page that should show now: the override page, else the cached page when it holds
        "<html", else the built-in page. */
    juce::String pageToShow() const;

    /** Starts one background fetch of the newest page. With `reload`, the page reloads afterwards
        even when it did not change. */
    void fetchPage (bool reload);

    void resized() override;

    /** Answers the web view's request for `path` (the path as the view gives it, query and all). */
    std::optional<WebResource> serve (const juce::String& path) const;

    /** One event from the page: the first one hides the spinner; "shell" events go to `onMessage`. */
    void eventArrived (const juce::String& eventId, const juce::var& payload);

    /** The root of the view's own URL scheme, where the page lives. */
    static juce::String resourceProviderRoot();

    /** What becomes of a navigation (see `judgeNavigation`). */
    enum class Navigation
    {
        load,          // it goes on
        refuse,        // it does not happen
        openExternally // it does not happen here; the user's browser opens the URL
    };
    /** When a URL is judged: before any frame loads it (the frame is not known then), when the
        top frame's document arrives, or when the page asks for a new window. */
    enum class NavigationStage { load, topFrameDocument, newWindow };

    /** The navigation rules. The top frame shows only the rack's own page (and about:blank); http(s)
        addresses that it is sent to open in the user's browser. Sub-frames may also load http(s),
        blob: and data: documents. file: URLs, other schemes and new windows never load. [thread-safe] */
    static Navigation judgeNavigation (NavigationStage stage, const juce::String& url);

    /** Opens `url` in the user's browser with xdg-open (an argument list, never a shell). */
    void openExternally (const juce::String& url);

    std::function<void (const juce::var&)> onMessage;
    std::function<std::optional<WebResource> (const juce::String& path)> onResource;
    Spinner starting;
    std::unique_ptr<Web> web;
    juce::Array<juce::PluginDescription> images;
    juce::String shownPage;
    juce::String overridePage;
    std::shared_ptr<std::atomic<bool>> alive;
    rack::BackgroundWork work;

private:
    static std::unique_ptr<Web> makeWeb (BrowserView& owner);
    void fetchArrived (const juce::String& handedOn, bool reload);

    JUCE_DECLARE_NON_COPYABLE (BrowserView)
};

/** The cached copy of the page: ~/.cache/Quorvane/Quorvane Browser/ui/v3/index.html. [thread-safe] */
juce::File cachedPage();

namespace rack::browser
{
/** `text` with every bare LF turned into CR LF (CR LF pairs stay). [thread-safe] */
juce::String withCrLf (const juce::String& text);

/** The media type of cover image bytes by their first bytes: WebP, PNG, else JPEG. [thread-safe] */
juce::String imageMediaType (const void* data, size_t size);

/** Writes `text` (CR LF line ends) as the cached page through its ".part" sibling, unless the cache
    holds that text already. False when nothing was written. [thread-safe] */
bool cachePage (const juce::String& text);
} // namespace rack::browser
