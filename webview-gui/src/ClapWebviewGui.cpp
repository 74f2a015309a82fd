/*
 * Connects a CLAP plug-in's web page to a window and carries messages between them. init registers
 * the object under its plug-in and host addresses, and the static callbacks use that map to get
 * from a CLAP pointer back to the object. create asks the plug-in for a page address and opens a
 * window, or opens none for the webview API; messages then go to the window if there is one and
 * otherwise to the host. pointerMapMutex guards the maps, webviewMutex the window pointer.
 */
#include "webview_gui/ClapWebviewGui.h"

#include "webview_gui/FolderFiles.h"
#include "webview_gui/PageAddress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace webview_gui {

std::unordered_map<std::uint64_t, ClapWebviewGui*> ClapWebviewGui::pointerMap;
std::shared_mutex ClapWebviewGui::pointerMapMutex;

namespace {

// Every initialised object per host address, guarded by pointerMapMutex: a host address stands for
// one gui in pointerMap only while exactly one object uses it.
std::unordered_map<std::uint64_t, std::vector<ClapWebviewGui*>>& hostUsers() {
    static std::unordered_map<std::uint64_t, std::vector<ClapWebviewGui*>> users;
    return users;
}

std::uint64_t keyOf(const void* address) { return reinterpret_cast<std::uintptr_t>(address); }

// Cuts text that does not fit and still terminates it. The "%s" keeps percent signs in texts such
// as "no%20plugin" from being read as formats.
void setUriText(char (&uri)[2048], const char* text) { std::snprintf(uri, sizeof uri, "%s", text); }

// Collects the bytes a plug-in streams for one resource, up to the resource cap.
struct ResourceSink {
    std::vector<unsigned char>* bytes;
    // Stays set after a refused write, so getResource drops the partial resource even if the
    // plug-in ignores the -1 and reports success.
    bool refused = false;

    static std::int64_t write(const clap_ostream* stream, const void* buffer, std::uint64_t size) {
        auto* sink = static_cast<ResourceSink*>(stream->ctx);
        if (size == 0)
            return 0;
        // Compared with the room left, because adding size to the bytes held could overflow. The
        // subtraction needs a vector that starts within the cap; refused writes keep it there.
        if (buffer == nullptr || size > helpers::maxResourceBytes - sink->bytes->size()) {
            sink->refused = true;
            return -1;
        }
        // The plug-in calls this through a C function pointer, so a failed allocation becomes an
        // error code instead of an exception passing through its code.
        try {
            const auto* first = static_cast<const unsigned char*>(buffer);
            sink->bytes->insert(sink->bytes->end(), first, first + size);
        } catch (const std::bad_alloc&) {
            sink->refused = true;
            return -1;
        }
        return static_cast<std::int64_t>(size);
    }
};

} // namespace

// The extension pointers take only addresses inside this object, so the tables may be filled after
// them. The tables are filled by position: entries must keep the order of the CLAP structs, or a
// host would call the wrong function.
ClapWebviewGui::ClapWebviewGui()
    : guiExtension(&guiTable), hostWebviewExtension(&hostWebviewTable), hostWebviewTable{&host_webview_send},
      guiTable{&gui_is_api_supported, &gui_get_preferred_api, &gui_create,        &gui_destroy,
               &gui_set_scale,        &gui_get_size,          &gui_can_resize,    &gui_get_resize_hints,
               &gui_adjust_size,      &gui_set_size,          &gui_set_parent,    &gui_set_transient,
               &gui_suggest_title,    &gui_show,              &gui_hide} {}

ClapWebviewGui::~ClapWebviewGui() {
    unregisterKeys(); // waits for deliveries through host_webview_send
    destroyWindow();
}

