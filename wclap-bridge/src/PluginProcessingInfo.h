#pragma once
// "clap.latency", "clap.tail" and "clap.render" of a bridged plug-in: scalar calls only.

#include "ExtensionCall.h"

#include <clap/ext/latency.h>
#include <clap/ext/render.h>
#include <clap/ext/tail.h>

namespace wclap_bridge
{
/**
    The native latency, tail and render tables of bridged plug-ins of proxy type `P`, shared by all
    of them. Scalar arguments and results only: no arena, no lock but the instance's. latency.get
    and the render pair are [main-thread], tail.get is [main-thread, audio-thread].
*/
template <class P>
struct PluginProcessingInfo
{
    using X = ExtensionCall<P>;

    static uint32_t latency_get (P& plugin) { return X::callU32 (plugin, plugin.guestExt.latency, 0); }
    static uint32_t tail_get (P& plugin) { return X::callU32 (plugin, plugin.guestExt.tail, 0); }

    static bool render_has_hard_realtime_requirement (P& plugin)
    {
        return X::callBool (plugin, plugin.guestExt.render, 0);
    }
    static bool render_set (P& plugin, clap_plugin_render_mode mode)
    {
        return X::callBool (plugin, plugin.guestExt.render, 1, static_cast<int32_t> (mode));
    }

    static const clap_plugin_latency_t* latencyTable()
    {
        static const clap_plugin_latency_t ext { &ExtensionMethod<&latency_get>::call };
        return &ext;
    }
    static const clap_plugin_tail_t* tailTable()
    {
        static const clap_plugin_tail_t ext { &ExtensionMethod<&tail_get>::call };
        return &ext;
    }
    static const clap_plugin_render_t* renderTable()
    {
        static const clap_plugin_render_t ext { &ExtensionMethod<&render_has_hard_realtime_requirement>::call,
                                                &ExtensionMethod<&render_set>::call };
        return &ext;
    }
};

} // namespace wclap_bridge
