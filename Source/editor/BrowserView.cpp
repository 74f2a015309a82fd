/*
 * Chooses the HTML the editor's web view shows, answers that view's resource requests and judges
 * its navigations. The constructor picks `shownPage` and sends the view to the root URL, and the
 * request for that URL comes back through `serve`. Meanwhile a background job downloads the newest
 * page, stores it in the cache and posts `fetchArrived` to the message thread, which picks again
 * and reloads if the text differs. `shownPage` is the one text served as the document, so it has
 * to be set before each `goTo`. Posted callbacks share the `alive` flag and test it before they
 * touch the view.
 */
#include "editor/BrowserView.h"

#include "BinaryData.h"
#include "catalog/PluginCatalog.h"
#include "ChildProcessRunner.h"
#include "ContentOrigin.h"
#include "Paths.h"

namespace
{
constexpr int fetchTimeoutMs = 8000;
constexpr int openerTimeLimitMs = 30000;

bool startsWithIgnoringCase (const juce::String& text, const char* prefix)
{
    return text.startsWithIgnoreCase (prefix);
}

// The colon belongs to the test: "HTTPS:" passes in any case, while a longer scheme that merely
// begins with "http" doesn't.
bool isWebAddress (const juce::String& url)
{
    return startsWithIgnoringCase (url, "http:") || startsWithIgnoringCase (url, "https:");
}

// Copies the bytes, so the caller's buffer may go away afterwards, as the local MemoryBlock in
// `serve` does.
WebResource resourceOf (const void* data, size_t size, const juce::String& mimeType)
{
    WebResource resource;
    const auto* bytes = static_cast<const std::byte*> (data);
    resource.data.assign (bytes, bytes + size);
    resource.mimeType = mimeType;
    return resource;
}

std::optional<WebResource> builtIn (const char* name, const juce::String& mimeType)
{
    int size = 0;
    const char* data = BinaryData::getNamedResource (name, size);
    if (data == nullptr)
        return std::nullopt;
    return resourceOf (data, (size_t) size, mimeType);
}

juce::String builtInPage()
{
    return juce::String::fromUTF8 (BinaryData::index_html, BinaryData::index_htmlSize);
}

// Separates a page from an empty or unrelated body. A missing cache file and a failed download
// both read as empty text and fail here.
bool isPage (const juce::String& text) { return text.containsIgnoreCase ("<html"); }
} // namespace

juce::File cachedPage()
{
    return rack::paths::pageCache().getChildFile ("v" + juce::String (BrowserView::apiVersion)).getChildFile ("index.html");
}

namespace rack::browser
{
juce::String withCrLf (const juce::String& text)
{
    juce::String out;
    // A reserve only: each bare LF adds one byte, so about 64 of them fit before the string has to
    // grow.
    out.preallocateBytes (text.getNumBytesAsUTF8() + 64);
    juce::juce_wchar previous = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // `previous` holds the last input character, not the last one written. In "a\nb\r\nc" the
        // first LF follows 'a' and becomes CR LF, while the second follows CR and is copied as it
        // is; "\n\n" gives two CR LF pairs.
        if (c == '\n' && previous != '\r')
            out << "\r\n";
        else
            out += juce::String::charToString (c);
        previous = c;
    }
    return out;
}

juce::String imageMediaType (const void* data, size_t size)
{
    const auto* b = static_cast<const unsigned char*> (data);
    // RIFF is a container for other formats too, so the tag at bytes 8 to 11 decides, which needs
    // at least 12 bytes. The size is tested first in both checks, so short or empty data is never
    // read past its end.
    if (size >= 12 && std::memcmp (b, "RIFF", 4) == 0 && std::memcmp (b + 8, "WEBP", 4) == 0)
        return "image/webp";
    if (size >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G')
        return "image/png";
    return "image/jpeg";
}

bool cachePage (const juce::String& text)
{
    const auto file = cachedPage();
    if (text == file.loadFileAsString())
        return false;
    if (! rack::paths::makeFolder (file.getParentDirectory()))
        return false;
    const auto part = file.getSiblingFile ("index.html.part");
    // The null line-end argument keeps JUCE from converting the line ends again, since `withCrLf`
    // has already set them; the two false flags give UTF-8 without a byte-order mark.
    if (! part.replaceWithText (withCrLf (text), false, false, nullptr))
        return false;
    // Reached only once the text is completely written, so a failed write leaves the old
    // index.html in place. Both names are in one folder, which makes this a rename rather than a
    // copy.
    return part.moveFileTo (file);
}
} // namespace rack::browser

