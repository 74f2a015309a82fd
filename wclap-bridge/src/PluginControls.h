#pragma once
// "clap.param-indication/4", "clap.preset-load/2" and "clap.remote-controls/2" of a bridged
// plug-in: what the host shows and loads around the plug-in's parameters.

#include "ExtensionCall.h"

#include <clap/ext/param-indication.h>
#include <clap/ext/preset-load.h>
#include <clap/ext/remote-controls.h>

namespace wclap_bridge
{
/**
    The native param-indication, preset-load and remote-controls tables of bridged plug-ins of
    proxy type `P`, shared by all of them. Optional colours and strings pass as guest copies, or as
    guest address 0 when null. Page names handed to the host are NUL-terminated within their 256
    bytes. [main-thread]
*/
template <class P>
struct PluginControls
{
    using X = ExtensionCall<P>;
    using Address = typename X::Address;
    using Page = typename X::Layout::wclap_remote_controls_page;

    static void paramIndication_set_mapping (P& plugin, clap_id paramId, bool hasMapping, const clap_color_t* color,
                                             const char* label, const char* description)
    {
        auto arena = X::scoped (plugin);
        const Address guestColor = X::bytes (arena, color, sizeof (clap_color_t));
        const Address guestLabel = X::string (arena, label);
        const Address guestDescription = X::string (arena, description);
        X::callVoid (plugin, plugin.guestExt.paramIndication, 0, paramId, hasMapping, guestColor, guestLabel,
                     guestDescription);
    }

    static void paramIndication_set_automation (P& plugin, clap_id paramId, uint32_t automationState,
                                                const clap_color_t* color)
    {
        auto arena = X::scoped (plugin);
        const Address guestColor = X::bytes (arena, color, sizeof (clap_color_t));
        X::callVoid (plugin, plugin.guestExt.paramIndication, 1, paramId, automationState, guestColor);
    }

    static bool presetLoad_from_location (P& plugin, uint32_t locationKind, const char* location, const char* loadKey)
    {
        auto arena = X::scoped (plugin);
        const Address guestLocation = X::string (arena, location);
        const Address guestKey = X::string (arena, loadKey);
        return X::callBool (plugin, plugin.guestExt.presetLoad, 0, locationKind, guestLocation, guestKey);
    }

    static uint32_t remoteControls_count (P& plugin)
    {
        return X::callU32 (plugin, plugin.guestExt.remoteControls, 0);
    }

    /** Writes the host's page only when the guest answers true. */
    static bool remoteControls_get (P& plugin, uint32_t pageIndex, clap_remote_controls_page_t* page)
    {
        auto arena = X::scoped (plugin);
        const Address guest = X::template zeroed<Page> (arena);
        if (! X::callBool (plugin, plugin.guestExt.remoteControls, 1, pageIndex, guest))
            return false;
        Page mirror {};
        X::readBack (plugin, guest, mirror);
        X::copyText (page->section_name, mirror.section_name);
        page->page_id = mirror.page_id;
        X::copyText (page->page_name, mirror.page_name);
        for (size_t i = 0; i < CLAP_REMOTE_CONTROLS_COUNT; ++i)
            page->param_ids[i] = mirror.param_ids[i];
        page->is_for_preset = mirror.is_for_preset;
        return true;
    }

    static const clap_plugin_param_indication_t* paramIndicationTable()
    {
        static const clap_plugin_param_indication_t ext {
            &ExtensionMethod<&paramIndication_set_mapping>::call,
            &ExtensionMethod<&paramIndication_set_automation>::call,
        };
        return &ext;
    }
    static const clap_plugin_preset_load_t* presetLoadTable()
    {
        static const clap_plugin_preset_load_t ext { &ExtensionMethod<&presetLoad_from_location>::call };
        return &ext;
    }
    static const clap_plugin_remote_controls_t* remoteControlsTable()
    {
        static const clap_plugin_remote_controls_t ext { &ExtensionMethod<&remoteControls_count>::call,
                                                         &ExtensionMethod<&remoteControls_get>::call };
        return &ext;
    }
};

} // namespace wclap_bridge
