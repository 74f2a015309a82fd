#pragma once
// "clap.gui" of a bridged plug-in: the bridge's own gui over the plug-in's web page, which tells the
// guest's gui about every step but never gives it a native window.

#include "ExtensionCall.h"

#include <webview_gui/ClapWebviewGui.h>

#include <clap/ext/gui.h>

#include <cstring>

namespace wclap_bridge
{
/**
    The native gui table of bridged plug-ins of proxy type `P`, shared by all of them.

    Each function combines the proxy's web-view gui (`webviewGui`: its stored size and its window)
    with a call of the guest's own gui, which is always told the window api "webview". The guest
    part runs first, except in create, where the guest hears of the gui only after the web-view gui
    was made. While no guest gui address is recorded the guest parts are skipped. Native windows are
    X11 windows ("x11"; the handle in `clap_window` is an X11 window id). [main-thread], like the
    window operations themselves; the stored size and the window take no lock of their own.
*/
template <class P>
struct PluginGui
{
    using X = ExtensionCall<P>;
    using Address = typename X::Address;
    using Hints = typename X::Layout::wclap_gui_resize_hints;

    enum Slot : uint32_t
    {
        isApiSupported,
        getPreferredApi,
        create,
        destroy,
        setScale,
        getSize,
        canResize,
        getResizeHints,
        adjustSize,
        setSize,
        setParent,
        setTransient,
        suggestTitle,
        show,
        hide
    };

    static Address ext (P& plugin) { return plugin.guestExt.gui; }

    /** "webview", floating or not; otherwise only an embedded native window the web view supports
        (on Linux "x11"). */
    static bool gui_is_api_supported (P&, const char* api, bool isFloating)
    {
        if (api != nullptr && std::strcmp (api, webview_gui::CLAP_WINDOW_API_WEBVIEW) == 0)
            return true;
        if (isFloating)
            return false;
        return webview_gui::WebviewGui::supports (webview_gui::ClapWebviewGui::platformOf (api));
    }

    static bool gui_get_preferred_api (P&, const char** api, bool* isFloating)
    {
        *api = webview_gui::CLAP_WINDOW_API_WEBVIEW;
        *isFloating = false;
        return true;
    }

    /** The web-view gui's create; only when it succeeded is the guest's gui created, as "webview"
        (its answer does not count). */
    static bool gui_create (P& plugin, const char* api, bool isFloating)
    {
        if (! plugin.webviewGui.create (api, isFloating))
            return false;
        if (ext (plugin) != 0)
        {
            auto arena = X::scoped (plugin);
            const Address guestApi = X::string (arena, webview_gui::CLAP_WINDOW_API_WEBVIEW);
            X::callBool (plugin, ext (plugin), create, guestApi, isFloating);
        }
        return true;
    }

    static void gui_destroy (P& plugin)
    {
        if (ext (plugin) != 0)
            X::callVoid (plugin, ext (plugin), destroy);
        plugin.webviewGui.destroyWindow();
    }

    static bool gui_set_scale (P&, double) { return true; }

    /** The guest's size when it answers one (it becomes the stored size and the window's), else the
        stored size. */
    static bool gui_get_size (P& plugin, uint32_t* width, uint32_t* height)
    {
        auto& gui = plugin.webviewGui;
        if (ext (plugin) != 0)
        {
            auto arena = X::scoped (plugin);
            const Address guestWidth = X::template zeroed<uint32_t> (arena);
            const Address guestHeight = X::template zeroed<uint32_t> (arena);
            uint32_t w = 0, h = 0;
            if (X::callBool (plugin, ext (plugin), getSize, guestWidth, guestHeight)
                && X::readBack (plugin, guestWidth, w) && X::readBack (plugin, guestHeight, h))
                gui.setSize (w, h);
        }
        *width = gui.width;
        *height = gui.height;
        return true;
    }

    /** The guest's answer (false when its function is not callable); true without a guest gui. */
    static bool gui_can_resize (P& plugin)
    {
        return ext (plugin) == 0 || X::callBool (plugin, ext (plugin), canResize);
    }