BrowserView::BrowserView() : alive (std::make_shared<std::atomic<bool>> (true))
{
    starting.setSize (28, 28);
    starting.setInterceptsMouseClicks (false, false);

    web = makeWeb (*this);
    addAndMakeVisible (starting);
    if (web != nullptr)
        addAndMakeVisible (*web);

    shownPage = pageToShow();
    if (web != nullptr)
        web->goTo (resourceProviderRoot());
    fetchPage (false);
}

BrowserView::~BrowserView()
{
    // A `fetchArrived` callback may still be queued on the message thread when the view dies. It
    // holds its own reference to the flag, so it can read false here after the view is gone; both
    // run on the message thread, so the view can't vanish between test and use.
    alive->store (false);
    // `work` goes first among the members below (declared last), stopping the fetch; the web view
    // must not call back into the half-destroyed view meanwhile.
    onMessage = nullptr;
    onResource = nullptr;
}

void BrowserView::send (const juce::var& message)
{
    if (web != nullptr)
        web->emitEventIfVisible ("shell", message);
}

juce::String BrowserView::pageToShow() const
{
    if (overridePage.isNotEmpty())
        return overridePage;
    const auto cached = cachedPage().loadFileAsString();
    if (isPage (cached))
        return cached;
    return builtInPage();
}

void BrowserView::fetchPage (bool reload)
{
    // The job uses `this` only to pass it on to the message-thread callback, and `token` is its
    // own copy of the shared pointer.
    work.launch ([this, token = alive, reload]
    {
        auto overrideUrl = juce::SystemStats::getEnvironmentVariable ("QUORVANE_BROWSER_UI", {});
        auto url = overrideUrl.isNotEmpty()
                       ? overrideUrl
                       : rack::ContentOrigin::get() + "/browser-wasm/ui/v" + juce::String (apiVersion) + "/index.html";
        // The changing time makes each URL new, so an HTTP cache on the way doesn't answer with an
        // older page.
        url << "?t=" << juce::String (juce::Time::currentTimeMillis());

        const auto body = rack::BackgroundWork::download (url, fetchTimeoutMs);
        const auto text = body.isEmpty() ? juce::String()
                                         : juce::String::fromUTF8 (static_cast<const char*> (body.getData()),
                                                                   (int) body.getSize());

        // Read again: the override's page must never reach the cache.
        const bool overridden = juce::SystemStats::getEnvironmentVariable ("QUORVANE_BROWSER_UI", {}).isNotEmpty();
        // The page test keeps an error text or an empty body from replacing a good cached copy.
        if (! overridden && isPage (text))
            rack::browser::cachePage (text);
        // Only an override page travels in memory. An ordinary page goes by way of the cache file,
        // where `pageToShow` finds it, and a failed download hands on empty text.
        const auto handedOn = overridden && isPage (text) ? text : juce::String();

        juce::MessageManager::callAsync ([this, token, handedOn, reload]
        {
            if (token->load())
                fetchArrived (handedOn, reload);
        });
    });
}

void BrowserView::fetchArrived (const juce::String& handedOn, bool reload)
{
    // Empty text leaves an override page from an earlier fetch in force.
    if (handedOn.isNotEmpty())
        overridePage = handedOn;
    const auto page = pageToShow();
    if (page != shownPage || reload)
    {
        shownPage = page;
        if (web != nullptr)
            web->goTo (resourceProviderRoot());
    }
}

void BrowserView::resized()
{
    if (web != nullptr)
        web->setBounds (getLocalBounds());
    starting.setCentrePosition (getWidth() / 2, getHeight() / 2);
}