void ClapWebviewGui::registerKeys() {
    const std::unique_lock<std::shared_mutex> lock(pointerMapMutex);
    if (plugin != nullptr)
        pointerMap[keyOf(plugin)] = this;
    if (host != nullptr) {
        auto& users = hostUsers()[keyOf(host)];
        users.push_back(this);
        // A second object makes the host address ambiguous, so the entry is removed instead of
        // pointing at either. Registering A maps the host, registering B unmaps it, and when B
        // leaves, unregisterKeys maps it to A again.
        if (users.size() == 1)
            pointerMap[keyOf(host)] = this;
        else
            pointerMap.erase(keyOf(host));
    }
}

void ClapWebviewGui::unregisterKeys() {
    const std::unique_lock<std::shared_mutex> lock(pointerMapMutex);
    if (plugin != nullptr) {
        const auto found = pointerMap.find(keyOf(plugin));
        // Another object may have registered the same plug-in since then; its entry must stay.
        if (found != pointerMap.end() && found->second == this)
            pointerMap.erase(found);
    }
    if (host != nullptr) {
        const auto found = hostUsers().find(keyOf(host));
        if (found == hostUsers().end())
            return;
        auto& users = found->second;
        users.erase(std::remove(users.begin(), users.end(), this), users.end());
        if (users.size() == 1)
            pointerMap[keyOf(host)] = users.front();
        else
            pointerMap.erase(keyOf(host));
        if (users.empty())
            hostUsers().erase(found);
    }
}

// Can be called again: the old keys go first, while plugin and host still hold the addresses they
// were registered under. A null argument leaves that side without key and extension.
void ClapWebviewGui::init(const clap_plugin* newPlugin, const clap_host* newHost) {
    unregisterKeys();
    plugin = newPlugin;
    host = newHost;
    registerKeys();
    pluginWebview = plugin != nullptr && plugin->get_extension != nullptr
                        ? static_cast<const clap_plugin_webview*>(plugin->get_extension(plugin, CLAP_EXT_WEBVIEW))
                        : nullptr;
    hostWebview = host != nullptr && host->get_extension != nullptr
                      ? static_cast<const clap_host_webview*>(host->get_extension(host, CLAP_EXT_WEBVIEW))
                      : nullptr;
}

WebviewGui::Platform ClapWebviewGui::platformOf(const char* api) {
    if (api == nullptr)
        return WebviewGui::Platform::none;
    if (std::strcmp(api, CLAP_WINDOW_API_X11) == 0)
        return WebviewGui::Platform::x11;
    if (std::strcmp(api, CLAP_WINDOW_API_COCOA) == 0)
        return WebviewGui::Platform::cocoa;
    if (std::strcmp(api, CLAP_WINDOW_API_WIN32) == 0)
        return WebviewGui::Platform::win32;
    return WebviewGui::Platform::none;
}

