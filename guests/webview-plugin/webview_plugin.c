/* A CLAP plug-in with a web page ("clap.webview/3"), for the bridge's webview tests. Built at both
 * widths.
 *
 *   "test.webview.files"   names the page file:///plugin.wclap/ui/index.html, which the bridge
 *                          serves from the bundle's "ui" folder;
 *   "test.webview.served"  names /ui/index.html and streams the same page itself.
 *
 * Both log every call on the host's log ("resource <path> <mime capacity>", "received <size>
 * <FNV-1a hash> <text>"), echo every message with "echo:" in front through the host's send, and
 * obey messages that begin with "cmd:":
 *   "cmd:uri <count> <text>"   get_uri then writes <text> ("*N": N letters a) into a zero-filled
 *                              buffer and answers <count>;
 *   "cmd:send <n>"             sends n bytes (i * 7 + 3) and answers the send's result;
 *   "cmd:send-outside"         sends 16 bytes from an address beyond guest memory;
 *   "cmd:send-past-end"        sends 16 bytes of which the last 8 lie beyond guest memory;
 *   "cmd:send-host-outside"    sends through a host pointer beyond guest memory;
 *   "cmd:send-stale"           sends through a copy of the host structure of the plug-in destroyed
 *                              last (true when no plug-in was destroyed yet);
 *   "cmd:flood"                (shared-memory build) starts a guest thread that sends over and
 *                              over until a send answers false, logging "flooding" first;
 *   "cmd:flood-refused"        answers whether that thread has stopped on a refused send;
 *   "cmd:resize <w> <h>"       asks the host's gui to resize the view to w x h (any 32-bit
 *                              values) and answers its result;
 *   "cmd:blocks"               from then on every process call sends "block" to the page.
 * get_resource also serves "/blob/<n>" (n pattern bytes, written in one write call per remaining
 * piece) and "/mime/full" (a media type filling the whole buffer, without a terminator). */
#include <clap/clap.h>
#include <clap/ext/draft/webview.h>
#include <stdint.h>
#ifdef WASM_GUEST_FREESTANDING
#include "freestanding.h"
#else
#include <stdlib.h>
#include <string.h>
#endif

#include "page_files.h"

#if UINTPTR_MAX > 0xffffffffu
#define OUTSIDE_MEMORY ((uintptr_t) 1 << 40)
#else
#define OUTSIDE_MEMORY ((uintptr_t) 0xffffff00u)
#endif

/* ---- log lines (no printf in freestanding guests) ----------------------------------------------- */

#include "guest_text.h"
#include "guest_stream.h"

typedef GuestText Text;

static void put(Text* t, const char* s, size_t n) { guestTextAddBytes(t, s, n); }
static void putString(Text* t, const char* s) { guestTextAdd(t, s); }
static void putNumber(Text* t, uint64_t v) /* with a space before it */
{
    guestTextAdd(t, " ");
    guestTextAddUnsigned(t, v);
}

