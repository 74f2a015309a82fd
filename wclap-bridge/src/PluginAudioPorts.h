/*
 * Lets a native host query and change a guest plug-in's audio ports through ordinary CLAP tables.
 * A host call enters one of the static tables, passes through `ExtensionMethod` to the matching
 * function here, and that function calls the guest's own table. Calls with plain numbers go
 * straight through. Calls that fill a structure lay a zeroed guest-layout copy in arena memory,
 * let the guest write it, read it back and convert it field by field. Requests travel the other
 * way, with their arrays and details written into guest memory before the call. The functions keep
 * no state of their own between calls.
 */
#pragma once
// The audio-port family of a bridged plug-in: "clap.audio-ports", "clap.audio-ports-config",
// "clap.audio-ports-config-info/1", "clap.configurable-audio-ports/1" and
// "clap.audio-ports-activation/2", with port types translated in both directions.

#include "ExtensionCall.h"
#include "PortTypes.h"

#include <clap/ext/ambisonic.h>
#include <clap/ext/audio-ports-activation.h>
#include <clap/ext/audio-ports-config.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/configurable-audio-ports.h>
#include <clap/ext/surround.h>

namespace wclap_bridge
{
/**
    The native audio-port tables of bridged plug-ins of proxy type `P`, shared by all of them.

    Port types reach the host as one of the five `PortTypes` constants, and the guest as one of the
    module's five guest strings; names handed to the host are NUL-terminated within their 256
    bytes. All [main-thread] except set_active ([audio-thread] in CLAP) and
    can_activate_while_processing.
*/
template <class P>
struct PluginAudioPorts
{
    using X = ExtensionCall<P>;
    using Address = typename X::Address;
    using Layout = typename X::Layout;
    using PortInfo = typename Layout::wclap_audio_port_info;
    using PortsConfig = typename Layout::wclap_audio_ports_config;
    using Request = typename Layout::wclap_audio_port_configuration_request;

    //==============================================================================================
    static uint32_t audioPorts_count (P& plugin, bool isInput)
    {
        // The number after the guest table selects a function by its position in the CLAP
        // structure: here 0 is count and 1 is get, and in the config table 2 is select. The
        // arguments after it must match that function's signature, so number and arguments have to
        // change together.
        return X::callU32 (plugin, plugin.guestExt.audioPorts, 0, isInput);
    }

    /** Copies back whatever the answer: a guest that answers false without writing leaves id 0, an
        empty name, zero counts and the unknown port type. */
    static bool audioPorts_get (P& plugin, uint32_t index, bool isInput, clap_audio_port_info_t* info)
    {
        // The arena use is declared first so that it lasts until return: the guest writes into
        // this memory during the call and `readBack` reads it afterwards.
        auto arena = X::scoped (plugin);
        // Zeroing matters because the result is read back even after a false answer; otherwise
        // bytes left from an earlier use of the arena could reach the host as port data.
        const Address guest = X::template zeroed<PortInfo> (arena);
        const bool result = X::callBool (plugin, plugin.guestExt.audioPorts, 1, index, isInput, guest);
        PortInfo mirror {};
        X::readBack (plugin, guest, mirror);
        copyPortInfo (plugin, mirror, *info);
        return result;
    }

    static uint32_t audioPortsConfig_count (P& plugin)
    {
        return X::callU32 (plugin, plugin.guestExt.audioPortsConfig, 0);
    }

