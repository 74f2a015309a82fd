// The web-view window on WebKitGTK 4.1 and X11.
//
// GTK runs on one thread only, the one that made the first window and pumps the GLib main context;
// whatever arrives on another thread (a plug-in's send) is copied and handed to that thread through
// an idle source, or, from a thread that must not allocate (a plug-in's audio thread), through the
// window's preallocated queue, which a timer of the window empties. Every window shares one ephemeral web context, on which the "webview-gui" scheme is
// registered once; a request finds its window through the web view that made it.

#include "webview_gui/WebviewGui.h"

#include "PageScripts.h"
#include "webview_gui/Base64.h"
#include "webview_gui/MediaType.h"
#include "webview_gui/MessageRing.h"
#include "webview_gui/PageAddress.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <set>

namespace webview_gui {
namespace {

constexpr char implKey[] = "webview-gui-window";

// The view that posted sends are evaluated in, and the queue of messages that came without
// allocating (`WebviewGui::queue`), while its window lives.
//
// Queued and posted messages keep their order per thread: a posted message first delivers what was
// queued before it was sent (its `queuedBefore`), and the timer empties the queue only while no
// posted message waits (`postedWaiting`), since a queued one may have come after it.
struct SendTarget {
    explicit SendTarget(WebKitWebView* v) : view(v), queued(WebviewGui::queueBytes) {}

    WebKitWebView* const view;
    MessageRing queued;
    std::atomic<int> postedWaiting{0}; // raised before a posted message is attached
    std::vector<unsigned char> message; // the queued message being delivered [GTK thread]