static uint32_t fnv1a(const uint8_t* bytes, uint32_t size)
{
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

static int64_t parseNumber(const char** s)
{
    int negative = **s == '-';
    if (negative)
        ++*s;
    int64_t v = 0;
    while (**s >= '0' && **s <= '9')
        v = v * 10 + (*(*s)++ - '0');
    return negative ? -v : v;
}

static int startsWith(const uint8_t* data, uint32_t size, const char* prefix)
{
    const size_t n = strlen(prefix);
    return size >= n && memcmp(data, prefix, n) == 0;
}

/* ---- the plug-in ------------------------------------------------------------------------------------ */

typedef struct Plugin {
    clap_plugin_t plugin;
    const clap_host_t* host;
    const clap_host_log_t* log;
    const clap_host_webview_t* webview;
    char uri[6000];
    uint32_t uriLength;
    int32_t uriCount;
    int sendEveryBlock;
} Plugin;

static Plugin* self(const clap_plugin_t* plugin) { return (Plugin*) plugin->plugin_data; }

/* The host structure of the plug-in destroyed last, as the bridge gave it (its host_data names that
 * plug-in's index). */
static clap_host_t staleHost;
static int haveStaleHost;

static void logText(Plugin* p, const Text* t)
{
    if (p->log)
        p->log->log(p->host, CLAP_LOG_INFO, t->data);
}

static void setUri(Plugin* p, const char* text, size_t length, int32_t count)
{
    if (text[0] == '*') {
        const char* digits = text + 1;
        length = (size_t) parseNumber(&digits);
        if (length > sizeof(p->uri))
            length = sizeof(p->uri);
        memset(p->uri, 'a', length);
    } else {
        if (length > sizeof(p->uri))
            length = sizeof(p->uri);
        memcpy(p->uri, text, length);
    }
    p->uriLength = (uint32_t) length;
    p->uriCount = count;
}

static bool sendPattern(Plugin* p, uint32_t size)
{
    uint8_t* bytes = malloc(size ? size : 1);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = (uint8_t) (i * 7 + 3);
    const bool sent = p->webview->send(p->host, bytes, size);
    free(bytes);
    return sent;
}

#ifdef WASM_GUEST_SHARED
/* A guest thread that sends until its plug-in is gone. It keeps its own copies of the host pointers:
 * the plug-in's memory is freed by its destroy while the thread still runs. */
static volatile int32_t floodRefused;
static void floodBody(void* arg)
{
    Plugin* p = arg;
    const clap_host_t* host = p->host;
    const clap_host_webview_t* webview = p->webview;
    static const uint8_t message[16] = "flood message!!";
    Text line = { { 0 }, 0 };
    putString(&line, "flooding");
    logText(p, &line);
    for (uint32_t i = 0; i < 100000000u; ++i)
        if (!webview->send(host, message, sizeof(message))) {
            __atomic_store_n(&floodRefused, 1, __ATOMIC_RELEASE);
            return;
        }
}
#endif

static bool command(Plugin* p, const char* text, uint32_t size)
{
#ifdef WASM_GUEST_SHARED
    if (strcmp(text, "flood") == 0)
        return freestanding_thread_spawn(floodBody, p, 65536) > 0;
    if (strcmp(text, "flood-refused") == 0)
        return __atomic_load_n(&floodRefused, __ATOMIC_ACQUIRE) != 0;
#endif
    const char* end = text + size;
    if (strcmp(text, "blocks") == 0) {
        p->sendEveryBlock = 1;
        return true;
    }
    if (strncmp(text, "uri ", 4) == 0) {
        const char* s = text + 4;
        const int32_t count = (int32_t) parseNumber(&s);
        if (s < end && *s == ' ')
            ++s;
        setUri(p, s, (size_t) (end - s), count);
        return true;
    }
    if (strncmp(text, "send ", 5) == 0) {
        const char* s = text + 5;
        return sendPattern(p, (uint32_t) parseNumber(&s));
    }
    if (strncmp(text, "resize ", 7) == 0) {
        const char* s = text + 7;
        const uint32_t width = (uint32_t) parseNumber(&s);
        if (s < end && *s == ' ')
            ++s;
        const uint32_t height = (uint32_t) parseNumber(&s);
        const clap_host_gui_t* gui = (const clap_host_gui_t*) p->host->get_extension(p->host, CLAP_EXT_GUI);
        return gui && gui->request_resize(p->host, width, height);
    }
    if (strcmp(text, "send-outside") == 0)
        return p->webview->send(p->host, (const void*) OUTSIDE_MEMORY, 16);
    if (strcmp(text, "send-past-end") == 0) {
        const uintptr_t memoryEnd = (uintptr_t) __builtin_wasm_memory_size(0) * 65536u;
        return p->webview->send(p->host, (const void*) (memoryEnd - 8), 16);
    }
    if (strcmp(text, "send-host-outside") == 0)
        return p->webview->send((const clap_host_t*) OUTSIDE_MEMORY, "abcd", 4);
    if (strcmp(text, "send-stale") == 0)
        return haveStaleHost ? p->webview->send(&staleHost, "abcd", 4) : true;
    return false;
}

/* ---- clap.webview/3 ------------------------------------------------------------------------------------ */

static int32_t webview_get_uri(const clap_plugin_t* plugin, char* uri, uint32_t capacity)
{
    Plugin* p = self(plugin);
    memset(uri, 0, capacity);
    memcpy(uri, p->uri, p->uriLength < capacity ? p->uriLength : capacity);
    return p->uriCount;
}

static void setMime(char* mime, uint32_t capacity, const char* type)
{
    uint32_t i = 0;
    for (; type[i] && i + 1 < capacity; ++i)
        mime[i] = type[i];
    if (capacity)
        mime[i] = 0;
}

static bool webview_get_resource(const clap_plugin_t* plugin, const char* path, char* mime, uint32_t capacity,
                                 const clap_ostream_t* stream)
{
    Plugin* p = self(plugin);
    Text line = { { 0 }, 0 };
    putString(&line, "resource ");
    putString(&line, path);
    putNumber(&line, capacity);
    logText(p, &line);

    if (strcmp(path, "/ui/index.html") == 0) {
        setMime(mime, capacity, "text/html");
        return guest_write_all(stream, page_index_html, sizeof(page_index_html));
    }
    if (strcmp(path, "/ui/app.js") == 0) {
        setMime(mime, capacity, "text/javascript");
        return guest_write_all(stream, page_app_js, sizeof(page_app_js));
    }
    if (strcmp(path, "/mime/full") == 0) {
        memset(mime, 'm', capacity);
        return guest_write_all(stream, (const uint8_t*) "x", 1);
    }
    if (strncmp(path, "/blob/", 6) == 0) {
        const char* digits = path + 6;
        const uint32_t size = (uint32_t) parseNumber(&digits);
        uint8_t* bytes = malloc(size ? size : 1);
        for (uint32_t i = 0; i < size; ++i)
            bytes[i] = (uint8_t) (i * 7 + 3);
        setMime(mime, capacity, "application/octet-stream");
        const bool written = guest_write_all(stream, bytes, size);
        free(bytes);
        return written;
    }
    return false;
}

static bool webview_receive(const clap_plugin_t* plugin, const void* buffer, uint32_t size)
{
    Plugin* p = self(plugin);
    const uint8_t* bytes = (const uint8_t*) buffer;
    Text line = { { 0 }, 0 };
    putString(&line, "received");
    putNumber(&line, size);
    putNumber(&line, fnv1a(bytes, size));
    put(&line, " ", 1);
    for (uint32_t i = 0; i < size && i < 64; ++i)
        put(&line, bytes[i] >= 32 && bytes[i] < 127 ? (const char*) &bytes[i] : ".", 1);
    logText(p, &line);

    if (startsWith(bytes, size, "cmd:")) {
        char text[256];
        const uint32_t n = size - 4 < sizeof(text) - 1 ? size - 4 : (uint32_t) sizeof(text) - 1;
        memcpy(text, bytes + 4, n);
        text[n] = 0;
        return command(p, text, n);
    }
    uint8_t* echo = malloc(5 + (size_t) size);
    memcpy(echo, "echo:", 5);
    memcpy(echo + 5, bytes, size);
    const bool sent = p->webview->send(p->host, echo, 5 + size);
    free(echo);
    return sent;
}

static const clap_plugin_webview_t webviewExt = { webview_get_uri, webview_get_resource, webview_receive };

/* ---- clap.gui: a gui the bridge shows as a web page ----------------------------------------------- */

static bool gui_true(const clap_plugin_t* plugin)
{
    (void) plugin;
    return true;
}
static void gui_nothing(const clap_plugin_t* plugin) { (void) plugin; }
static bool gui_api(const clap_plugin_t* plugin, const char* api, bool floating)
{
    (void) plugin;
    (void) api;
    (void) floating;
    return true;
}
static bool gui_preferred(const clap_plugin_t* plugin, const char** api, bool* floating)
{
    (void) plugin;
    *api = CLAP_WINDOW_API_WEBVIEW;
    *floating = false;
    return true;
}
static bool gui_scale(const clap_plugin_t* plugin, double scale)
{
    (void) plugin;
    (void) scale;
    return true;
}
static bool gui_sizes(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height)
{
    (void) plugin;
    (void) width;
    (void) height;
    return false;
}
static bool gui_hints(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints)
{
    (void) plugin;
    (void) hints;
    return false;
}
static bool gui_set_size(const clap_plugin_t* plugin, uint32_t width, uint32_t height)
{
    (void) plugin;
    (void) width;
    (void) height;
    return true;
}
static bool gui_window(const clap_plugin_t* plugin, const clap_window_t* window)
{
    (void) plugin;
    (void) window;
    return true;
}
static void gui_title(const clap_plugin_t* plugin, const char* title)
{
    (void) plugin;
    (void) title;
}

static const clap_plugin_gui_t guiExt = { gui_api,   gui_preferred, gui_api,      gui_nothing, gui_scale,
                                          gui_sizes, gui_true,      gui_hints,    gui_sizes,   gui_set_size,
                                          gui_window, gui_window,   gui_title,    gui_true,    gui_true };

/* ---- plug-in and factory -------------------------------------------------------------------------------- */

static const void* plugin_get_extension(const clap_plugin_t* plugin, const char* id)
{
    (void) plugin;
    if (strcmp(id, CLAP_EXT_WEBVIEW) == 0)
        return &webviewExt;
    if (strcmp(id, CLAP_EXT_GUI) == 0)
        return &guiExt;
    return 0;
}

static bool plugin_init(const clap_plugin_t* plugin)
{
    Plugin* p = self(plugin);
    p->log = (const clap_host_log_t*) p->host->get_extension(p->host, CLAP_EXT_LOG);
    p->webview = (const clap_host_webview_t*) p->host->get_extension(p->host, CLAP_EXT_WEBVIEW);
    if (!p->webview)
        return false;
    Text line = { { 0 }, 0 };
    putString(&line, "init send");
    putNumber(&line, p->webview->send(p->host, "ready", 5));
    logText(p, &line);
    return true;
}
static void plugin_destroy(const clap_plugin_t* plugin)
{
    Plugin* p = self(plugin);
    memcpy(&staleHost, p->host, sizeof(staleHost));
    haveStaleHost = 1;
    free(p);
}
static bool plugin_activate(const clap_plugin_t* plugin, double rate, uint32_t minFrames, uint32_t maxFrames)
{
    (void) plugin;
    (void) rate;
    (void) minFrames;
    (void) maxFrames;
    return true;
}
static bool plugin_start(const clap_plugin_t* plugin)
{
    (void) plugin;
    return true;
}
static clap_process_status plugin_process(const clap_plugin_t* plugin, const clap_process_t* process)
{
    (void) process;
    Plugin* p = self(plugin);
    if (p->sendEveryBlock)
        p->webview->send(p->host, "block", 5);
    return CLAP_PROCESS_CONTINUE;
}

static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, 0 };
static const clap_plugin_descriptor_t descriptors[2] = {
    { CLAP_VERSION_INIT, "test.webview.files", "Webview files", "Quorvane tests", 0, 0, 0, "1.0",
      "page served from its bundle", features },
    { CLAP_VERSION_INIT, "test.webview.served", "Webview served", "Quorvane tests", 0, 0, 0, "1.0",
      "page streamed by the plug-in", features },
};