    /** Writes the host's structure only when the guest answers true. */
    static bool audioPortsConfig_get (P& plugin, uint32_t index, clap_audio_ports_config_t* config)
    {
        auto arena = X::scoped (plugin);
        const Address guest = X::template zeroed<PortsConfig> (arena);
        if (! X::callBool (plugin, plugin.guestExt.audioPortsConfig, 1, index, guest))
            return false;
        PortsConfig mirror {};
        X::readBack (plugin, guest, mirror);
        // Port types arrive as guest addresses, which mean nothing to the host, so `fromGuest`
        // needs the instance to turn each into a native constant.
        auto& instance = X::instance (plugin);
        config->id = mirror.id;
        X::copyText (config->name, mirror.name);
        config->input_port_count = mirror.input_port_count;
        config->output_port_count = mirror.output_port_count;
        // The channel count and type of a main port are copied even when its flag is false; the
        // flag tells the host whether they count.
        config->has_main_input = mirror.has_main_input;
        config->main_input_channel_count = mirror.main_input_channel_count;
        config->main_input_port_type = PortTypes::fromGuest (instance, mirror.main_input_port_type.address);
        config->has_main_output = mirror.has_main_output;
        config->main_output_channel_count = mirror.main_output_channel_count;
        config->main_output_port_type = PortTypes::fromGuest (instance, mirror.main_output_port_type.address);
        return true;
    }

    // Ids cross unchanged in both directions, so `configId` is the very value the guest put in
    // `id` when `audioPortsConfig_get` listed the configuration.
    static bool audioPortsConfig_select (P& plugin, clap_id configId)
    {
        return X::callBool (plugin, plugin.guestExt.audioPortsConfig, 2, configId);
    }

    static clap_id audioPortsConfigInfo_current_config (P& plugin)
    {
        return X::callU32 (plugin, plugin.guestExt.audioPortsConfigInfo, 0);
    }

    /** Writes the host's structure only when the guest answers true. */
    static bool audioPortsConfigInfo_get (P& plugin, clap_id configId, uint32_t portIndex, bool isInput,
                                          clap_audio_port_info_t* info)
    {
        auto arena = X::scoped (plugin);
        const Address guest = X::template zeroed<PortInfo> (arena);
        if (! X::callBool (plugin, plugin.guestExt.audioPortsConfigInfo, 1, configId, portIndex, isInput, guest))
            return false;
        PortInfo mirror {};
        X::readBack (plugin, guest, mirror);
        copyPortInfo (plugin, mirror, *info);
        return true;
    }

    //==============================================================================================
    /** One body for both functions: `apply` false calls can_apply_configuration, true
        apply_configuration. Each request is translated into its guest mirror; a surround map is
        copied as channel_count bytes and an ambisonic configuration as its 8 bytes, any other
        details (and null ones) pass as 0. */
    template <bool apply>
    static bool configurableAudioPorts_method (P& plugin, const clap_audio_port_configuration_request_t* requests,
                                               uint32_t count)
    {
        auto arena = X::scoped (plugin);
        // The count is widened before multiplying so that a large one cannot wrap in 32 bits. With
        // a 20-byte `Request`, three requests take 60 bytes, at offsets 0, 20 and 40. A count of 0
        // reserves nothing and skips the translation, yet the call below is still made, with
        // address 0.
        const Address guest = count > 0 ? arena.reserve (uint64_t (count) * sizeof (Request), alignof (Request)) : 0;
        if (guest != 0)
        {
            const auto& module = *plugin.module;
            // The order must agree with `PortTypes::nativeIndex`, whose result indexes this array:
            // surround is 2 and ambisonic 3, the same numbers tested below. Reordering one side
            // alone would hand the guest the wrong type string.
            const Address guestTypes[5] = { module.portMono, module.portStereo, module.portSurround,
                                            module.portAmbisonic, module.portUnknown };
            for (uint32_t i = 0; i < count; ++i)
            {
                const auto& request = requests[i];
                Request mirror {};
                mirror.is_input = request.is_input;
                mirror.port_index = request.port_index;
                mirror.channel_count = request.channel_count;
                const int type = PortTypes::nativeIndex (request.port_type);
                mirror.port_type.address = guestTypes[type];
                if (request.port_details != nullptr)
                {
                    // The host's details pointer carries no length, so the size comes from the
                    // type. A surround request with `channel_count` 6 copies 6 bytes, one per
                    // channel, so the host's map must hold at least that many. For mono, stereo
                    // and unknown types the address stays 0 from the mirror's initialisation.
                    if (type == 2)
                        mirror.port_details.address = X::bytes (arena, request.port_details, request.channel_count);
                    else if (type == 3)
                        mirror.port_details.address = X::bytes (arena, request.port_details,
                                                                sizeof (clap_ambisonic_config_t), 4);
                }
                // Written last, once the type and details addresses are known, so each guest entry
                // is complete in a single write.
                X::instance (plugin).write (guest + i * sizeof (Request), mirror);
            }
        }
        return X::callBool (plugin, plugin.guestExt.configurableAudioPorts, apply ? 1 : 0, guest, count);
    }