    /** The guest's hints when it answers true, else freely resizable without an aspect ratio. */
    static bool gui_get_resize_hints (P& plugin, clap_gui_resize_hints_t* hints)
    {
        if (ext (plugin) != 0)
        {
            auto arena = X::scoped (plugin);
            const Address guest = X::template zeroed<Hints> (arena);
            Hints mirror {};
            if (X::callBool (plugin, ext (plugin), getResizeHints, guest) && X::readBack (plugin, guest, mirror))
            {
                hints->can_resize_horizontally = mirror.can_resize_horizontally;
                hints->can_resize_vertically = mirror.can_resize_vertically;
                hints->preserve_aspect_ratio = mirror.preserve_aspect_ratio;
                hints->aspect_ratio_width = mirror.aspect_ratio_width;
                hints->aspect_ratio_height = mirror.aspect_ratio_height;
                return true;
            }
        }
        hints->can_resize_horizontally = true;
        hints->can_resize_vertically = true;
        hints->preserve_aspect_ratio = false;
        hints->aspect_ratio_width = 0;
        hints->aspect_ratio_height = 0;
        return true;
    }

    /** The guest's adjusted size when it answers true; the host's sizes unchanged otherwise. */
    static bool gui_adjust_size (P& plugin, uint32_t* width, uint32_t* height)
    {
        if (ext (plugin) != 0)
        {
            auto arena = X::scoped (plugin);
            const Address guestWidth = arena.copyAcross (*width);
            const Address guestHeight = arena.copyAcross (*height);
            uint32_t w = 0, h = 0;
            if (X::callBool (plugin, ext (plugin), adjustSize, guestWidth, guestHeight)
                && X::readBack (plugin, guestWidth, w) && X::readBack (plugin, guestHeight, h))
            {
                *width = w;
                *height = h;
            }
        }
        return true;
    }

    /** Tells the guest (its answer does not count); the size becomes the stored size and the
        window's. */
    static bool gui_set_size (P& plugin, uint32_t width, uint32_t height)
    {
        if (ext (plugin) != 0)
            X::callBool (plugin, ext (plugin), setSize, width, height);
        plugin.webviewGui.setSize (width, height);
        return true;
    }

    /** Embeds the window into the host's X11 window; true exactly when that was done. */
    static bool gui_set_parent (P& plugin, const clap_window_t* window)
    {
        return plugin.webviewGui.setParent (window);
    }

    static bool gui_set_transient (P&, const clap_window_t*) { return false; }

    static void gui_suggest_title (P& plugin, const char* title)
    {
        if (ext (plugin) == 0)
            return;
        auto arena = X::scoped (plugin);
        X::callVoid (plugin, ext (plugin), suggestTitle, X::string (arena, title));
    }

    /** Tells the guest (its answer does not count), then shows the window; true exactly when a
        window exists (never for a "webview" gui, which has none). */
    static bool gui_show (P& plugin) { return showOrHide (plugin, show, true); }
    static bool gui_hide (P& plugin) { return showOrHide (plugin, hide, false); }

    static const clap_plugin_gui_t* table()
    {
        static const clap_plugin_gui_t ext {
            &ExtensionMethod<&gui_is_api_supported>::call, &ExtensionMethod<&gui_get_preferred_api>::call,
            &ExtensionMethod<&gui_create>::call,           &ExtensionMethod<&gui_destroy>::call,
            &ExtensionMethod<&gui_set_scale>::call,        &ExtensionMethod<&gui_get_size>::call,
            &ExtensionMethod<&gui_can_resize>::call,       &ExtensionMethod<&gui_get_resize_hints>::call,
            &ExtensionMethod<&gui_adjust_size>::call,      &ExtensionMethod<&gui_set_size>::call,
            &ExtensionMethod<&gui_set_parent>::call,       &ExtensionMethod<&gui_set_transient>::call,
            &ExtensionMethod<&gui_suggest_title>::call,    &ExtensionMethod<&gui_show>::call,
            &ExtensionMethod<&gui_hide>::call,
        };
        return &ext;
    }

private:
    static bool showOrHide (P& plugin, Slot slot, bool visible)
    {
        if (ext (plugin) != 0)
            X::callBool (plugin, ext (plugin), slot);
        return plugin.webviewGui.setVisible (visible);
    }
};

} // namespace wclap_bridge
