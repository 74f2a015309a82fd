// A hosted effect's timing, measured side by side in one run and printed:
//   1. processBlock of one node (2 x N frames, 0/64/512 MIDI notes) against the same pass-through
//      guest's process called through the bridge directly (2 x N frames, the same number of CLAP
//      note events), at both guest widths: the node's own overhead;
//   2. parameter latency, host change to plug-in, while blocks run and while the host is stopped;
//   3. the worst audio block (256 frames, real-time pace) while the message thread saves a 1 MiB
//      state, queues and flushes parameter values and asks for a 256 KiB page resource.
#include "BridgedPlugin.h"
#include "hosting/BridgeReady.h"
#include "hosting/WclapNode.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace
{
using quorvane::test::BridgedPlugin;
using Clock = std::chrono::steady_clock;

double micros (Clock::duration d) { return std::chrono::duration<double, std::micro> (d).count(); }

double percentile (std::vector<double> v, double p)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min (v.size() - 1, (size_t) (p * (double) v.size()))];
}

juce::File bundle (const char* guest) { return juce::File (WASM_GUEST_DIR).getChildFile (juce::String (guest) + ".wclap"); }

// Returns null after printing the reason. The sections that call it then return early, and main
// goes on to the next one.
std::unique_ptr<WclapNode> openNode (const char* guest)
{
    juce::String error;
    auto node = WclapNode::open (bundle (guest), "https://example.invalid/bench.wasm", error, {});
    if (node == nullptr)
        std::fprintf (stderr, "%s: %s\n", guest, error.toRawUTF8());
    return node;
}

// Runs the message loop for a while, so timers and posted messages get handled. Must be called on
// the message thread.
void pump (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

/** Median microseconds per call over rounds of `calls` calls. */
double timeCalls (const std::function<void()>& call, int calls)
{
    std::vector<double> rounds;
    // Each of the 15 rounds yields one average, and the median of them discards rounds disturbed
    // by other load.
    for (int r = 0; r < 15; ++r)
    {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i)
            call();
        rounds.push_back (micros (Clock::now() - start) / calls);
    }
    return percentile (rounds, 0.5);
}

//==================================================================================================
void overhead (const char* guest)
{
    std::printf ("\nprocessBlock of a node against the bridge's process, %s pass-through guest (us per block):\n", guest);
    std::printf ("%8s %7s %10s %10s %7s\n", "frames", "events", "node", "bridge", "ratio");
    auto node = openNode (guest);
    if (node == nullptr)
        return;
    for (const int frames : { 32, 64, 128, 256, 512, 1024, 2048 })
    {
        node->prepareToPlay (48000.0, frames);
        // The block size is fixed at construction, so the direct plug-in is reopened for each
        // size, whereas the node is only prepared again.
        BridgedPlugin direct (juce::String (guest).toStdString() + ".wclap", "test.node.recorder", (uint32_t) frames);
        if (! direct.ok())
            return;
        juce::AudioBuffer<float> buffer (2, frames);
        for (const int events : { 0, 64, 512 })
        {
            juce::MidiBuffer midi;
            direct.in.clear();
            for (int i = 0; i < events; ++i)
            {
                // Spreads the events evenly, in rising order and always inside the block. With 64
                // events in 32 frames, two share each sample: i = 62 and 63 both land on 31.
                const int time = i * frames / std::max (events, 1);
                midi.addEvent (juce::MidiMessage::noteOn (1, 36 + i % 48, 0.8f), time);
                clap_event_note_t note {};
                note.header = { sizeof (note), (uint32_t) time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0 };
                // In CLAP, -1 means the note has no id, which matches a MIDI note-on.
                note.note_id = -1;
                note.key = (int16_t) (36 + i % 48);
                note.velocity = 0.8;
                direct.in.add (note);
            }
            // Shorter blocks get more calls, so that rounds handle a similar number of frames: 625
            // calls at 32 frames, 39 at 512. From 1024 up the minimum of 20 applies.
            const int calls = std::max (20, 20000 / frames);
            const double viaNode = timeCalls ([&] { node->processBlock (buffer, midi); }, calls);
            const double viaBridge = timeCalls ([&] { direct.process ((uint32_t) frames); }, calls);
            std::printf ("%8d %7d %10.2f %10.2f %7.2f\n", frames, events, viaNode, viaBridge, viaNode / viaBridge);
        }
    }
}