    static bool audioPortsActivation_can_activate_while_processing (P& plugin)
    {
        return X::callBool (plugin, plugin.guestExt.audioPortsActivation, 0);
    }
    // Takes only plain values and so uses no arena here, unlike the getters; this suits a call
    // made on the audio thread.
    static bool audioPortsActivation_set_active (P& plugin, bool isInput, uint32_t portIndex, bool isActive,
                                                 uint32_t sampleSize)
    {
        return X::callBool (plugin, plugin.guestExt.audioPortsActivation, 1, isInput, portIndex, isActive, sampleSize);
    }

    //==============================================================================================
    static const clap_plugin_audio_ports_t* audioPortsTable()
    {
        // Built on first use and kept until the program ends, so a host may hold the pointer. It
        // contains nothing specific to one plug-in; the instance comes with each call.
        static const clap_plugin_audio_ports_t ext { &ExtensionMethod<&audioPorts_count>::call,
                                                     &ExtensionMethod<&audioPorts_get>::call };
        return &ext;
    }
    static const clap_plugin_audio_ports_config_t* audioPortsConfigTable()
    {
        static const clap_plugin_audio_ports_config_t ext { &ExtensionMethod<&audioPortsConfig_count>::call,
                                                            &ExtensionMethod<&audioPortsConfig_get>::call,
                                                            &ExtensionMethod<&audioPortsConfig_select>::call };
        return &ext;
    }
    static const clap_plugin_audio_ports_config_info_t* audioPortsConfigInfoTable()
    {
        static const clap_plugin_audio_ports_config_info_t ext {
            &ExtensionMethod<&audioPortsConfigInfo_current_config>::call,
            &ExtensionMethod<&audioPortsConfigInfo_get>::call,
        };
        return &ext;
    }
    static const clap_plugin_configurable_audio_ports_t* configurableAudioPortsTable()
    {
        // Both entries have the same signature, so swapping them would still compile, but a host
        // asking whether a configuration is possible would then apply it. False must stay first.
        static const clap_plugin_configurable_audio_ports_t ext {
            &ExtensionMethod<&configurableAudioPorts_method<false>>::call,
            &ExtensionMethod<&configurableAudioPorts_method<true>>::call,
        };
        return &ext;
    }
    static const clap_plugin_audio_ports_activation_t* audioPortsActivationTable()
    {
        static const clap_plugin_audio_ports_activation_t ext {
            &ExtensionMethod<&audioPortsActivation_can_activate_while_processing>::call,
            &ExtensionMethod<&audioPortsActivation_set_active>::call,
        };
        return &ext;
    }

private:
    // Shared by `audioPorts_get` and `audioPortsConfigInfo_get`. It sets all members of `info`,
    // leaving no old host values behind. `in_place_pair` is a port id and, like `id`, needs no
    // translation.
    static void copyPortInfo (P& plugin, const PortInfo& mirror, clap_audio_port_info_t& info)
    {
        info.id = mirror.id;
        X::copyText (info.name, mirror.name);
        info.flags = mirror.flags;
        info.channel_count = mirror.channel_count;
        info.port_type = PortTypes::fromGuest (X::instance (plugin), mirror.port_type.address);
        info.in_place_pair = mirror.in_place_pair;
    }
};

} // namespace wclap_bridge