    void evaluate(const std::string& script) const {
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // Delivers the queued messages that begin before `limit`. [GTK thread]
    void deliverQueued(std::uint64_t limit) {
        while (queued.pop(limit, message))
            evaluate(scripts::messageEventScript(message.data(), message.size()));
    }

    // Delivers every queued message unless a posted one still waits: the queue's end is read first,
    // so that a posted message sent before any of those messages is seen waiting. [GTK thread]
    void deliverQueuedUnlessPostedWait() {
        const std::uint64_t end = queued.end();
        if (postedWaiting.load() == 0)
            deliverQueued(end);
    }
};

struct PostedScript {
    std::weak_ptr<SendTarget> target;
    std::string script;
    std::uint64_t queuedBefore; // the queue's end when the message was sent
};

// How often a window looks into its queue.
constexpr guint queueIntervalMs = 10;

bool gtkReady() {
    static const bool ready = [] {
        gdk_set_allowed_backends("x11");
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

void answerSchemeRequest(WebKitURISchemeRequest* request, bool found, WebviewGui::Resource&& resource) {
    auto* body = new std::vector<unsigned char>(found ? std::move(resource.bytes) : std::vector<unsigned char>());
    const auto size = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    if (found) {
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, resource.mimeType.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
        soup_message_headers_append(headers, "Content-Type", resource.mimeType.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        for (const auto& [name, value] : resource.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    } else {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void handleSchemeRequest(WebKitURISchemeRequest* request, gpointer);

WebKitWebContext* sharedContext() {
    static WebKitWebContext* const context = [] {
        WebKitWebContext* c = webkit_web_context_new_ephemeral();
        const std::string scheme(helpers::pageScheme);
        webkit_web_context_register_uri_scheme(c, scheme.c_str(), handleSchemeRequest, nullptr, nullptr);
        // Plug-in pages are local content: let them use what a secure context offers.
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(c),
                                                              scheme.c_str());
        return c;
    }();
    return context;
}

// Application schemes join the shared context once each, on the GTK thread.
void registerAppScheme(const std::string& scheme, bool corsEnabled) {
    static std::set<std::string> registered;
    if (!registered.insert(scheme).second)
        return;
    WebKitWebContext* context = sharedContext();
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), handleSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    if (corsEnabled)
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

gboolean runPostedScript(gpointer data) {
    auto* posted = static_cast<PostedScript*>(data);
    if (const auto target = posted->target.lock()) {
        target->deliverQueued(posted->queuedBefore);
        target->evaluate(posted->script);
        --target->postedWaiting;
        target->deliverQueuedUnlessPostedWait();
    }
    return G_SOURCE_REMOVE;
}

gboolean runQueuedMessages(gpointer data) {
    static_cast<SendTarget*>(data)->deliverQueuedUnlessPostedWait();
    return G_SOURCE_CONTINUE;
}

// The host may destroy the parent window before the gui: X errors of work on the plug are expected
// then, and must not end the process (GDK's default handler would).
class ScopedXErrorTrap {
public:
    ScopedXErrorTrap() : display(gdk_display_get_default()) {
        if (display != nullptr)
            gdk_x11_display_error_trap_push(display);
    }
    ~ScopedXErrorTrap() {
        if (display != nullptr)
            gdk_x11_display_error_trap_pop_ignored(display);
    }
    ScopedXErrorTrap(const ScopedXErrorTrap&) = delete;
    ScopedXErrorTrap& operator=(const ScopedXErrorTrap&) = delete;

private:
    GdkDisplay* display;
};

// Hands `call` to the GTK thread; sources of one priority run in the order they were attached.
void postToGtkThread(GSourceFunc call, gpointer data, GDestroyNotify release) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, call, data, release);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

} // namespace

struct WebviewGui::Impl {
    WebviewGui* owner = nullptr;
    std::string pageUrl;
    std::shared_ptr<const ResourceCallback> getResource; // null: every scheme request is not found
    std::string appScheme;                               // empty: the window serves the "webview-gui" scheme
    std::shared_ptr<const NavigationCallback> allowNavigation; // null: everything loads
    gulong policySignal = 0;
    WebKitUserContentManager* contentManager = nullptr;  // one reference
    WebKitWebView* view = nullptr;                       // one reference
    GtkWidget* plug = nullptr;                           // one reference, once attached
    gulong messageSignal = 0;
    std::shared_ptr<SendTarget> sendTarget;
    GSource* queueTimer = nullptr;                       // empties sendTarget's queue; one reference
    double width = 100, height = 100;
    bool visible = true;

    Impl(std::string url, std::shared_ptr<const ResourceCallback> resources);
    ~Impl();

    void applySize();
    void applyVisibility();
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
};

namespace {

void handleSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto* impl = view != nullptr ? static_cast<WebviewGui::Impl*>(g_object_get_data(G_OBJECT(view), implKey)) : nullptr;
    if (impl == nullptr || impl->owner == nullptr) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is closed");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> path;
    if (impl->appScheme.empty()) {
        path = helpers::requestPathOf(uri);
    } else if (helpers::hasSchemeNamed(uri, impl->appScheme)) {
        const char* own = webkit_uri_scheme_request_get_path(request);
        path = own != nullptr && own[0] == '/' ? std::string(own) : "/" + std::string(own != nullptr ? own : "");
    }
    // Held: the callback may close the window that holds it and the view that made the request.
    const auto getResource = impl->getResource;
    g_object_ref(request);
    WebviewGui::Resource resource;
    bool found = false;
    if (path && getResource && *getResource) {
        resource.mimeType = helpers::guessMediaType(path->c_str());
        found = (*getResource)(path->c_str(), resource);
    }
    answerSchemeRequest(request, found, std::move(resource));
    g_object_unref(request);
}

} // namespace

WebviewGui::Impl::Impl(std::string url, std::shared_ptr<const ResourceCallback> resources)
    : pageUrl(std::move(url)), getResource(std::move(resources)) {
    contentManager = webkit_user_content_manager_new();
    WebKitUserScript* pageScript = webkit_user_script_new(scripts::pageWorldScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* forwarder = webkit_user_script_new_for_world(
        scripts::forwarderWorldScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, scripts::forwarderWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager, pageScript);
    webkit_user_content_manager_add_script(contentManager, forwarder);
    webkit_user_script_unref(pageScript);
    webkit_user_script_unref(forwarder);
    webkit_user_content_manager_register_script_message_handler_in_world(contentManager, scripts::messageHandlerName,
                                                                         scripts::forwarderWorld);
    const std::string signal = std::string("script-message-received::") + scripts::messageHandlerName;
    messageSignal = g_signal_connect(contentManager, signal.c_str(), G_CALLBACK(onScriptMessage), this);

    WebKitSettings* settings = webkit_settings_new_with_settings("javascript-can-open-windows-automatically", FALSE,
                                                                 "enable-fullscreen", FALSE, nullptr);
    view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sharedContext(),
                                                          "user-content-manager", contentManager, "settings",
                                                          settings, nullptr)));
    g_object_unref(settings);
    g_object_set_data(G_OBJECT(view), implKey, this);
    sendTarget = std::make_shared<SendTarget>(view);
    queueTimer = g_timeout_source_new(queueIntervalMs);
    g_source_set_callback(queueTimer, runQueuedMessages, sendTarget.get(), nullptr);
    g_source_attach(queueTimer, g_main_context_default());
}

WebviewGui::Impl::~Impl() {
    // Cut every path by which WebKit could still reach this window ...
    owner = nullptr;
    g_source_destroy(queueTimer);
    g_source_unref(queueTimer);
    sendTarget.reset();
    g_object_set_data(G_OBJECT(view), implKey, nullptr);
    g_signal_handler_disconnect(contentManager, messageSignal);
    if (policySignal != 0)
        g_signal_handler_disconnect(view, policySignal);
    if (plug != nullptr)
        g_signal_handlers_disconnect_by_data(plug, this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(contentManager, scripts::messageHandlerName,
                                                                           scripts::forwarderWorld);
    webkit_web_view_stop_loading(view);
    if (plug != nullptr) {
        const ScopedXErrorTrap trap;
        gtk_widget_hide(plug);
    }

    // ... and tear the widgets down on the next turn of the loop: this may run inside one of the
    // view's own callbacks.
    struct Leftovers {
        GtkWidget* plug;
        WebKitWebView* view;
        WebKitUserContentManager* contentManager;
    };
    postToGtkThread(
        [](gpointer data) {
            const auto* left = static_cast<Leftovers*>(data);
            const ScopedXErrorTrap trap;
            if (left->plug != nullptr) {
                gtk_widget_destroy(left->plug);
                g_object_unref(left->plug);
            }
            g_object_unref(left->view);
            g_object_unref(left->contentManager);
            return G_SOURCE_REMOVE;
        },
        new Leftovers{plug, view, contentManager}, [](gpointer data) { delete static_cast<Leftovers*>(data); });
}

void WebviewGui::Impl::applySize() {
    if (plug == nullptr)
        return;
    const ScopedXErrorTrap trap;
    const int w = width < 1 ? 1 : static_cast<int>(width);
    const int h = height < 1 ? 1 : static_cast<int>(height);
    gtk_widget_set_size_request(GTK_WIDGET(view), w, h);
    gtk_window_resize(GTK_WINDOW(plug), w, h);
}

void WebviewGui::Impl::applyVisibility() {
    if (plug == nullptr)
        return;
    const ScopedXErrorTrap trap;
    if (visible && !gtk_plug_get_embedded(GTK_PLUG(plug))) {
        // A plug of its own (attach(0)) waits for an XEmbed socket to take it rather than appear as a
        // top-level window; the "embedded" signal brings it back here.
        gtk_widget_show(GTK_WIDGET(view));
        gtk_widget_realize(plug);
    } else if (visible) {
        gtk_widget_show_all(plug);
        // A parent that is not an XEmbed socket never maps the plug itself.
        if (GdkWindow* window = gtk_widget_get_window(plug))
            gdk_window_show(window);
    } else {
        gtk_widget_hide(plug);
    }
}

void WebviewGui::Impl::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->owner == nullptr || !impl->owner->onMessage)
        return;
    // Only the document this window loaded speaks for the plug-in, not one it navigated to.
    const char* current = webkit_web_view_get_uri(impl->view);
    if (current == nullptr || !helpers::isSameDocument(impl->pageUrl, current))
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    gchar* text = jsc_value_to_string(value);
    std::vector<unsigned char> bytes;
    helpers::decodeBase64(text, bytes);
    g_free(text);
    // Copied: the callback may delete the window that holds it.
    const MessageCallback onMessage = impl->owner->onMessage;
    onMessage(bytes.data(), bytes.size());
}

gboolean WebviewGui::Impl::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->owner == nullptr || !impl->allowNavigation)
        return FALSE;
    // Copied: the callback may close the window.
    const auto allow = impl->allowNavigation;
    const auto urlOf = [](WebKitURIRequest* request) {
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        return std::string(uri != nullptr ? uri : "");
    };
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        const Navigation navigation{newWindow ? Navigation::Kind::newWindow : Navigation::Kind::load,
                                    urlOf(webkit_navigation_action_get_request(action))};
        if ((*allow)(navigation) && !newWindow)
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Only here does WebKitGTK tell the top frame from sub-frames.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        if ((*allow)({Navigation::Kind::topFrameDocument, urlOf(webkit_response_policy_decision_get_request(response))}))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

bool WebviewGui::supports(Platform platform) { return platform == Platform::x11; }

std::unique_ptr<WebviewGui> WebviewGui::create(Platform platform, const std::string& uri, ResourceCallback getResource) {
    const auto url = helpers::pageUrlOf(uri);
    if (!supports(platform) || !url || !gtkReady())
        return nullptr;
    auto resources = getResource ? std::make_shared<const ResourceCallback>(std::move(getResource)) : nullptr;
    std::unique_ptr<WebviewGui> window(new WebviewGui(std::make_unique<Impl>(*url, std::move(resources))));
    webkit_web_view_load_uri(window->impl->view, window->impl->pageUrl.c_str());
    return window;
}

std::unique_ptr<WebviewGui> WebviewGui::create(Platform platform, const std::string& url) {
    if (!helpers::hasScheme(url))
        return nullptr;
    return create(platform, url, ResourceCallback());
}

std::unique_ptr<WebviewGui> WebviewGui::create(Platform platform, const std::string& url, ResourceCallback getResource,
                                               AppOptions options) {
    if (!supports(platform) || !helpers::hasScheme(url) || options.scheme.empty() || !gtkReady())
        return nullptr;
    registerAppScheme(options.scheme, options.corsEnabled);
    auto resources = getResource ? std::make_shared<const ResourceCallback>(std::move(getResource)) : nullptr;
    std::unique_ptr<WebviewGui> window(new WebviewGui(std::make_unique<Impl>(url, std::move(resources))));
    Impl& impl = *window->impl;
    impl.appScheme = options.scheme;
    if (!options.startScript.empty()) {
        WebKitUserScript* script = webkit_user_script_new(options.startScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(impl.contentManager, script);
        webkit_user_script_unref(script);
    }
    if (options.allowNavigation) {
        impl.allowNavigation = std::make_shared<const NavigationCallback>(std::move(options.allowNavigation));
        impl.policySignal = g_signal_connect(impl.view, "decide-policy", G_CALLBACK(Impl::onDecidePolicy), &impl);
    }
    const auto channel = [&](int shift) { return ((options.backgroundArgb >> shift) & 0xff) / 255.0; };
    const GdkRGBA background{channel(16), channel(8), channel(0), channel(24)};
    webkit_web_view_set_background_color(impl.view, &background);
    webkit_web_view_load_uri(impl.view, impl.pageUrl.c_str());
    return window;
}

void WebviewGui::load(const std::string& url) {
    impl->pageUrl = url;
    webkit_web_view_load_uri(impl->view, url.c_str());
}

void WebviewGui::pumpPendingEvents() {
    // Bounded, so that a busy page cannot hold the host's message thread.
    for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

WebviewGui::WebviewGui(std::unique_ptr<Impl> impl_) : impl(std::move(impl_)) { impl->owner = this; }

WebviewGui::~WebviewGui() = default;

bool WebviewGui::attach(std::uintptr_t parentWindow) {
    const ScopedXErrorTrap trap;
    GtkWidget* plug = gtk_plug_new(static_cast<Window>(parentWindow));
    g_object_ref(plug);
    if (impl->plug != nullptr) {
        g_signal_handlers_disconnect_by_data(impl->plug, impl.get());
        gtk_container_remove(GTK_CONTAINER(impl->plug), GTK_WIDGET(impl->view));
        gtk_widget_destroy(impl->plug);
        g_object_unref(impl->plug);
    }
    gtk_container_add(GTK_CONTAINER(plug), GTK_WIDGET(impl->view));
    impl->plug = plug;
    g_signal_connect_swapped(plug, "embedded", G_CALLBACK(+[](Impl* self) { self->applyVisibility(); }), impl.get());
    impl->applySize();
    impl->applyVisibility();
    return true;
}

unsigned long WebviewGui::windowId() const {
    return impl->plug != nullptr ? gtk_plug_get_id(GTK_PLUG(impl->plug)) : 0;
}

void WebviewGui::setSize(double width, double height) {
    impl->width = width;
    impl->height = height;
    impl->applySize();
}

void WebviewGui::setVisible(bool visible) {
    impl->visible = visible;
    impl->applyVisibility();
}

bool WebviewGui::send(const unsigned char* data, std::size_t size) {
    if ((data == nullptr && size != 0) || size > maxMessageBytes)
        return false;
    SendTarget& target = *impl->sendTarget;
    try {
        auto* posted = new PostedScript{impl->sendTarget, scripts::messageEventScript(data, size), target.queued.end()};
        ++target.postedWaiting;
        postToGtkThread(runPostedScript, posted, [](gpointer p) { delete static_cast<PostedScript*>(p); });
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool WebviewGui::queue(const unsigned char* data, std::size_t size) noexcept {
    if ((data == nullptr && size != 0) || size > maxQueuedMessageBytes)
        return false;
    return impl->sendTarget->queued.push(data, static_cast<std::uint32_t>(size));
}

const std::string& WebviewGui::pageUrl() const { return impl->pageUrl; }

} // namespace webview_gui