// For the webview API this returns true without opening a window; other floating requests fail. An
// open window is replaced only once the new one exists, so a failed create leaves it in place.
bool ClapWebviewGui::create(const char* api, bool isFloating) {
    if (api == nullptr)
        return false;
    const bool webviewApi = std::strcmp(api, CLAP_WINDOW_API_WEBVIEW) == 0;
    if (isFloating || webviewApi)
        return webviewApi;

    // The page URI, or a short text page saying why there is none.
    std::memset(uri, 0, sizeof uri);
    if (pluginWebview == nullptr || pluginWebview->get_uri == nullptr) {
        setUriText(uri, "data:text/html,no%20plugin%20webview%20ext");
    } else {
        const std::int32_t count = pluginWebview->get_uri(plugin, uri, sizeof uri - 1);
        uri[sizeof uri - 1] = '\0';
        // The returned count decides, not the text: 2048 or more is taken as too long for the
        // buffer, less than 1 as an error.
        if (count >= static_cast<std::int32_t>(sizeof uri))
            setUriText(uri, "data:text/html,URI%20too%20long");
        else if (count < 1)
            setUriText(uri, "data:text/html,get_uri%20error");
    }
    std::string page(uri);
    if (!helpers::hasScheme(page) && (page.empty() || page.front() != '/'))
        page.insert(0, "/");

    const auto platform = platformOf(api);
    std::unique_ptr<WebviewGui> window;
    if (const auto localPath = helpers::localPathOfFileUri(page)) {
        // A local page: only its own folder is readable.
        const auto firstOther = localPath->find_first_not_of('/');
        // For a localPath of /tmp/ui/index.html, path is tmp/ui/index.html, folder ends up as
        // /tmp/ui and pageInFolder as /index.html. A file directly under the root gives the folder
        // / and a page without a leading slash.
        const std::string path = firstOther == std::string::npos ? std::string() : localPath->substr(firstOther);
        const auto lastSlash = path.rfind('/');
        std::string folder = lastSlash == std::string::npos ? std::string() : path.substr(0, lastSlash);
        const std::string pageInFolder = path.substr(folder.size());
        if (folder.empty() || folder.front() != '/')
            folder.insert(0, "/");
        window = WebviewGui::create(platform, pageInFolder, folder);
    } else {
        // The callback keeps this object's address, so the window must not outlive the object; the
        // destructor ensures that through destroyWindow.
        window = WebviewGui::create(platform, page, [this](const char* path, WebviewGui::Resource& resource) {
            return getResource(path, resource);
        });
    }
    if (!window)
        return false;

    // Handler and size are set before the window is published under the lock, so no sender meets a
    // half-prepared one.
    window->onMessage = [this](const unsigned char* data, std::size_t size) { receive(data, size); };
    window->setSize(width, height);
    // Lives outside the locked block, so the old window is destroyed after webviewMutex is
    // released and its closing cannot block on that lock.
    std::unique_ptr<WebviewGui> previous;
    {
        const std::lock_guard<std::mutex> lock(webviewMutex);
        previous = std::move(webview);
        webview = std::move(window);
        windowOpen.store(true);
    }
    return true;
}

// Lets the plug-in stream a file of the page into resource.bytes through ResourceSink. The bytes
// are emptied on failure, so the caller never gets half a resource.
bool ClapWebviewGui::getResource(const char* path, WebviewGui::Resource& resource) {
    if (pluginWebview == nullptr || pluginWebview->get_resource == nullptr)
        return false;
    char mime[256] = {};
    ResourceSink sink{&resource.bytes};
    const clap_ostream stream{&sink, &ResourceSink::write};
    const bool found = pluginWebview->get_resource(plugin, path, mime, sizeof mime - 1, &stream);
    mime[sizeof mime - 1] = '\0';
    if (!found || sink.refused) {
        if (sink.refused)
            std::fprintf(stderr, "webview: refused page resource of more than %llu bytes: %s\n",
                         static_cast<unsigned long long>(helpers::maxResourceBytes), path);
        resource.bytes.clear();
        return false;
    }
    resource.mimeType = mime;
    return true;
}

void ClapWebviewGui::receive(const unsigned char* data, std::size_t size) {
    // The plug-in takes a 32-bit size. A longer message is dropped whole, since the cast would cut
    // its length.
    if (pluginWebview == nullptr || pluginWebview->receive == nullptr || size > std::numeric_limits<std::uint32_t>::max())
        return;
    pluginWebview->receive(plugin, data, static_cast<std::uint32_t>(size));
}

void ClapWebviewGui::destroyWindow() {
    {
        // Declared before the lock and therefore destroyed after it: the window closes with
        // webviewMutex free.
        std::unique_ptr<WebviewGui> closing;
        const std::lock_guard<std::mutex> lock(webviewMutex);
        windowOpen.store(false);
        closing = std::move(webview);
    }
    reportDroppedSends();
}

bool ClapWebviewGui::hasWindow() const {
    const std::lock_guard<std::mutex> lock(webviewMutex);
    return webview != nullptr;
}

