#pragma once
// "clap.surround/4" and "clap.ambisonic/3" of a bridged plug-in: channel layouts of its ports.

#include "ExtensionCall.h"

#include <clap/ext/ambisonic.h>
#include <clap/ext/surround.h>

#include <cstring>

namespace wclap_bridge
{
/**
    The native surround and ambisonic tables of bridged plug-ins of proxy type `P`, shared by all of
    them. [main-thread]
*/
template <class P>
struct PluginSpatial
{
    using X = ExtensionCall<P>;
    using Address = typename X::Address;
    using AmbisonicConfig = typename X::Layout::wclap_ambisonic_config;

    static bool surround_is_channel_mask_supported (P& plugin, uint64_t channelMask)
    {
        return X::callBool (plugin, plugin.guestExt.surround, 0, channelMask);
    }

    /** Copies all `capacity` bytes of the guest's map back whatever the answer (zeros when they
        cannot be read); the result is the guest's channel count. */
    static uint32_t surround_get_channel_map (P& plugin, bool isInput, uint32_t portIndex, uint8_t* channelMap,
                                              uint32_t capacity)
    {
        auto arena = X::scoped (plugin);
        const Address guest = arena.reserve (capacity, 1);
        const uint32_t result = X::callU32 (plugin, plugin.guestExt.surround, 1, isInput, portIndex, guest, capacity);
        if (capacity > 0 && channelMap != nullptr && ! X::copyOut (plugin, guest, channelMap, capacity))
            std::memset (channelMap, 0, capacity);
        return result;
    }

    static bool ambisonic_is_config_supported (P& plugin, const clap_ambisonic_config_t* config)
    {
        auto arena = X::scoped (plugin);
        const Address guest = X::bytes (arena, config, sizeof (clap_ambisonic_config_t), 4);
        return X::callBool (plugin, plugin.guestExt.ambisonic, 0, guest);
    }

    /** Writes the host's configuration only when the guest answers true. */
    static bool ambisonic_get_config (P& plugin, bool isInput, uint32_t portIndex, clap_ambisonic_config_t* config)
    {
        auto arena = X::scoped (plugin);
        const Address guest = X::template zeroed<AmbisonicConfig> (arena);
        if (! X::callBool (plugin, plugin.guestExt.ambisonic, 1, isInput, portIndex, guest))
            return false;
        AmbisonicConfig mirror {};
        X::readBack (plugin, guest, mirror);
        config->ordering = mirror.ordering;
        config->normalization = mirror.normalization;
        return true;
    }

    static const clap_plugin_surround_t* surroundTable()
    {
        static const clap_plugin_surround_t ext { &ExtensionMethod<&surround_is_channel_mask_supported>::call,
                                                  &ExtensionMethod<&surround_get_channel_map>::call };
        return &ext;
    }
    static const clap_plugin_ambisonic_t* ambisonicTable()
    {
        static const clap_plugin_ambisonic_t ext { &ExtensionMethod<&ambisonic_is_config_supported>::call,
                                                   &ExtensionMethod<&ambisonic_get_config>::call };
        return &ext;
    }
};

} // namespace wclap_bridge
