#pragma once
// One plug-in of a test guest opened through the bridge's C interface, activated and ready to
// process, with stereo audio buffers and event lists of the test's own.

#include "InputEventList.h"
#include "OutputEventRecorder.h"
#include "RecordingHost.h"

#include <wclap_bridge.h>

#include <clap/clap.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvane::test
{
/**
    A bridged plug-in for the tests and benchmarks: opens `file` from the guest folder, creates
    the factory's plug-in `id` with a recording host, initialises and activates it (48 kHz, 1 to
    `maxFrames` frames) and starts processing. Everything is undone in reverse order at the end.
    `ok()` tells whether each step succeeded. `setUpHost`, when given, sets the host up before the
    plug-in is created.

    Owned by one test; all calls on one thread (the test's, standing in for both host threads).
*/
class BridgedPlugin
{
public:
    static constexpr uint32_t channels = 2;

    BridgedPlugin (const std::string& file, const std::string& id, uint32_t maxFrames = 512,
                   const std::function<void (RecordingHost&)>& setUpHost = {})
        : frames (maxFrames)
    {
        if (setUpHost)
            setUpHost (host);
        module = wclap_open ((std::string (WASM_GUEST_DIR) + "/" + file).c_str());
        if (module == nullptr)
            return;
        factory = wclap_get_factory (module, CLAP_PLUGIN_FACTORY_ID);
        if (factory == nullptr)
            return;
        plugin = factory->create_plugin (factory, host.host(), id.c_str());
        if (plugin == nullptr || ! plugin->init (plugin))
            return;
        activated = plugin->activate (plugin, 48000.0, 1, maxFrames);
        processing = activated && plugin->start_processing (plugin);
        for (uint32_t c = 0; c < channels; ++c)
        {
            in32[c].assign (maxFrames, 0.0f);
            out32[c].assign (maxFrames, 0.0f);
            in64[c].assign (maxFrames, 0.0);
            out64[c].assign (maxFrames, 0.0);
        }
    }

    ~BridgedPlugin()
    {
        if (plugin != nullptr)
        {
            if (processing)
                plugin->stop_processing (plugin);
            if (activated)
                plugin->deactivate (plugin);
            plugin->destroy (plugin);
        }
        if (module != nullptr)
            wclap_close (module);
    }

    BridgedPlugin (const BridgedPlugin&) = delete;
    BridgedPlugin& operator= (const BridgedPlugin&) = delete;

    bool ok() const noexcept { return processing; }

    /** The module's error text, or "". */
    std::string error() const
    {
        char buffer[512] = {};
        return module != nullptr && wclap_get_error (module, buffer, sizeof (buffer)) ? std::string (buffer) : std::string();
    }

    /** One process call over `count` frames of the stereo buffers, 32-bit or 64-bit, with the
        test's input events and transport (null for none); output events land in `out`. */
    clap_process_status process (uint32_t count, bool use64 = false, const clap_event_transport_t* transport = nullptr)
    {
        std::array<float*, channels> i32 {}, o32 {};
        std::array<double*, channels> i64 {}, o64 {};
        for (uint32_t c = 0; c < channels; ++c)
        {
            i32[c] = in32[c].data();
            o32[c] = out32[c].data();
            i64[c] = in64[c].data();
            o64[c] = out64[c].data();
        }
        clap_audio_buffer_t input {}, output {};
        input.channel_count = output.channel_count = channels;
        if (use64)
        {
            input.data64 = i64.data();
            output.data64 = o64.data();
        }
        else
        {
            input.data32 = i32.data();
            output.data32 = o32.data();
        }
        clap_process_t p {};
        p.steady_time = steadyTime;
        p.frames_count = count;
        p.transport = transport;
        p.audio_inputs = &input;
        p.audio_outputs = &output;
        p.audio_inputs_count = 1;
        p.audio_outputs_count = 1;
        p.in_events = in.clapEvents();
        p.out_events = out.clapEvents();
        steadyTime += count;
        return plugin->process (plugin, &p);
    }

    RecordingHost host;
    wclap_module* module = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
    const clap_plugin_t* plugin = nullptr;
    bool activated = false, processing = false;
    const uint32_t frames;
    int64_t steadyTime = 0;

    InputEventList in;
    OutputEventRecorder out;
    std::array<std::vector<float>, channels> in32, out32;
    std::array<std::vector<double>, channels> in64, out64;
};

} // namespace quorvane::test
