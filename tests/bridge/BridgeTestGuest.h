#pragma once
// Opening test guests through the bridge's C interface, and one plug-in of a guest's factory with
// the recording host, for the bridge tests.

#include "RecordingHost.h"

#include <wclap_bridge.h>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::test
{
inline std::string guestPath (const std::string& name) { return std::string (WASM_GUEST_DIR) + "/" + name; }

/** The guest's error text, or "" when it has none. */
inline std::string moduleError (wclap_module* module)
{
    char buffer[512] = {};
    return wclap_get_error (module, buffer, sizeof (buffer)) ? std::string (buffer) : std::string();
}

/** An opened guest module; closed (after its plug-in) when the fixture ends. */
struct OpenGuest
{
    explicit OpenGuest (const std::string& file) : module (wclap_open (guestPath (file).c_str())) {}
    ~OpenGuest()
    {
        destroyPlugin();
        if (module != nullptr)
            wclap_close (module);
    }

    /** Creates and initialises the plug-in `id` with `host`; false when either step fails. */
    bool createPlugin (const std::string& id, RecordingHost& host)
    {
        auto* factory = wclap_get_factory (module, CLAP_PLUGIN_FACTORY_ID);
        if (factory == nullptr)
            return false;
        plugin = factory->create_plugin (factory, host.host(), id.c_str());
        return plugin != nullptr && plugin->init (plugin);
    }

    void runScenario() { plugin->on_main_thread (plugin); }

    void destroyPlugin()
    {
        if (plugin != nullptr)
            plugin->destroy (plugin);
        plugin = nullptr;
    }

    wclap_module* module = nullptr;
    const clap_plugin_t* plugin = nullptr;
};
} // namespace quorvane::test
