#pragma once
// get_extension of a bridged plug-in: asks the guest for the id, and answers the bridge's own
// native table for it when the guest offers it.

#include "ExtensionCall.h"
#include "PluginAudioPorts.h"
#include "PluginControls.h"
#include "PluginGui.h"
#include "PluginGuestExtensions.h"
#include "PluginNotes.h"
#include "PluginParams.h"
#include "PluginProcessingInfo.h"
#include "PluginServices.h"
#include "PluginSpatial.h"
#include "PluginState.h"
#include "PluginWebview.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace wclap_bridge
{
/**
    The native table of extension `which` for bridged plug-ins of proxy type `P`: one per id and
    width, built on first use (thread-safe static initialisation) and shared by every plug-in of
    that width for the life of the process. Null for an extension whose table the bridge does not
    hand out here.
*/
template <class P>
const void* pluginExtensionTable (PluginExtension which)
{
    using E = PluginExtension;
    switch (which)
    {
        case E::ambisonic: return PluginSpatial<P>::ambisonicTable();
        case E::audioPortsActivation: return PluginAudioPorts<P>::audioPortsActivationTable();
        case E::audioPortsConfig: return PluginAudioPorts<P>::audioPortsConfigTable();
        case E::audioPortsConfigInfo: return PluginAudioPorts<P>::audioPortsConfigInfoTable();
        case E::audioPorts: return PluginAudioPorts<P>::audioPortsTable();
        case E::configurableAudioPorts: return PluginAudioPorts<P>::configurableAudioPortsTable();
        case E::latency: return PluginProcessingInfo<P>::latencyTable();
        case E::noteName: return PluginNotes<P>::noteNameTable();
        case E::notePorts: return PluginNotes<P>::notePortsTable();
        case E::paramIndication: return PluginControls<P>::paramIndicationTable();
        case E::params: return PluginParams<P>::table();
        case E::presetLoad: return PluginControls<P>::presetLoadTable();
        case E::remoteControls: return PluginControls<P>::remoteControlsTable();
        case E::render: return PluginProcessingInfo<P>::renderTable();
        case E::stateContext: return PluginState<P>::stateContextTable();
        case E::state: return PluginState<P>::stateTable();
        case E::surround: return PluginSpatial<P>::surroundTable();
        case E::tail: return PluginProcessingInfo<P>::tailTable();
        case E::threadPool: return PluginServices<P>::threadPoolTable();
        case E::timerSupport: return PluginServices<P>::timerSupportTable();
        case E::trackInfo: return PluginServices<P>::trackInfoTable();
        case E::voiceInfo: return PluginServices<P>::voiceInfoTable();
        case E::gui: return PluginGui<P>::table();
        case E::webview: return PluginWebview<P>::table();
        case E::count: break;
    }
    return nullptr;
}

/**
    The proxy's native get_extension: asks the guest's own get_extension for `id` (copied into a
    scoped arena) on the module's main instance. A guest that answers 0 gets null, silently. A guest
    that answers one of the 24 ids of `pluginExtensionIds` has its answer recorded in that id's
    `guestExt` member and gets the bridge's native table; any other id it answers (an older
    ".draft" form too) gets null and one line "pluginExtId = <id>" on standard output. The answer is
    never the guest's structure itself. [main-thread]
*/
template <class P>
const void* pluginGetExtension (P& plugin, const char* id)
{
    using X = ExtensionCall<P>;
    using Address = typename X::Address;
    using GuestPlugin = typename X::Layout::wclap_plugin;

    if (id == nullptr)
        return nullptr;
    Address answer = 0;
    {
        auto arena = X::scoped (plugin);
        const Address guestId = X::string (arena, id);
        Address function = 0;
        if (! X::instance (plugin).read (uint64_t (plugin.guestPlugin) + offsetof (GuestPlugin, get_extension), function))
            return nullptr;
        answer = wclap::GuestCall::call<Address> (X::instance (plugin), function, plugin.guestPlugin, guestId);
    }
    if (answer == 0)
        return nullptr;

    const std::string_view wanted (id);
    for (size_t i = 0; i < pluginExtensionIds.size(); ++i)
    {
        if (wanted == pluginExtensionIds[i])
        {
            const auto which = static_cast<PluginExtension> (i);
            plugin.guestExt[which] = answer;
            return pluginExtensionTable<P> (which);
        }
    }
    std::printf ("pluginExtId = %s\n", id);
    std::fflush (stdout);
    return nullptr;
}

} // namespace wclap_bridge
