#pragma once
// The host functions behind the guest's clap_host and the host extensions the bridge forwards:
// each finds its plug-in proxy, copies guest data out, and calls the same function of the native
// host that created the plug-in.

#include "BridgeSettings.h"
#include "PluginUse.h"
#include "WclapModule.h"

#include <clap/all.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace wclap_bridge
{
/**
    The host callbacks of one width, as static functions registered into every guest instance with
    the module as their context.

    They run on whatever thread runs the guest code that calls them (the host's main or audio
    thread inside a plug-in call, or a guest thread) and forward to the native host on that same
    thread. Apart from the plug-in lookup (the index's shared lock, held while the call forwards so
    that the proxy cannot be destroyed under it) the plain forwarders allocate nothing and wait for
    nothing; only the string and track-info translations copy.
*/
template <bool is64>
struct HostCallbacks
{
    using Module = ModuleHost<is64>;
    using Address = typename Module::Address;
    using Proxy = Plugin<is64>;

    /** Characters read for an extension id. */
    static constexpr size_t maxExtensionIdLength = 1024;
    static constexpr uint64_t trackInfoSize = 280;

    /** The module from a host function's context (registered as a pointer to the module's base). */
    static Module& moduleOf (void* context)
    {
        return static_cast<Module&> (*static_cast<typename Module::Base*> (context));
    }

    /** The plug-in whose guest host structure is at `host` (none for an index naming no plug-in). */
    static PluginUse<Proxy> find (Module& module, Address host)
    {
        return PluginUse<Proxy> (module.plugins, module.indexAt (uint64_t (host) + Module::hostDataOffset));
    }

    /** The native host's table for `which`, or null (none offered, or the proxy's init not run). */
    template <class Table>
    static const Table* table (const PluginUse<Proxy>& plugin, HostExtension which)
    {
        return plugin ? static_cast<const Table*> (plugin->hostExt[static_cast<size_t> (which)]) : nullptr;
    }

    /** A guest string (up to its NUL, the limit or the end of memory) as a NUL-terminated native
        string. */
    static std::string readString (Module& module, Address address, size_t limit)
    {
        std::string text;
        module.mainInstance->readString (address, limit, text);
        return text;
    }

    //==============================================================================================
    // clap_host

    static Address hostTemplate_get_extension (void* context, Address host, Address idAddress)
    {
        auto& module = moduleOf (context);
        const std::string id = readString (module, idAddress, maxExtensionIdLength);
        auto plugin = find (module, host);
        if (! plugin)
            return 0;
        if (id == "clap.webview/3")
            return module.extension (HostExtension::webview).address;

        const clap_host_t* native = plugin->host;
        if (native->get_extension (native, id.c_str()) == nullptr)
            return 0;

        static constexpr struct
        {
            const char* id;
            HostExtension which;
        } known[] = {
            { CLAP_EXT_AMBISONIC, HostExtension::ambisonic },
            { CLAP_EXT_AUDIO_PORTS_CONFIG, HostExtension::audioPortsConfig },
            { CLAP_EXT_AUDIO_PORTS, HostExtension::audioPorts },
            { CLAP_EXT_GUI, HostExtension::gui },
            { CLAP_EXT_LATENCY, HostExtension::latency },
            { CLAP_EXT_LOG, HostExtension::log },
            { CLAP_EXT_NOTE_NAME, HostExtension::noteName },
            { CLAP_EXT_NOTE_PORTS, HostExtension::notePorts },
            { CLAP_EXT_PARAMS, HostExtension::params },
            { CLAP_EXT_PRESET_LOAD, HostExtension::presetLoad },
            { CLAP_EXT_REMOTE_CONTROLS, HostExtension::remoteControls },
            { CLAP_EXT_STATE, HostExtension::state },
            { CLAP_EXT_SURROUND, HostExtension::surround },
            { CLAP_EXT_TAIL, HostExtension::tail },
            { CLAP_EXT_THREAD_CHECK, HostExtension::threadCheck },
            { CLAP_EXT_THREAD_POOL, HostExtension::threadPool },
            { CLAP_EXT_TIMER_SUPPORT, HostExtension::timerSupport },
            { CLAP_EXT_TRACK_INFO, HostExtension::trackInfo },
            { CLAP_EXT_VOICE_INFO, HostExtension::voiceInfo },
        };
        for (const auto& entry : known)
            if (id == entry.id)
                return module.extension (entry.which).address;

        std::printf ("hostExtStr = %s\n", id.c_str());
        std::fflush (stdout);
        return 0;
    }

    static void hostTemplate_request_restart (void* context, Address host)
    {
        if (auto plugin = find (moduleOf (context), host))
            plugin->host->request_restart (plugin->host);
    }
    static void hostTemplate_request_process (void* context, Address host)
    {
        if (auto plugin = find (moduleOf (context), host))
            plugin->host->request_process (plugin->host);
    }
    static void hostTemplate_request_callback (void* context, Address host)
    {
        if (auto plugin = find (moduleOf (context), host))
            plugin->host->request_callback (plugin->host);
    }

    //==============================================================================================
    // Plain forwarders: the native member with the native host and the arguments unchanged, or the
    // listed answer without a plug-in or without the native table.

#define WCLAP_FORWARD_VOID(name, Table, which, member, params, args)                                \
    static void name (void* context, Address host params)                                          \
    {                                                                                               \
        auto plugin = find (moduleOf (context), host);                                             \
        if (auto* t = table<Table> (plugin, HostExtension::which))                                 \
            t->member (plugin->host args);                                                          \
    }
#define WCLAP_FORWARD(Result, fallback, name, Table, which, member, params, args)                  \
    static Result name (void* context, Address host params)                                        \
    {                                                                                               \
        auto plugin = find (moduleOf (context), host);                                             \
        if (auto* t = table<Table> (plugin, HostExtension::which))                                 \
            return t->member (plugin->host args);                                                   \
        return fallback;                                                                            \
    }
#define WCLAP_ARGS(...) , __VA_ARGS__

    WCLAP_FORWARD_VOID (hostAmbisonic_changed, clap_host_ambisonic_t, ambisonic, changed, , )
    WCLAP_FORWARD_VOID (hostAudioPortsConfig_rescan, clap_host_audio_ports_config_t, audioPortsConfig, rescan, , )
    WCLAP_FORWARD (bool, false, hostAudioPorts_is_rescan_flag_supported, clap_host_audio_ports_t, audioPorts,
                   is_rescan_flag_supported, WCLAP_ARGS (uint32_t flag), WCLAP_ARGS (flag))
    WCLAP_FORWARD_VOID (hostAudioPorts_rescan, clap_host_audio_ports_t, audioPorts, rescan, WCLAP_ARGS (uint32_t flags),
                        WCLAP_ARGS (flags))
    WCLAP_FORWARD_VOID (hostGui_resize_hints_changed, clap_host_gui_t, gui, resize_hints_changed, , )
    WCLAP_FORWARD (bool, false, hostGui_request_resize, clap_host_gui_t, gui, request_resize,
                   WCLAP_ARGS (uint32_t width, uint32_t height), WCLAP_ARGS (width, height))
    WCLAP_FORWARD (bool, false, hostGui_request_show, clap_host_gui_t, gui, request_show, , )
    WCLAP_FORWARD (bool, false, hostGui_request_hide, clap_host_gui_t, gui, request_hide, , )
    WCLAP_FORWARD_VOID (hostGui_closed, clap_host_gui_t, gui, closed, WCLAP_ARGS (bool wasDestroyed),
                        WCLAP_ARGS (wasDestroyed))
    WCLAP_FORWARD_VOID (hostLatency_changed, clap_host_latency_t, latency, changed, , )
    WCLAP_FORWARD_VOID (hostNoteName_changed, clap_host_note_name_t, noteName, changed, , )
    WCLAP_FORWARD (uint32_t, 0, hostNotePorts_supported_dialects, clap_host_note_ports_t, notePorts, supported_dialects, , )
    WCLAP_FORWARD_VOID (hostNotePorts_rescan, clap_host_note_ports_t, notePorts, rescan, WCLAP_ARGS (uint32_t flags),
                        WCLAP_ARGS (flags))
    WCLAP_FORWARD_VOID (hostParams_rescan, clap_host_params_t, params, rescan, WCLAP_ARGS (uint32_t flags),
                        WCLAP_ARGS (flags))
    WCLAP_FORWARD_VOID (hostParams_clear, clap_host_params_t, params, clear, WCLAP_ARGS (uint32_t paramId, uint32_t flags),
                        WCLAP_ARGS (paramId, flags))
    WCLAP_FORWARD_VOID (hostParams_request_flush, clap_host_params_t, params, request_flush, , )
    WCLAP_FORWARD_VOID (hostRemoteControls_changed, clap_host_remote_controls_t, remoteControls, changed, , )
    WCLAP_FORWARD_VOID (hostRemoteControls_suggest_page, clap_host_remote_controls_t, remoteControls, suggest_page,
                        WCLAP_ARGS (uint32_t pageId), WCLAP_ARGS (pageId))
    WCLAP_FORWARD_VOID (hostState_mark_dirty, clap_host_state_t, state, mark_dirty, , )
    WCLAP_FORWARD_VOID (hostSurround_changed, clap_host_surround_t, surround, changed, , )
    WCLAP_FORWARD_VOID (hostTail_changed, clap_host_tail_t, tail, changed, , )
    WCLAP_FORWARD (bool, false, hostThreadPool_request_exec, clap_host_thread_pool_t, threadPool, request_exec,
                   WCLAP_ARGS (uint32_t tasks), WCLAP_ARGS (tasks))
    WCLAP_FORWARD (bool, false, hostTimerSupport_unregister_timer, clap_host_timer_support_t, timerSupport,
                   unregister_timer, WCLAP_ARGS (uint32_t timerId), WCLAP_ARGS (timerId))
    WCLAP_FORWARD_VOID (hostVoiceInfo_changed, clap_host_voice_info_t, voiceInfo, changed, , )

#undef WCLAP_FORWARD_VOID
#undef WCLAP_FORWARD
#undef WCLAP_ARGS

    //==============================================================================================
    // Thread checks: the native host's answer on the calling thread. Without a plug-in (an index
    // naming none, e.g. a guest thread outliving its plug-in) the answer is false: that thread is
    // neither the host's main nor its audio thread. A plug-in whose host offers no thread check
    // gets true, so that a guest's "am I on the right thread" assertions hold.

    static bool hostThreadCheck_is_main_thread (void* context, Address host)
    {
        auto plugin = find (moduleOf (context), host);
        if (! plugin)
            return false;
        if (auto* t = table<clap_host_thread_check_t> (plugin, HostExtension::threadCheck))
            return t->is_main_thread (plugin->host);
        return true;
    }
    static bool hostThreadCheck_is_audio_thread (void* context, Address host)
    {
        auto plugin = find (moduleOf (context), host);
        if (! plugin)
            return false;
        if (auto* t = table<clap_host_thread_check_t> (plugin, HostExtension::threadCheck))
            return t->is_audio_thread (plugin->host);
        return true;
    }

    //==============================================================================================
    // Translations

    static void hostLog_log (void* context, Address host, int32_t severity, Address message)
    {
        auto& module = moduleOf (context);
        auto plugin = find (module, host);
        auto* t = table<clap_host_log_t> (plugin, HostExtension::log);
        if (t == nullptr)
            return;
        // Guests log from their audio thread too: one buffer per thread, grown once to the limit
        // (a log nested inside the host's own log call gets a buffer of its own).
        thread_local std::string buffer;
        thread_local bool inUse = false;
        std::string nested;
        std::string& text = inUse ? nested : buffer;
        if (text.capacity() < maxLogStringLength)
            text.reserve (maxLogStringLength);
        module.mainInstance->readString (message, maxLogStringLength, text);
        const bool outer = ! inUse;
        inUse = true;
        t->log (plugin->host, severity, text.c_str());
        if (outer)
            inUse = false;
    }

    /** A preset-load string: a guest null stays null (CLAP's location of a plug-in's own presets and
        an absent load key are null pointers). */
    struct PresetString
    {
        PresetString (Module& module, Address address)
            : isNull (address == 0), text (isNull ? std::string() : readString (module, address, maxLogStringLength))
        {
        }
        const char* get() const { return isNull ? nullptr : text.c_str(); }
        bool isNull;
        std::string text;
    };

    static void hostPresetLoad_on_error (void* context, Address host, uint32_t locationKind, Address location,
                                         Address loadKey, int32_t osError, Address message)
    {
        auto& module = moduleOf (context);
        auto plugin = find (module, host);
        auto* t = table<clap_host_preset_load_t> (plugin, HostExtension::presetLoad);
        if (t == nullptr)
            return;
        const PresetString loc (module, location), key (module, loadKey), msg (module, message);
        t->on_error (plugin->host, locationKind, loc.get(), key.get(), osError, msg.get());
    }

    static void hostPresetLoad_loaded (void* context, Address host, uint32_t locationKind, Address location,
                                       Address loadKey)
    {
        auto& module = moduleOf (context);
        auto plugin = find (module, host);
        auto* t = table<clap_host_preset_load_t> (plugin, HostExtension::presetLoad);
        if (t == nullptr)
            return;
        const PresetString loc (module, location), key (module, loadKey);
        t->loaded (plugin->host, locationKind, loc.get(), key.get());
    }

    static bool hostTimerSupport_register_timer (void* context, Address host, uint32_t periodMs, Address timerId)
    {
        auto& module = moduleOf (context);
        auto plugin = find (module, host);
        auto* t = table<clap_host_timer_support_t> (plugin, HostExtension::timerSupport);
        if (t == nullptr)
            return false;
        clap_id id = 0;
        if (! t->register_timer (plugin->host, periodMs, &id))
            return false;
        module.mainInstance->write (timerId, uint32_t (id)); // skipped outside guest memory
        return true;
    }

    static bool hostTrackInfo_get (void* context, Address host, Address info)
    {
        auto& module = moduleOf (context);
        auto plugin = find (module, host);
        auto* t = table<clap_host_track_info_t> (plugin, HostExtension::trackInfo);
        if (t == nullptr)
            return false;
        clap_track_info_t native;
        std::memset (&native, 0, sizeof (native));
        if (! t->get (plugin->host, &native))
            return false;

        Address portType = module.portUnknown;
        if ((native.flags & CLAP_TRACK_INFO_HAS_AUDIO_CHANNEL) != 0 && native.audio_port_type != nullptr)
        {
            const char* type = native.audio_port_type;
            if (std::strcmp (type, CLAP_PORT_MONO) == 0)
                portType = module.portMono;
            else if (std::strcmp (type, CLAP_PORT_STEREO) == 0)
                portType = module.portStereo;
            else if (std::strcmp (type, CLAP_PORT_SURROUND) == 0)
                portType = module.portSurround;
            else if (std::strcmp (type, CLAP_PORT_AMBISONIC) == 0)
                portType = module.portAmbisonic;
        }

        auto& instance = *module.mainInstance;
        if (instance.wasmMemory (info, trackInfoSize) != nullptr)
        {
            instance.write (info + 0, uint64_t (native.flags));
            instance.writeBytes (info + 8, native.name, sizeof (native.name));
            instance.writeBytes (info + 264, &native.color, 4);
            instance.write (info + 268, int32_t (native.audio_channel_count));
            instance.write (info + 272, portType);
        }
        return true;
    }

    //==============================================================================================
    /** The guest's "clap.webview/3" host send: the plug-in copies the bytes and sends them through
        its web-view gui. False without a plug-in, or for a host structure outside guest memory
        (which names no plug-in). The plug-in, and so its gui, stays alive until the send returns. */
    static bool hostWebview_send (void* context, Address host, Address data, uint32_t size)
    {
        auto plugin = find (moduleOf (context), host);
        return plugin && plugin->webviewSend (data, uint64_t (size));
    }
};

} // namespace wclap_bridge