//==================================================================================================
/** The plug-in's own value of its "Gain" parameter (asked on the message thread). */
double pluginGain (WclapNode& node)
{
    auto* params = static_cast<const clap_plugin_params_t*> (node.plugin->get_extension (node.plugin, CLAP_EXT_PARAMS));
    // If the query leaves the value untouched, -1 matches neither target of parameterLatencies, so
    // its wait goes on.
    double v = -1.0;
    params->get_value (node.plugin, 1, &v);
    return v;
}

/** Milliseconds from setValue to the plug-in holding the value, over `rounds` changes. */
std::vector<double> parameterLatencies (WclapNode& node, int rounds)
{
    auto* gain = node.getParameters()[0];
    std::vector<double> result;
    for (int r = 0; r < rounds; ++r)
    {
        // Alternating values make every round a real change. The plug-in's range is twice the
        // normalised one, so the targets are 0.5 and 1.5, both exact in binary, which lets the
        // wait compare with != safely.
        const float x = r % 2 == 0 ? 0.25f : 0.75f;
        const double target = x * 2.0;
        const auto start = Clock::now();
        gain->setValue (x);
        // Polls by pumping about 1 ms at a time, which limits the resolution and also lets
        // timer-driven delivery happen. After two seconds the wait is abandoned and recorded as
        // roughly 2000 ms, so a lost change shows up as the worst case instead of hanging.
        while (pluginGain (node) != target && Clock::now() - start < std::chrono::seconds (2))
            pump (1);
        result.push_back (micros (Clock::now() - start) / 1000.0);
        pump (7);
    }
    return result;
}

void latency()
{
    std::printf ("\nParameter latency, host change to plug-in (ms):\n");
    auto node = openNode ("node_pass32");
    if (node == nullptr)
        return;
    node->prepareToPlay (48000.0, 256);
    std::vector<double> playing;
    {
        // The thread captures this flag and the node by reference, so it has to be joined before
        // the scope ends.
        std::atomic<bool> stop { false };
        std::thread audio ([&] {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            auto next = Clock::now();
            while (! stop.load())
            {
                node->processBlock (buffer, midi);
                // 256 frames at 48 kHz last 5333 us. Advancing the deadline by a fixed step, not
                // from the current time, keeps the average pace: after a late block the following
                // sleep is shorter or returns at once.
                next += std::chrono::microseconds (5333);
                std::this_thread::sleep_until (next);
            }
        });
        pump (50);
        playing = parameterLatencies (*node, 60);
        stop.store (true);
        audio.join();
    }
    pump (400); // the host stopped: the timer delivers by flush
    const auto idle = parameterLatencies (*node, 60);
    std::printf ("%-34s median %6.2f  p95 %6.2f  worst %6.2f\n", "playing (256-frame blocks, 5.3 ms)", percentile (playing, 0.5),
                 percentile (playing, 0.95), percentile (playing, 1.0));
    std::printf ("%-34s median %6.2f  p95 %6.2f  worst %6.2f\n", "idle (16 ms timer, flush)", percentile (idle, 0.5),
                 percentile (idle, 0.95), percentile (idle, 1.0));
}

