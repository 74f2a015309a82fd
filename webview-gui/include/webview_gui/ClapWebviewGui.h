#pragma once

#include "webview_gui/WebviewGui.h"

#include <clap/clap.h>
#include <clap/ext/draft/webview.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace webview_gui {

inline constexpr char CLAP_EXT_WEBVIEW[] = "clap.webview/3";
inline constexpr char CLAP_WINDOW_API_WEBVIEW[] = "webview";

/// The CLAP gui of a plug-in that shows its user interface as a web page ("clap.webview/3").
///
/// Asked for the window API "webview" it makes no window: the host shows the page itself. Asked for
/// "x11" it opens a `WebviewGui` that loads the plug-in's page, serves the page's files from the
/// plug-in's get_resource, hands the page's messages to its receive and shows its messages in the
/// page. It also stands between the plug-in and the native host's "clap.webview/3": a plug-in message
/// goes to this gui's window when one is open and to the host otherwise.
///
/// Owner: the plug-in it serves (in the bridge, each plug-in proxy holds one). Threads: everything is
/// [main-thread] (the CLAP main thread, which is also the thread that runs GTK) except `send`,
/// `sendWithoutWaiting`, the drop count and `host_webview_send`, which a plug-in may call on any thread.
///
/// Lock order: `pointerMapMutex` (shared, by `host_webview_send`) before `webviewMutex`; the native
/// host's send is called holding the first only.
class ClapWebviewGui {
public:
    ClapWebviewGui();
    /// Closes the window and unregisters the object; waits for messages being delivered through it.
    ~ClapWebviewGui();
    ClapWebviewGui(const ClapWebviewGui&) = delete;
    ClapWebviewGui& operator=(const ClapWebviewGui&) = delete;

    /// Registers the object under both addresses (dropping keys of an earlier `init`) and asks both
    /// for "clap.webview/3". Call before the plug-in's own init, so that it may send from there on.
    /// [main-thread]
    void init(const clap_plugin* plugin, const clap_host* host);

    /// The gui create of CLAP: "webview" (floating or not) succeeds without a window; a floating
    /// window is never made; "x11" opens a window for the plug-in's page, replacing an open one only
    /// when the new one could be made. [main-thread]
    bool create(const char* api, bool isFloating);

    /// Closes the window, if one is open. [main-thread]
    void destroyWindow();
    /// Whether a window is open. [main-thread]
    bool hasWindow() const;
    /// The open window, or null. Replaced only by `create` and `destroyWindow`. [main-thread]
    WebviewGui* window() const;
    /// Stores the size and gives it to the window, if one is open. [main-thread]
    void setSize(std::uint32_t newWidth, std::uint32_t newHeight);
    /// Embeds the window into the host's X11 window; false when no window is open or `window` is not
    /// an "x11" window. [main-thread]
    bool setParent(const clap_window* window);
    /// Shows or hides the window; false when no window is open. [main-thread]
    bool setVisible(bool visible);

    /// Delivers a message of this object's plug-in: to the window when one is open, else to the
    /// native host's "clap.webview/3" send. False when neither takes it, for a null `data` with a
    /// size, or over `WebviewGui::maxMessageBytes`. [thread-safe]
    bool send(const void* data, std::uint32_t size);

    /// Delivers a message as `send` does, for a thread that must neither allocate nor wait (a plug-in's
    /// audio thread): to the native host's send while no window is open (which must then be as quick),
    /// else into the window's queue (`WebviewGui::queue`), which the main thread empties into the page.
    /// Either way a message carries at most `WebviewGui::maxQueuedMessageBytes`, so that a host
    /// queue of `WebviewGui::queueBytes` holds any one of them. A larger message, one the queue has
    /// no room for, or one sent while the window is being opened, closed or used by another thread,
    /// is dropped: false, and counted (`droppedSends`). [thread-safe]
    bool sendWithoutWaiting(const void* data, std::uint32_t size);

    /// Counts a message that a thread which must not wait dropped on its way here. [thread-safe]
    void countDroppedSend() noexcept;
    /// Messages dropped so far (by `sendWithoutWaiting` or counted with `countDroppedSend`). [thread-safe]
    std::uint64_t droppedSends() const noexcept;
    /// Says on standard error how many messages were dropped since it last said so, if any.
    /// [main-thread]
    void reportDroppedSends();

    /// The send of the host-side table (`hostWebviewExtension`): finds the object registered under
    /// `host` and delivers through it. A host address that several initialised objects share names no
    /// single plug-in and answers false; plug-ins that share their host call `send` instead. The
    /// object stays registered for the whole delivery, so the native host's send, called from here,
    /// must not init or destroy a gui. [thread-safe]
    static bool host_webview_send(const clap_host* host, const void* data, std::uint32_t size);

    // The object's own CLAP gui table; each function finds its object by the plug-in address.
    static bool gui_is_api_supported(const clap_plugin* plugin, const char* api, bool isFloating);
    static bool gui_get_preferred_api(const clap_plugin* plugin, const char** api, bool* isFloating);
    static bool gui_create(const clap_plugin* plugin, const char* api, bool isFloating);
    static void gui_destroy(const clap_plugin* plugin);
    static bool gui_set_scale(const clap_plugin* plugin, double scale);
    static bool gui_get_size(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
    static bool gui_can_resize(const clap_plugin* plugin);
    static bool gui_get_resize_hints(const clap_plugin* plugin, clap_gui_resize_hints* hints);
    static bool gui_adjust_size(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
    static bool gui_set_size(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height);
    static bool gui_set_parent(const clap_plugin* plugin, const clap_window* window);
    static bool gui_set_transient(const clap_plugin* plugin, const clap_window* window);
    static void gui_suggest_title(const clap_plugin* plugin, const char* title);
    static bool gui_show(const clap_plugin* plugin);
    static bool gui_hide(const clap_plugin* plugin);

    /// The native window platform of a CLAP window API name (none for an unknown one).
    static WebviewGui::Platform platformOf(const char* api);

    const clap_plugin_gui* guiExtension;                // this object's own gui table
    const clap_host_webview* hostWebviewExtension;      // this object's own host-side table
    std::uint32_t width = 400, height = 250;            // [main-thread]
    const clap_plugin* plugin = nullptr;
    const clap_host* host = nullptr;
    char uri[2048] = {};                                // the page URI last obtained by `create`
    const clap_plugin_webview* pluginWebview = nullptr; // the plug-in's extension, if any
    const clap_host_webview* hostWebview = nullptr;     // the native host's extension, if any

    /// Every initialised object under its plug-in address and, while no other object shares it, its
    /// host address. Lookups never insert.
    static std::unordered_map<std::uint64_t, ClapWebviewGui*> pointerMap;
    static std::shared_mutex pointerMapMutex;

private:
    static ClapWebviewGui* find(const void* address); // caller holds pointerMapMutex
    static ClapWebviewGui* findPlugin(const clap_plugin* plugin);
    void registerKeys();
    void unregisterKeys();
    bool getResource(const char* path, WebviewGui::Resource& resource);
    void receive(const unsigned char* data, std::size_t size);

    mutable std::mutex webviewMutex; // keeps `webview` alive while another thread sends through it
    std::unique_ptr<WebviewGui> webview;
    std::atomic<bool> windowOpen{false}; // whether `webview` is set, for a look without the lock
    std::atomic<std::uint64_t> dropped{0};
    std::uint64_t droppedReported = 0; // [main-thread]
    clap_host_webview hostWebviewTable;
    clap_plugin_gui guiTable;
};

} // namespace webview_gui
