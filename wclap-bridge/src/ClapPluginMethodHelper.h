#pragma once
// Static trampolines that turn a native CLAP table entry into a call of a plug-in proxy's member.

#include <clap/plugin.h>

namespace wclap_bridge
{
/**
    The trampolines of one proxy type: `callMethod<&Proxy::member>` is a plain function taking the
    native `clap_plugin` first, which finds the proxy through its `plugin_data` and calls the member
    with the remaining arguments, answering its result. It fills the native `clap_plugin` of every
    bridged plug-in and every native extension table, so those tables hold no state of their own.

    No state; each trampoline runs on the thread the native host calls from.
*/
template <class Proxy>
struct ClapPluginMethodHelper
{
private:
    template <auto method>
    struct Trampoline;

    template <class Owner, class Result, class... Args, Result (Owner::*method) (Args...)>
    struct Trampoline<method>
    {
        static Result call (const clap_plugin_t* plugin, Args... args)
        {
            return (static_cast<Proxy*> (plugin->plugin_data)->*method) (args...);
        }
    };

public:
    template <auto method>
    static constexpr auto callMethod = &Trampoline<method>::call;
};

} // namespace wclap_bridge
