// Cost of a bridged process call, for a block of 2 x 512 frames, at both guest widths: a no-op guest
// with 0, 64 and 512 input events, guests that read (and echo) 512 events, and a biquad cascade guest
// against the same C code compiled natively. The cases of a table run interleaved, one round of
// each in turn, so that a change in the machine's load hits them all alike. Prints figures; run on
// demand. An argument keeps only the cases whose label contains it (for profiling one case).
#include "BiquadCascade.h"
#include "BridgedPlugin.h"
#include "NativeBiquad.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
using quorvane::test::BridgedPlugin;
using Clock = std::chrono::steady_clock;

constexpr uint32_t frames = 512;
constexpr int rounds = 31;
constexpr int callsPerRound = 200;
constexpr int warmUpCalls = 50;

const char* only = nullptr;

/** Microseconds per call of one round. */
double timeRound (const std::function<void()>& call)
{
    const auto start = Clock::now();
    for (int i = 0; i < callsPerRound; ++i)
        call();
    return std::chrono::duration<double, std::micro> (Clock::now() - start).count() / callsPerRound;
}

struct Figure
{
    double median, low, high; // median and the quartiles around it
};

Figure summarise (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return { v[v.size() / 2], v[v.size() / 4], v[(3 * v.size()) / 4] };
}

struct Case
{
    std::string label;
    std::function<void()> call;
    Figure figure {};
};

/** Runs the cases interleaved (warm-up, then round r of every case before round r + 1 of any). */
void runInterleaved (std::vector<Case>& cases)
{
    cases.erase (std::remove_if (cases.begin(), cases.end(),
                                 [] (const Case& c) { return only != nullptr && c.label.find (only) == std::string::npos; }),
                 cases.end());
    for (auto& c : cases)
        for (int i = 0; i < warmUpCalls; ++i)
            c.call();
    std::vector<std::vector<double>> times (cases.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < cases.size(); ++i)
            times[i].push_back (timeRound (cases[i].call));
    for (size_t i = 0; i < cases.size(); ++i)
        cases[i].figure = summarise (times[i]);
}

void print (const Case& c, const char* extra = "")
{
    std::printf ("  %-44s %8.2f us  [%6.2f .. %6.2f]%s\n", c.label.c_str(), c.figure.median, c.figure.low, c.figure.high,
                 extra);
}

/** Input events for a block: half notes on, half param values, spread over the block. */
void fillEvents (BridgedPlugin& p, int count)
{
    p.in.clear();
    for (int i = 0; i < count; ++i)
    {
        const uint32_t time = static_cast<uint32_t> (i * frames / std::max (count, 1));
        if (i % 2 == 0)
        {
            clap_event_note_t note {};
            note.header = { sizeof (note), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0 };
            note.note_id = i;
            note.key = static_cast<int16_t> (36 + i % 48);
            note.velocity = 0.8;
            p.in.add (note);
        }
        else
            p.in.addParam (static_cast<clap_id> (i), 0.5).header.time = time;
    }
    p.out.accept = false; // the native host's list is full: measures the crossing, not our recorder
}

