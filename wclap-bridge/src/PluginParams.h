#pragma once
// "clap.params" of a bridged plug-in: parameter count, info, values and their text, and flushes
// of parameter events outside processing.

#include "ExtensionCall.h"

#include <clap/ext/params.h>

#include <cstring>

namespace wclap_bridge
{
/**
    The native "clap.params" table of bridged plug-ins of proxy type `P`, one per width, shared by
    all of them; every function forwards to the guest's own params extension (`guestExt.params`).

    count, get_info, get_value, value_to_text and text_to_value are [main-thread] in CLAP; flush is
    [active ? audio-thread : main-thread] and runs like a process call (`Plugin::EventCall`): the
    plug-in's own arena, then the main instance's call lock, then its event lock, so it never
    overlaps a process call of the same plug-in and takes its locks in the same order.
*/
template <class P>
struct PluginParams
{
    using X = ExtensionCall<P>;
    using Address = typename X::Address;
    using Layout = typename X::Layout;
    using ParamInfo = typename Layout::wclap_param_info;

    enum Slot : uint32_t { count, getInfo, getValue, valueToText, textToValue, flush };

    static Address ext (P& plugin) { return plugin.guestExt.params; }

    static uint32_t params_count (P& plugin) { return X::callU32 (plugin, ext (plugin), count); }

    /** Copies the guest's zero-filled mirror back whatever the answer, so a guest that answers false
        without writing leaves the host's structure holding zeros. Names are NUL-terminated. */
    static bool params_get_info (P& plugin, uint32_t index, clap_param_info_t* info)
    {
        auto arena = X::scoped (plugin);
        const Address guest = X::template zeroed<ParamInfo> (arena);
        const bool result = X::callBool (plugin, ext (plugin), getInfo, index, guest);
        ParamInfo mirror {};
        X::readBack (plugin, guest, mirror);
        info->id = mirror.id;
        info->flags = mirror.flags;
        info->cookie = X::cookie (mirror.cookie);
        X::copyText (info->name, mirror.name);
        X::copyText (info->module, mirror.module);
        info->min_value = mirror.min_value;
        info->max_value = mirror.max_value;
        info->default_value = mirror.default_value;
        return result;
    }

    static bool params_get_value (P& plugin, clap_id paramId, double* value)
    {
        auto arena = X::scoped (plugin);
        const Address guest = X::template zeroed<double> (arena);
        const bool result = X::callBool (plugin, ext (plugin), getValue, paramId, guest);
        double out = 0.0;
        X::readBack (plugin, guest, out);
        *value = out;
        return result;
    }

    /** Copies all `capacity` bytes back whatever the answer, with a NUL forced into the last one. */
    static bool params_value_to_text (P& plugin, clap_id paramId, double value, char* text, uint32_t capacity)
    {
        auto arena = X::scoped (plugin);
        const Address guest = arena.reserve (capacity, 1);
        const bool result = X::callBool (plugin, ext (plugin), valueToText, paramId, value, guest, capacity);
        if (capacity > 0 && text != nullptr)
        {
            if (! X::copyOut (plugin, guest, text, capacity))
                std::memset (text, 0, capacity);
            text[capacity - 1] = 0;
        }
        return result;
    }

    static bool params_text_to_value (P& plugin, clap_id paramId, const char* text, double* value)
    {
        auto arena = X::scoped (plugin);
        const Address guestText = X::string (arena, text);
        const Address guest = X::template zeroed<double> (arena);
        const bool result = X::callBool (plugin, ext (plugin), textToValue, paramId, guestText, guest);
        double out = 0.0;
        X::readBack (plugin, guest, out);
        *value = out;
        return result;
    }

    /** Through the processing machinery (`Plugin::EventCall` over the plug-in's own arena): its
        input events translated as for process, and the host's output events current for this
        thread's pushes while the guest runs. */
    static void params_flush (P& plugin, const clap_input_events_t* in, const clap_output_events_t* out)
    {
        const auto index = X::function (plugin, ext (plugin), flush);
        if (! index)
            return;
        typename X::Scoped arena (*plugin.arena);
        const typename P::EventCall call (plugin, arena, in, out);
        wclap::GuestCall::call<void> (X::instance (plugin), *index, plugin.guestPlugin, call.inputList, call.outputList);
    }

    static const clap_plugin_params_t* table()
    {
        static const clap_plugin_params_t ext {
            &ExtensionMethod<&params_count>::call,         &ExtensionMethod<&params_get_info>::call,
            &ExtensionMethod<&params_get_value>::call,     &ExtensionMethod<&params_value_to_text>::call,
            &ExtensionMethod<&params_text_to_value>::call, &ExtensionMethod<&params_flush>::call,
        };
        return &ext;
    }
};

} // namespace wclap_bridge