//==================================================================================================
struct BlobStream
{
    BlobStream()
    {
        // The stream points back at this object, so a copied or moved BlobStream would still write
        // into the original's bytes.
        stream.ctx = this;
        stream.write = [] (const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t {
            static_cast<BlobStream*> (s->ctx)->bytes.append (data, (size_t) size);
            return (int64_t) size;
        };
    }
    juce::MemoryBlock bytes;
    clap_ostream_t stream {};
};

void worstBlock()
{
    std::printf ("\nAudio blocks of 256 frames at real-time pace, recorder guest with a 1 MiB state (us):\n");
    auto node = openNode ("node_recorder32");
    if (node == nullptr)
        return;
    std::string state;
    // Repeats one line of text until the state reaches at least 1 MiB, overshooting by less than a
    // line.
    while (state.size() < (1u << 20))
        state += "p f=256 st=0 aud=1 ins=2 in0=2/0/0/0 in1=2/3/0/0 t=- ev=\n";
    node->setStateInformation (state.data(), (int) state.size());
    node->prepareToPlay (48000.0, 256);

    // `loaded` picks which list a block's time goes to. Only the audio thread touches the lists
    // until it is joined, so they need no lock.
    std::atomic<bool> stop { false }, loaded { false };
    std::vector<double> quiet, busy;
    // Two idle seconds make about 375 blocks and three busy ones about 563, so push_back never
    // reallocates on the audio thread.
    quiet.reserve (4000);
    busy.reserve (4000);
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        auto next = Clock::now();
        while (! stop.load())
        {
            const auto start = Clock::now();
            node->processBlock (buffer, midi);
            (loaded.load() ? busy : quiet).push_back (micros (Clock::now() - start));
            next += std::chrono::microseconds (5333);
            std::this_thread::sleep_until (next);
        }
    });

    pump (2000);
    loaded.store (true);
    int saves = 0, resources = 0;
    double saveMs = 0.0;
    const auto until = Clock::now() + std::chrono::seconds (3);
    auto& gain = *node->getParameters()[0];
    while (Clock::now() < until)
    {
        const auto start = Clock::now();
        juce::MemoryBlock saved;
        node->getStateInformation (saved);
        // Only the save is timed; the parameter changes and the resource request below stay out of
        // this average.
        saveMs += micros (Clock::now() - start) / 1000.0;
        ++saves;
        for (int i = 0; i < 50; ++i)
            gain.setValue ((float) i / 50.0f);
        node->flushIfIdle();
        // A fresh stream for each request, so the bytes of earlier ones do not pile up.
        BlobStream blob;
        char mime[256] = {};
        node->waitForProcess();
        if (node->webview->get_resource (node->plugin, "/blob/262144", mime, sizeof (mime), &blob.stream))
            ++resources;
        pump (1);
    }
    stop.store (true);
    // The lists may be read only after this join.
    audio.join();
    std::printf ("%-44s p50 %8.1f  p99 %8.1f  worst %8.1f\n", "message thread idle", percentile (quiet, 0.5), percentile (quiet, 0.99),
                 percentile (quiet, 1.0));
    std::printf ("%-44s p50 %8.1f  p99 %8.1f  worst %8.1f\n", "saving, flushing, serving at the same time", percentile (busy, 0.5),
                 percentile (busy, 0.99), percentile (busy, 1.0));
    // The tiny lower bound avoids dividing by zero when no idle block was recorded, as percentile
    // then returns 0.
    std::printf ("worst busy / worst idle: %.2f; %d saves (%.2f ms each), %d resources of 256 KiB; block period 5333 us\n",
                 percentile (busy, 1.0) / std::max (percentile (quiet, 1.0), 1e-9), saves, saveMs / std::max (saves, 1), resources);
}
} // namespace

int main()
{
    // Must outlive everything below, because the nodes and pump rely on JUCE's message manager.
    juce::ScopedJuceInitialiser_GUI juce;
    if (! rack::bridgeReady())
    {
        std::fprintf (stderr, "the bridge failed to start\n");
        return 1;
    }
    std::fprintf (stderr, "(the bridge's arena-growth notices below come from first blocks)\n");
    overhead ("node_pass32");
    overhead ("node_pass64");
    latency();
    worstBlock();
    return 0;
}