// The lock does not protect the pointer after the return; the caller must rule out a create or
// destroyWindow while using it.
WebviewGui* ClapWebviewGui::window() const {
    const std::lock_guard<std::mutex> lock(webviewMutex);
    return webview.get();
}

// The size is kept even without a window, so create can give it to the next one and gui_get_size
// can report it.
void ClapWebviewGui::setSize(std::uint32_t newWidth, std::uint32_t newHeight) {
    width = newWidth;
    height = newHeight;
    const std::lock_guard<std::mutex> lock(webviewMutex);
    if (webview)
        webview->setSize(width, height);
}

bool ClapWebviewGui::setParent(const clap_window* window) {
    const std::lock_guard<std::mutex> lock(webviewMutex);
    // clap_window keeps its handle in a union, so x11 may be read only after api has been
    // compared.
    if (!webview || window == nullptr || window->api == nullptr || std::strcmp(window->api, CLAP_WINDOW_API_X11) != 0)
        return false;
    return webview->attach(window->x11);
}

bool ClapWebviewGui::setVisible(bool visible) {
    const std::lock_guard<std::mutex> lock(webviewMutex);
    if (!webview)
        return false;
    webview->setVisible(visible);
    return true;
}

// Waits for webviewMutex, so it can block. The answer of an open window is final; the host is
// tried only when there is none.
bool ClapWebviewGui::send(const void* data, std::uint32_t size) {
    if ((data == nullptr && size != 0) || size > WebviewGui::maxMessageBytes)
        return false;
    {
        const std::lock_guard<std::mutex> lock(webviewMutex);
        if (webview)
            return webview->send(static_cast<const unsigned char*>(data), size);
    }
    if (hostWebview != nullptr && hostWebview->send != nullptr)
        return hostWebview->send(host, data, size);
    return false;
}

// The counterpart of send for a thread that must not wait: it tries the mutex once and queues
// instead of sending. A message is dropped and counted when it is too large, the lock is taken or
// the queue refuses it; with no receiver at all it is just refused.
bool ClapWebviewGui::sendWithoutWaiting(const void* data, std::uint32_t size) {
    if (data == nullptr && size != 0)
        return false;
    if (size > WebviewGui::maxQueuedMessageBytes) {
        countDroppedSend();
        return false;
    }
    // Read without the mutex, so with no window the message goes to the host without touching the
    // lock. The window may still close right after this, hence the second test of webview under
    // the lock.
    if (windowOpen.load()) {
        const std::unique_lock<std::mutex> lock(webviewMutex, std::try_to_lock);
        if (!lock.owns_lock() || (webview && !webview->queue(static_cast<const unsigned char*>(data), size))) {
            countDroppedSend();
            return false;
        }
        if (webview)
            return true;
    }
    if (hostWebview != nullptr && hostWebview->send != nullptr)
        return hostWebview->send(host, data, size);
    return false;
}

