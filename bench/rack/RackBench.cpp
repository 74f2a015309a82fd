// The rack's own cost, measured side by side in one run and printed:
//   1. the rack's processBlock with 0, 1, 4 and 16 pass-through effects at blocks of 32 ... 2048
//      frames, against the same effects called one after the other by a plain loop (what a host
//      with no rack would do), for native pass-through instances and for hosted WCLAP ones: the
//      ratio is the rack's overhead;
//   2. the share of one core that 16 hosted pass-through effects take at 48 kHz and 128 frames;
//   3. how many blocks pass unprocessed while the message thread publishes edits.
#include "BenchHome.h"
#include "PlainInstance.h"
#include "rack/PluginProcessor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

/** A native instance that leaves the audio as it is and counts its blocks. */
class PassInstance : public quorvane::test::PlainInstance
{
public:
    PassInstance() : PlainInstance ("Pass") {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { blocks.fetch_add (1, std::memory_order_relaxed); }

    std::atomic<long> blocks { 0 };
};

const juce::String passUrl = "https://bench.invalid/m/pass.wasm";

juce::PluginDescription passDescription()
{
    juce::PluginDescription d;
    d.name = "Quorvane Pass";
    d.descriptiveName = "bench.pass";
    d.pluginFormatName = "WCLAP";
    d.fileOrIdentifier = passUrl;
    return d;
}

void addNative (RackProcessor& rack)
{
    auto effect = std::make_unique<RackProcessor::Effect> (rack, juce::PluginDescription());
    effect->instance = std::make_unique<PassInstance>();
    effect->instance->setRateAndBufferSizeDetails (48000, 2048);
    effect->layoutOk = true;
    rack.effects.push_back (std::move (effect));
    rack.publish (RackProcessor::Origin::user);
}

/** Nanoseconds per call of `f`, the median of several runs. */
template <class F>
double nanosPer (F&& f, int calls)
{
    std::vector<double> runs;
    for (int r = 0; r < 7; ++r)
    {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i)
            f();
        runs.push_back (std::chrono::duration<double, std::nano> (Clock::now() - start).count() / calls);
    }
    std::sort (runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

void overhead (bool hosted)
{
    std::printf ("\n%s pass-through effects: ns per block, rack / plain loop\n", hosted ? "Hosted WCLAP" : "Native");
    std::printf ("%8s", "frames");
    for (int count : { 0, 1, 4, 16 })
        std::printf ("  %24d fx", count);
    std::printf ("\n");

    for (int frames = 32; frames <= 2048; frames *= 2)
    {
        std::printf ("%8d", frames);
        for (int count : { 0, 1, 4, 16 })
        {
            auto rack = createRackProcessor ("aufx");
            rack->setRateAndBufferSizeDetails (48000, frames);
            rack->prepareToPlay (48000, frames);
            for (int i = 0; i < count; ++i)
            {
                if (hosted)
                    rack->addEffect (passDescription());
                else
                    addNative (*rack);
            }
            juce::AudioBuffer<float> buffer (2, frames);
            buffer.clear();
            juce::MidiBuffer midi;
            const int calls = juce::jmax (200, 200000 / frames / juce::jmax (1, hosted ? count : 1));
            const double inRack = nanosPer ([&] { rack->processBlock (buffer, midi); }, calls);
            const double alone = nanosPer ([&] {
                for (auto& e : rack->effects)
                    e->instance->processBlock (buffer, midi);
            }, calls);
            std::printf ("  %9.0f / %7.0f = %5.2fx", inRack, alone, alone > 0.5 ? inRack / alone : 0.0);
        }
        std::printf ("\n");
    }
}

void coreShare()
{
    constexpr int frames = 128;
    auto rack = createRackProcessor ("aufx");
    rack->setRateAndBufferSizeDetails (48000, frames);
    rack->prepareToPlay (48000, frames);
    for (int i = 0; i < 16; ++i)
        rack->addEffect (passDescription());
    juce::AudioBuffer<float> buffer (2, frames);
    buffer.clear();
    juce::MidiBuffer midi;
    const double ns = nanosPer ([&] { rack->processBlock (buffer, midi); }, 4000);
    const double period = 1e9 * frames / 48000.0;
    std::printf ("\n16 hosted pass-through effects at 48 kHz, 128 frames: %.1f us per block of %.1f us = %.2f%% of one core (goal: under 2%%)\n",
                 ns / 1000.0, period / 1000.0, 100.0 * ns / period);
}

/** Blocks that pass unprocessed while the message thread publishes moves as fast as it can, with
    the audio thread running flat out or at the pace of 128 frames at 48 kHz. */
void unprocessedWhileEditing (bool paced)
{
    constexpr int frames = 128;
    auto rack = createRackProcessor ("aufx");
    rack->setRateAndBufferSizeDetails (48000, frames);
    rack->prepareToPlay (48000, frames);
    addNative (*rack);
    auto* counter = dynamic_cast<PassInstance*> (rack->effects[0]->instance.get());
    for (int i = 0; i < 3; ++i)
        rack->addEffect (passDescription());

    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 }, unprocessed { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, frames);
        buffer.clear();
        juce::MidiBuffer midi;
        const auto period = std::chrono::nanoseconds ((long long) (1e9 * frames / 48000.0));
        auto next = Clock::now();
        while (! stop.load())
        {
            const long before = counter->blocks.load();
            rack->processBlock (buffer, midi);
            if (counter->blocks.load() == before)
                ++unprocessed;
            ++blocks;
            if (paced)
                std::this_thread::sleep_until (next += period);
        }
    });

    // Every move publishes a new copy of the chain; bypass switches publish none.
    const auto start = Clock::now();
    int edits = 0;
    while (Clock::now() - start < std::chrono::seconds (3))
    {
        rack->moveEffect (1, 3);
        rack->setEffectBypassed (2, (edits & 1) != 0);
        ++edits;
    }
    stop = true;
    audio.join();
    std::printf ("Blocks left unprocessed while %d moves published, audio thread %s: %ld of %ld (%.3f%%)\n", edits,
                 paced ? "at 48 kHz / 128 frames" : "flat out", unprocessed.load(), blocks.load(),
                 100.0 * (double) unprocessed.load() / (double) juce::jmax (1L, blocks.load()));
}
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const quorvane::bench::BenchHome home;
    home.cacheModule (passUrl, "rack_pass32.wasm");

    overhead (false);
    overhead (true);
    coreShare();
    std::printf ("\n");
    unprocessedWhileEditing (false);
    unprocessedWhileEditing (true);
    return 0;
}