static uint32_t factory_count(const clap_plugin_factory_t* factory)
{
    (void) factory;
    return 2;
}
static const clap_plugin_descriptor_t* factory_descriptor(const clap_plugin_factory_t* factory, uint32_t index)
{
    (void) factory;
    return index < 2 ? &descriptors[index] : 0;
}
static const clap_plugin_t* factory_create(const clap_plugin_factory_t* factory, const clap_host_t* host,
                                           const char* id)
{
    (void) factory;
    const int which = guestFindDescriptor(descriptors, 2, id);
    if (which < 0)
        return 0;
    Plugin* p = calloc(1, sizeof(Plugin));
    p->host = host;
    const char* uri = which == 0 ? "file:///plugin.wclap/ui/index.html" : "/ui/index.html";
    setUri(p, uri, strlen(uri), (int32_t) strlen(uri) + 1);
    p->plugin.desc = &descriptors[which];
    p->plugin.plugin_data = p;
    p->plugin.init = plugin_init;
    p->plugin.destroy = plugin_destroy;
    p->plugin.activate = plugin_activate;
    p->plugin.deactivate = gui_nothing;
    p->plugin.start_processing = plugin_start;
    p->plugin.stop_processing = gui_nothing;
    p->plugin.reset = gui_nothing;
    p->plugin.process = plugin_process;
    p->plugin.get_extension = plugin_get_extension;
    p->plugin.on_main_thread = gui_nothing;
    return &p->plugin;
}
static const clap_plugin_factory_t factory = { factory_count, factory_descriptor, factory_create };

static bool entry_init(const char* path)
{
    (void) path;
    return true;
}
static void entry_deinit(void) {}
static const void* entry_get_factory(const char* id)
{
    return strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : 0;
}

CLAP_EXPORT const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, entry_init, entry_deinit, entry_get_factory };