void ClapWebviewGui::countDroppedSend() noexcept { dropped.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t ClapWebviewGui::droppedSends() const noexcept { return dropped.load(std::memory_order_relaxed); }

// Logs only what was added since the last report: with 7 reported and 10 counted it prints 3.
// destroyWindow calls it, which keeps the logging out of sendWithoutWaiting.
void ClapWebviewGui::reportDroppedSends() {
    const std::uint64_t count = droppedSends();
    if (count == droppedReported)
        return;
    std::fprintf(stderr, "webview: dropped %llu page messages sent from the audio thread (no room for them, or "
                         "their way was busy)\n",
                 static_cast<unsigned long long>(count - droppedReported));
    droppedReported = count;
}

bool ClapWebviewGui::host_webview_send(const clap_host* host, const void* data, std::uint32_t size) {
    // Held for the whole delivery, so the object cannot be destroyed under it.
    const std::shared_lock<std::shared_mutex> lock(pointerMapMutex);
    ClapWebviewGui* gui = find(host);
    return gui != nullptr && gui->send(data, size);
}

// The caller must hold pointerMapMutex, shared or exclusive. No lock is taken here because one
// thread must not lock a std::shared_mutex twice.
ClapWebviewGui* ClapWebviewGui::find(const void* address) {
    const auto found = pointerMap.find(keyOf(address));
    return found != pointerMap.end() ? found->second : nullptr;
}

// The lock ends with the return, so the gui callbacks rely on the object living until they are
// done; only host_webview_send keeps the lock throughout.
ClapWebviewGui* ClapWebviewGui::findPlugin(const clap_plugin* plugin) {
    if (plugin == nullptr)
        return nullptr;
    const std::shared_lock<std::shared_mutex> lock(pointerMapMutex);
    return find(plugin);
}

bool ClapWebviewGui::gui_is_api_supported(const clap_plugin*, const char* api, bool isFloating) {
    if (api == nullptr)
        return false;
    // The same rule as in create, so a host is not offered a floating window that create would
    // turn down.
    const bool webviewApi = std::strcmp(api, CLAP_WINDOW_API_WEBVIEW) == 0;
    if (isFloating || webviewApi)
        return webviewApi;
    return WebviewGui::supports(platformOf(api));
}

bool ClapWebviewGui::gui_get_preferred_api(const clap_plugin*, const char** api, bool* isFloating) {
    if (api != nullptr)
        *api = CLAP_WINDOW_API_WEBVIEW;
    if (isFloating != nullptr)
        *isFloating = false;
    return true;
}

bool ClapWebviewGui::gui_create(const clap_plugin* plugin, const char* api, bool isFloating) {
    ClapWebviewGui* gui = findPlugin(plugin);
    return gui != nullptr && gui->create(api, isFloating);
}

void ClapWebviewGui::gui_destroy(const clap_plugin* plugin) {
    if (ClapWebviewGui* gui = findPlugin(plugin))
        gui->destroyWindow();
}

bool ClapWebviewGui::gui_set_scale(const clap_plugin*, double) { return true; }

bool ClapWebviewGui::gui_get_size(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height) {
    ClapWebviewGui* gui = findPlugin(plugin);
    if (gui == nullptr)
        return false;
    if (width != nullptr)
        *width = gui->width;
    if (height != nullptr)
        *height = gui->height;
    return true;
}

bool ClapWebviewGui::gui_can_resize(const clap_plugin*) { return true; }

bool ClapWebviewGui::gui_get_resize_hints(const clap_plugin*, clap_gui_resize_hints* hints) {
    if (hints != nullptr)
        *hints = clap_gui_resize_hints{true, true, false, 0, 0};
    return true;
}

bool ClapWebviewGui::gui_adjust_size(const clap_plugin*, std::uint32_t*, std::uint32_t*) { return true; }

bool ClapWebviewGui::gui_set_size(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height) {
    ClapWebviewGui* gui = findPlugin(plugin);
    if (gui == nullptr)
        return false;
    gui->setSize(width, height);
    return true;
}

bool ClapWebviewGui::gui_set_parent(const clap_plugin* plugin, const clap_window* window) {
    ClapWebviewGui* gui = findPlugin(plugin);
    return gui != nullptr && gui->setParent(window);
}

bool ClapWebviewGui::gui_set_transient(const clap_plugin*, const clap_window*) { return false; }

void ClapWebviewGui::gui_suggest_title(const clap_plugin*, const char*) {}

bool ClapWebviewGui::gui_show(const clap_plugin* plugin) {
    ClapWebviewGui* gui = findPlugin(plugin);
    return gui != nullptr && gui->setVisible(true);
}

bool ClapWebviewGui::gui_hide(const clap_plugin* plugin) {
    ClapWebviewGui* gui = findPlugin(plugin);
    return gui != nullptr && gui->setVisible(false);
}

} // namespace webview_gui