void fillAudio (BridgedPlugin& p)
{
    for (uint32_t c = 0; c < BridgedPlugin::channels; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            p.in32[c][i] = static_cast<float> (((i * 7919 + c * 104729) % 2001) / 1000.0 - 1.0);
}

std::unique_ptr<BridgedPlugin> open (const std::string& file, const char* id)
{
    auto p = std::make_unique<BridgedPlugin> (file, id, frames);
    if (! p->ok())
    {
        std::fprintf (stderr, "could not open %s (%s): %s\n", file.c_str(), id, p->error().c_str());
        return nullptr;
    }
    fillAudio (*p);
    return p;
}

bool runEvents (const std::string& stem, const char* width)
{
    struct Setup
    {
        const char* id;
        int events;
        const char* what;
    };
    const Setup setups[] = { { "bench.noop", 0, "no-op guest,   0 events" },
                             { "bench.noop", 64, "no-op guest,  64 events" },
                             { "bench.noop", 512, "no-op guest, 512 events" },
                             { "bench.read", 512, "guest reads 512 events" },
                             { "bench.echo", 512, "guest reads and pushes 512 events" } };
    std::vector<std::unique_ptr<BridgedPlugin>> plugins;
    std::vector<Case> cases;
    for (const auto& s : setups)
    {
        auto p = open (stem + ".wasm", s.id);
        if (p == nullptr)
            return false;
        fillEvents (*p, s.events);
        BridgedPlugin* raw = p.get();
        cases.push_back ({ std::string (width) + " " + s.what, [raw] { raw->process (frames); } });
        plugins.push_back (std::move (p));
    }
    runInterleaved (cases);
    for (const auto& c : cases)
        print (c);
    return true;
}

bool runBiquad (const std::string& stem, const char* width)
{
    auto bridged = open (stem + ".wasm", "bench.biquad");
    auto unrolled = open (stem + "_unrolled.wasm", "bench.biquad");
    if (bridged == nullptr || unrolled == nullptr)
        return false;

    // Native, as a native CLAP host runs the natively built effect: through its clap_plugin table,
    // on buffers of its own (same input as the guests).
    BridgedPlugin& io = *bridged;
    std::vector<std::vector<float>> nativeOut (BridgedPlugin::channels, std::vector<float> (frames));
    std::vector<std::vector<float>> gccOut (BridgedPlugin::channels, std::vector<float> (frames));
    const clap_plugin_t* native = nativeBiquadPlugin();
    const float* inputs[BridgedPlugin::channels] = { io.in32[0].data(), io.in32[1].data() };
    float* outputs[BridgedPlugin::channels] = { nativeOut[0].data(), nativeOut[1].data() };
    clap_audio_buffer_t input {}, output {};
    input.data32 = const_cast<float**> (inputs);
    output.data32 = outputs;
    input.channel_count = output.channel_count = BridgedPlugin::channels;
    clap_process_t process {};
    process.frames_count = frames;
    process.audio_inputs = &input;
    process.audio_outputs = &output;
    process.audio_inputs_count = process.audio_outputs_count = 1;

    BiquadCascade gccFilter;
    biquadCascadeInit (&gccFilter);

    std::vector<Case> cases;
    cases.push_back ({ "native clang -O2, clap_plugin.process", [&] { native->process (native, &process); } });
    cases.push_back ({ "native gcc -O2, direct call", [&] {
                          for (uint32_t c = 0; c < BridgedPlugin::channels; ++c)
                              biquadCascadeProcess (&gccFilter, c, io.in32[c].data(), gccOut[c].data(), frames);
                      } });
    cases.push_back ({ std::string (width) + " bridged, guest -O2", [&] { bridged->process (frames); } });
    cases.push_back ({ std::string (width) + " bridged, guest -O3 -funroll-loops", [&] { unrolled->process (frames); } });
    runInterleaved (cases);

    const Case* clang = nullptr;
    for (const auto& c : cases)
        if (c.label.rfind ("native clang", 0) == 0)
            clang = &c;
    for (const auto& c : cases)
    {
        char extra[96] = "";
        if (clang != nullptr && &c != clang)
            std::snprintf (extra, sizeof (extra), "  ratio %.2f", c.figure.median / clang->figure.median);
        print (c, extra);
    }
    // Every case ran the same number of blocks from the same state, so their last outputs agree.
    if (only == nullptr)
    {
        const bool same = bridged->out32[0] == nativeOut[0] && bridged->out32[1] == nativeOut[1]
                          && unrolled->out32[0] == nativeOut[0] && gccOut[0] == nativeOut[0];
        std::printf ("  outputs %s\n", same ? "identical" : "DIFFER");
    }
    return true;
}

std::string loadAverage()
{
    std::ifstream file ("/proc/loadavg");
    std::string one, five;
    file >> one >> five;
    return one + " / " + five;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc > 1)
        only = argv[1];
    if (! wclap_global_init (250))
    {
        std::fprintf (stderr, "wclap_global_init failed\n");
        return 1;
    }
    std::printf ("bridged process, %u channels x %u frames; median [quartiles] of %d rounds of %d calls,\n"
                 "cases of a table interleaved round by round; 250 ms deadlines on; load average %s (1 / 5 min)\n"
                 "native side: the same C compiled by the guests' compiler and flags (clang -O2, no -march) and\n"
                 "called through a clap_plugin table; gcc -O2 called directly beside it\n",
                 BridgedPlugin::channels, frames, rounds, callsPerRound, loadAverage().c_str());
    for (const auto& [stem, width] : { std::pair { "bench_guest32", "wasm32" }, std::pair { "bench_guest64", "memory64" } })
    {
        std::printf ("%s events\n", width);
        if (! runEvents (stem, width))
            return 1;
        std::printf ("%s biquad x%d\n", width, BIQUAD_STAGES);
        if (! runBiquad (stem, width))
            return 1;
    }
    return 0;
}