std::optional<WebResource> BrowserView::serve (const juce::String& requested) const
{
    // "/index.html?t=5" becomes "/index.html"; without this a query would defeat the comparisons
    // below, and `onResource` gets the shortened path too.
    const auto path = requested.upToFirstOccurrenceOf ("?", false, false);
    if (path.isEmpty() || path == "/" || path == "/index.html")
    {
        // The length must be in UTF-8 bytes. A count of characters would cut off the end of a page
        // with non-ASCII text.
        const auto* text = shownPage.toRawUTF8();
        return resourceOf (text, std::strlen (text), "text/html; charset=utf-8");
    }
    if (path == "/logo.svg")
        return builtIn ("quorvane_mark_svg", "image/svg+xml");
    if (path == "/fonts/Montserrat-Regular.ttf")
        return builtIn ("MontserratRegular_ttf", "font/ttf");
    if (path == "/fonts/Montserrat-Bold.ttf")
        return builtIn ("MontserratBold_ttf", "font/ttf");
    if (path.startsWith ("/image/"))
    {
        const auto key = path.fromLastOccurrenceOf ("/", false, false);
        // Entries can share a key, so one without a usable image file is passed over and the
        // search goes on; the first readable image wins.
        for (const auto& entry : images)
        {
            if (PluginCatalog::getKey (PluginCatalog::getDisplayName (entry)) != key)
                continue;
            const auto file = PluginCatalog::getImageFile (entry);
            if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
                continue;
            juce::MemoryBlock bytes;
            // Comparing the sizes rejects a short read, or a file whose size changed while it was
            // read, so that no truncated picture is served.
            if (! file.loadFileAsData (bytes) || (juce::int64) bytes.getSize() != file.getSize())
                continue;
            return resourceOf (bytes.getData(), bytes.getSize(),
                               rack::browser::imageMediaType (bytes.getData(), bytes.getSize()));
        }
        // For the key "abc" this looks up "art_abc_jpg". An unknown name gives no resource, and an
        // image path is not passed on to `onResource`.
        return builtIn (("art_" + key + "_jpg").toRawUTF8(), "image/jpeg");
    }
    if (onResource)
        return onResource (path);
    return std::nullopt;
}

void BrowserView::eventArrived (const juce::String& eventId, const juce::var& payload)
{
    starting.setVisible (false);
    if (eventId == "shell" && onMessage)
        onMessage (payload);
}

juce::String BrowserView::resourceProviderRoot() { return "quorvane://rack/"; }

BrowserView::Navigation BrowserView::judgeNavigation (NavigationStage stage, const juce::String& url)
{
    const bool ownPage = url.startsWith (resourceProviderRoot()) || url == "about:blank";
    switch (stage)
    {
        // A new window never loads in the view, not even one for the rack's own page. This is also
        // the one stage that hands on mailto: addresses.
        case NavigationStage::newWindow:
            return isWebAddress (url) || startsWithIgnoringCase (url, "mailto:") ? Navigation::openExternally
                                                                               : Navigation::refuse;
        // An https: link followed in the top frame passes the `load` stage first and is turned
        // into `openExternally` here; the same address in a sub-frame has only the `load` verdict.
        case NavigationStage::topFrameDocument:
            if (ownPage)
                return Navigation::load;
            return isWebAddress (url) ? Navigation::openExternally : Navigation::refuse;
        case NavigationStage::load:
            // The frame is not known yet: what a sub-frame may load passes here, and the top frame's
            // document is judged again when it arrives.
            if (ownPage || url == "about:srcdoc" || isWebAddress (url) || startsWithIgnoringCase (url, "blob:")
                || startsWithIgnoringCase (url, "data:"))
                return Navigation::load;
            return Navigation::refuse;
    }
    // Reached only by a stage value outside the enum, which is refused.
    return Navigation::refuse;
}

void BrowserView::openExternally (const juce::String& url)
{
    // Runs on the worker so that the message thread doesn't wait for the opener. The job captures
    // a copy of the URL and not the view, and the callback tells the runner when the worker has
    // been asked to stop.
    work.launch ([url]
    {
        rack::ChildProcessRunner::run ({ "xdg-open", url }, openerTimeLimitMs,
                                       [] { return juce::Thread::currentThreadShouldExit(); });
    });
}
