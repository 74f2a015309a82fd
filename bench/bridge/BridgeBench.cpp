// Cost of a bridged process call, for a block of 2 x 512 frames: a no-op guest with 0, 64 and 512
// input events, and a biquad cascade guest against the same C code compiled natively and called
// directly, measured side by side in one run, at both guest widths. Prints figures; run on demand.
#include "BiquadCascade.h"
#include "BridgedPlugin.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{
using quorvane::test::BridgedPlugin;
using Clock = std::chrono::steady_clock;

constexpr uint32_t frames = 512;
constexpr int rounds = 31;
constexpr int callsPerRound = 200;

/** Microseconds per call of one round. */
double timeRound (const std::function<void()>& call)
{
    const auto start = Clock::now();
    for (int i = 0; i < callsPerRound; ++i)
        call();
    return std::chrono::duration<double, std::micro> (Clock::now() - start).count() / callsPerRound;
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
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
}

void fillAudio (BridgedPlugin& p)
{
    for (uint32_t c = 0; c < BridgedPlugin::channels; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            p.in32[c][i] = static_cast<float> (((i * 7919 + c * 104729) % 2001) / 1000.0 - 1.0);
}

bool runWidth (const char* file, const char* width)
{
    BridgedPlugin noop (file, "bench.noop", frames);
    BridgedPlugin biquad (file, "bench.biquad", frames);
    if (! noop.ok() || ! biquad.ok())
    {
        std::fprintf (stderr, "could not open %s: %s%s\n", file, noop.error().c_str(), biquad.error().c_str());
        return false;
    }

    fillAudio (noop);
    for (const int events : { 0, 64, 512 })
    {
        fillEvents (noop, events);
        for (int i = 0; i < 50; ++i) // warm up
            noop.process (frames);
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r)
            times.push_back (timeRound ([&] { noop.process (frames); }));
        std::printf ("%-9s no-op guest, %3d input events      %8.2f us/call\n", width, events, median (times));
    }

    // The same filter natively, on the same input, in rounds alternating with the bridged calls.
    fillAudio (biquad);
    BiquadCascade native;
    biquadCascadeInit (&native);
    std::vector<std::vector<float>> nativeOut (BridgedPlugin::channels, std::vector<float> (frames));
    auto nativeCall = [&] {
        for (uint32_t c = 0; c < BridgedPlugin::channels; ++c)
            biquadCascadeProcess (&native, c, biquad.in32[c].data(), nativeOut[c].data(), frames);
    };
    auto bridgedCall = [&] { biquad.process (frames); };
    for (int i = 0; i < 50; ++i)
    {
        nativeCall();
        bridgedCall();
    }
    std::vector<double> nativeTimes, bridgedTimes;
    for (int r = 0; r < rounds; ++r)
    {
        nativeTimes.push_back (timeRound (nativeCall));
        bridgedTimes.push_back (timeRound (bridgedCall));
    }
    const double n = median (nativeTimes), b = median (bridgedTimes);
    // Both ran the same number of blocks from the same state, so their last outputs agree.
    const bool same = biquad.out32[0] == nativeOut[0] && biquad.out32[1] == nativeOut[1];
    std::printf ("%-9s biquad x%d: native %8.2f us, bridged %8.2f us, ratio %5.2f (outputs %s)\n", width,
                 BIQUAD_STAGES, n, b, b / n, same ? "identical" : "DIFFER");
    return true;
}

} // namespace

int main()
{
    if (! wclap_global_init (250))
    {
        std::fprintf (stderr, "wclap_global_init failed\n");
        return 1;
    }
    std::printf ("bridged process, %u channels x %u frames, median of %d rounds of %d calls\n", BridgedPlugin::channels,
                 frames, rounds, callsPerRound);
    const bool ok = runWidth ("bench_guest32.wasm", "wasm32") && runWidth ("bench_guest64.wasm", "memory64");
    return ok ? 0 : 1;
}
