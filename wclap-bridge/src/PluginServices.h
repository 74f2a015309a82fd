#pragma once
// "clap.thread-pool", "clap.timer-support", "clap.track-info/1" and "clap.voice-info" of a bridged
// plug-in: the host's services calling back into it, and its voice counts.

#include "ExtensionCall.h"

#include <clap/ext/thread-pool.h>
#include <clap/ext/timer-support.h>
#include <clap/ext/track-info.h>
#include <clap/ext/voice-info.h>

namespace wclap_bridge
{
/**
    The native thread-pool, timer-support, track-info and voice-info tables of bridged plug-ins of
    proxy type `P`, shared by all of them. thread-pool exec is [thread-pool]: the host may call it
    from several threads at once, and the calls reach the guest one at a time (the main instance's
    lock). The others are [main-thread].
*/
template <class P>
struct PluginServices
{
    using X = ExtensionCall<P>;
    using Address = typename X::Address;
    using VoiceInfo = typename X::Layout::wclap_voice_info;

    static void threadPool_exec (P& plugin, uint32_t taskIndex)
    {
        X::callVoid (plugin, plugin.guestExt.threadPool, 0, taskIndex);
    }
    static void timerSupport_on_timer (P& plugin, clap_id timerId)
    {
        X::callVoid (plugin, plugin.guestExt.timerSupport, 0, timerId);
    }
    static void trackInfo_changed (P& plugin) { X::callVoid (plugin, plugin.guestExt.trackInfo, 0); }

    /** Writes the host's structure only when the guest answers true. */
    static bool voiceInfo_get (P& plugin, clap_voice_info_t* info)
    {
        auto arena = X::scoped (plugin);
        const Address guest = X::template zeroed<VoiceInfo> (arena);
        if (! X::callBool (plugin, plugin.guestExt.voiceInfo, 0, guest))
            return false;
        VoiceInfo mirror {};
        X::readBack (plugin, guest, mirror);
        info->voice_count = mirror.voice_count;
        info->voice_capacity = mirror.voice_capacity;
        info->flags = mirror.flags;
        return true;
    }

    static const clap_plugin_thread_pool_t* threadPoolTable()
    {
        static const clap_plugin_thread_pool_t ext { &ExtensionMethod<&threadPool_exec>::call };
        return &ext;
    }
    static const clap_plugin_timer_support_t* timerSupportTable()
    {
        static const clap_plugin_timer_support_t ext { &ExtensionMethod<&timerSupport_on_timer>::call };
        return &ext;
    }
    static const clap_plugin_track_info_t* trackInfoTable()
    {
        static const clap_plugin_track_info_t ext { &ExtensionMethod<&trackInfo_changed>::call };
        return &ext;
    }
    static const clap_plugin_voice_info_t* voiceInfoTable()
    {
        static const clap_plugin_voice_info_t ext { &ExtensionMethod<&voiceInfo_get>::call };
        return &ext;
    }
};

} // namespace wclap_bridge
