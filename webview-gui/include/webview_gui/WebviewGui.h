#pragma once

#include "webview_gui/MessageRing.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace webview_gui {

/// A native web-view window showing one page (WebKitGTK on X11).
///
/// It loads a page from a URL, from a local folder, or through its own URL scheme "webview-gui",
/// whose requests it answers from a resource callback. Bytes travel both ways: the page posts them to
/// its parent frame (window.parent.postMessage with an ArrayBuffer or typed array) and they reach
/// `onMessage`; `send` delivers bytes to the page as a "message" event whose data is an ArrayBuffer.
/// Only messages of the document the window loaded are passed on: not those of sub-frames, nor of a
/// document of another origin that the page navigated to.
///
/// Owner: whoever called `create` (for plug-in pages, `ClapWebviewGui`). Threads: a main-thread
/// object: every member except `send` runs on the one thread that uses GTK (the thread that created
/// the first window and pumps the GLib main context with `pumpPendingEvents`); the resource callback
/// and `onMessage` are called there. No blocking GTK main loop is ever run here.
class WebviewGui {
public:
    /// CLAP's numbering of native window APIs.
    enum class Platform { none = 0, win32 = 1, cocoa = 2, x11 = 3 };

    struct Resource {
        std::string mimeType;              // preset to the media type of the path's extension
        std::vector<unsigned char> bytes;  // the body
        /// Header fields added to the answer's own (Content-Length, Content-Type, Cache-Control).
        std::vector<std::pair<std::string, std::string>> headers;
    };
    /// Answers true with the resource filled in, or false for "not found" (status 404).
    using ResourceCallback = std::function<bool(const char* path, Resource& resource)>;
    using MessageCallback = std::function<void(const unsigned char* data, std::size_t size)>;

    /// The largest message `send` accepts (100 MiB).
    static constexpr std::size_t maxMessageBytes = 104857600;

    /// Whether windows can be made for the platform: only x11 here. [thread-safe]
    static bool supports(Platform platform);

    /// A window whose page is `uri` (a path or URL; a path is taken inside the window's own scheme,
    /// "index.html" loads webview-gui:///index.html) and whose scheme requests go to `getResource`.
    /// Null for an unsupported platform, a URI that names no document, or no display. [main-thread]
    static std::unique_ptr<WebviewGui> create(Platform platform, const std::string& uri, ResourceCallback getResource);

    /// A window that loads the absolute `url` unchanged, with no resource callback. [main-thread]
    static std::unique_ptr<WebviewGui> create(Platform platform, const std::string& url);

    /// A window that loads `page` (a path inside `folder`) and may read only files inside `folder`
    /// (they are served through the window's own scheme; symbolic links leading out of the folder
    /// are not followed, files over 100 MiB are refused). An empty folder means the second form with
    /// `page` as the URL. [main-thread]
    static std::unique_ptr<WebviewGui> create(Platform platform, const std::string& page, const std::string& folder);

    /// A navigation that a window for an application's own page asks about (see `AppOptions`).
    struct Navigation {
        enum class Kind {
            load,             // a document is about to load in the top frame or a sub-frame
            topFrameDocument, // the top frame's document has arrived and is about to replace the page
            newWindow         // the page asked for a new window; none is ever opened
        };
        Kind kind;
        std::string url;
    };
    /// Answers whether the navigation may go on (for `newWindow` the answer is not used).
    using NavigationCallback = std::function<bool(const Navigation&)>;

    /// What a window showing an application's own page (rather than a plug-in's) adds.
    struct AppOptions {
        /// A URI scheme of the application's own, registered once per process: every request
        /// "<scheme>://<host>/<path>" of it goes to the resource callback as "/<path>" (no query).
        std::string scheme;
        /// Runs in the top frame's page world at document start, before the page's own scripts.
        std::string startScript;
        /// Asked about every navigation; empty: everything loads.
        NavigationCallback allowNavigation;
        /// The colour the view shows where the page draws nothing, 0xAARRGGBB.
        std::uint32_t backgroundArgb = 0xffffffff;
        /// Whether documents of other origins (sandboxed frames among them) may fetch the scheme's
        /// files; each answer still allows or refuses that with its own CORS header fields.
        bool corsEnabled = false;
    };

    /// A window for an application's own page: `url` (absolute, normally of `options.scheme`) is
    /// loaded, the scheme's requests go to `getResource`. Null for an unsupported platform, a URL
    /// without a scheme, an empty scheme or no display. [main-thread]
    static std::unique_ptr<WebviewGui> create(Platform platform, const std::string& url, ResourceCallback getResource,
                                              AppOptions options);

    /// Loads `url` (absolute) in place of the current page, also when it is the same URL. [main-thread]
    void load(const std::string& url);

    /// Runs the pending GLib/GTK events of the main context without waiting, so that a host's own
    /// message loop can drive the windows (call it from a timer). [main-thread]
    static void pumpPendingEvents();

    /// Closes the window. Callbacks that WebKit still delivers for it are ignored; it may be deleted
    /// from inside its own callbacks. [main-thread]
    ~WebviewGui();

    WebviewGui(const WebviewGui&) = delete;
    WebviewGui& operator=(const WebviewGui&) = delete;

    /// Embeds the window into the X11 window `parentWindow` (an XEmbed plug reparented into it), or,
    /// for 0, into a plug of its own that an XEmbed socket can take by `windowId`. Attaching again
    /// moves the page to the new parent. [main-thread]
    bool attach(std::uintptr_t parentWindow);

    /// The X11 id of the window's plug; 0 before `attach`. [main-thread]
    unsigned long windowId() const;

    /// Sets the window's size in pixels. [main-thread]
    void setSize(double width, double height);

    /// Shows (the default once attached) or hides the window. [main-thread]
    void setVisible(bool visible);

    /// Delivers `size` bytes to the page as a "message" event. The bytes are copied; on another thread
    /// than the main thread they are handed over to it, in order. Nothing is queued in the page: a
    /// message sent before the page listens is not seen. False (and nothing sent) for a null `data`
    /// with a size, or a size over `maxMessageBytes`. [thread-safe]
    bool send(const unsigned char* data, std::size_t size);

    /// The largest message `queue` takes (256 KiB), and so the largest a thread that must not
    /// allocate or wait may send (`ClapWebviewGui::sendWithoutWaiting`).
    static constexpr std::size_t maxQueuedMessageBytes = 256 * 1024;
    /// Bytes of the queue that `queue` fills: each message takes its size and 4 bytes more, so that
    /// an empty queue holds one message of `maxQueuedMessageBytes`.
    static constexpr std::size_t queueBytes = MessageRing::headerBytes + maxQueuedMessageBytes;

    /// Delivers `size` bytes to the page as `send` does, but neither allocates nor waits: they are
    /// copied into the window's own queue (of `queueBytes`, made with the window), which the main
    /// thread empties into the page within a few milliseconds of pumping, in order with `send`'s
    /// messages of the same thread. False, with nothing queued, for a null `data` with a size, a size
    /// over `maxQueuedMessageBytes`, or when the queue has no room for the message now. Calls must
    /// not overlap (one caller at a time, on any thread; the window must live until the call
    /// returns). [thread-safe]
    bool queue(const unsigned char* data, std::size_t size) noexcept;

    /// The URL the window loaded. [main-thread]
    const std::string& pageUrl() const;

    /// Receives the page's messages; empty until the owner sets it. [main-thread]
    MessageCallback onMessage;

    struct Impl;

private:
    explicit WebviewGui(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl;
};

} // namespace webview_gui
