// What macros and the saved state cost, measured in one run and printed:
//   1. macro fan-out: one macro moving N linked parameters spread over 16 effects, per move (once
//      per block), for native in-process parameters (the rack's own cost) and for the parameters
//      of 16 hosted demo effects (with the hosted effects' queueing), and a 128-frame block of
//      those 16 hosted effects with and without the macro moving;
//   2. saving and restoring a rack of 16 effects holding 64 KiB of state each (native instances
//      opened through a format of the benchmark's own), and of the 16 hosted demo effects.
#include "BenchHome.h"
#include "hosting/UnscannedFormat.h"
#include "PlainInstance.h"
#include "rack/PluginProcessor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double since (Clock::time_point start) { return std::chrono::duration<double, std::micro> (Clock::now() - start).count(); }

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}

class BenchParameter : public juce::AudioPluginInstance::HostedParameter
{
public:
    explicit BenchParameter (int i) : id ("p" + juce::String (i)) {}
    float getValue() const override { return value; }
    void setValue (float v) override { value = v; }
    float getDefaultValue() const override { return 0.0f; }
    juce::String getName (int n) const override { return id.substring (0, n); }
    juce::String getLabel() const override { return {}; }
    float getValueForText (const juce::String& t) const override { return t.getFloatValue(); }
    juce::String getParameterID() const override { return id; }

    float value = 0.0f;
    const juce::String id;
};

/** A native stereo instance with `count` parameters and a state of `stateBytes` bytes. */
class StateInstance : public quorvane::test::PlainInstance
{
public:
    StateInstance (int count, size_t stateBytes) : PlainInstance ("State"), state (stateBytes)
    {
        for (size_t i = 0; i < stateBytes; ++i)
            state[i] = (char) (i * 31 + 7);
        for (int i = 0; i < count; ++i)
            addHostedParameter (std::make_unique<BenchParameter> (i));
    }
    void getStateInformation (juce::MemoryBlock& dest) override { dest = state; }
    void setStateInformation (const void* data, int size) override { state.replaceAll (data, (size_t) size); }

    juce::MemoryBlock state;
};

/** Opens `StateInstance`s for descriptions of the format "Bench": "uniqueId" parameters and
    "numInputs" KiB of state (the file names any existing file). */
class BenchFormat : public UnscannedFormat
{
public:
    juce::String getName() const override { return "Bench"; }
    bool fileMightContainThisPluginType (const juce::String&) override { return true; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

private:
    void createPluginInstance (const juce::PluginDescription& d, double, int, PluginCreationCallback callback) override
    {
        callback (std::make_unique<StateInstance> (d.uniqueId, (size_t) d.numInputChannels * 1024), {});
    }
};

juce::PluginDescription benchDescription (const juce::File& file, int parameters, int stateKiB)
{
    juce::PluginDescription d;
    d.name = "Bench State";
    d.pluginFormatName = "Bench";
    d.fileOrIdentifier = file.getFullPathName();
    d.uniqueId = parameters;
    d.numInputChannels = stateKiB;
    return d;
}

const char* demoNames[] = { "gainpan", "filter", "delay" };

juce::String demoUrl (const char* name) { return "https://bench.invalid/m/" + juce::String (name) + ".wasm"; }

juce::PluginDescription demoDescription (int i)
{
    juce::PluginDescription d;
    d.name = "Quorvane " + juce::String (demoNames[i % 3]);
    d.descriptiveName = "bench." + juce::String (demoNames[i % 3]);
    d.pluginFormatName = "WCLAP";
    d.fileOrIdentifier = demoUrl (demoNames[i % 3]);
    return d;
}

/** Links every exposed parameter of every effect to macro 0 until `links` are made. */
int linkAll (RackProcessor& rack, int links)
{
    int made = 0;
    for (int e = 0; e < (int) rack.effects.size(); ++e)
        for (const int p : std::vector<int> (rack.effects[(size_t) e]->exposed))
            if (made < links)
            {
                rack.linkMacro (e, p, 0);
                ++made;
            }
    return made;
}

/** Nanoseconds per move of macro 0, moving it to a new value each time. */
double moveCost (RackProcessor& rack, int moves)
{
    auto* macro = rack.macros[0];
    std::vector<double> rounds;
    for (int r = 0; r < 7; ++r)
    {
        const auto start = Clock::now();
        for (int i = 0; i < moves; ++i)
            macro->setValue ((float) ((i * 37) % 1000) / 1000.0f);
        rounds.push_back (since (start) * 1000.0 / moves);
    }
    return median (rounds);
}

void fanOut (const juce::File& anyFile)
{
    std::printf ("macro fan-out: one macro moving N linked parameters over 16 effects, per move\n");
    std::printf ("  %-24s %8s %12s %12s\n", "parameters", "links", "ns/move", "ns/link");
    for (const int links : { 16, 128, 512, 2048 })
    {
        auto rack = createRackProcessor ("aufx");
        rack->formats.add (new BenchFormat());
        for (int e = 0; e < 16; ++e)
            rack->addEffect (benchDescription (anyFile, links / 16, 0));
        const int made = linkAll (*rack, links);
        const double ns = moveCost (*rack, 20000);
        std::printf ("  %-24s %8d %12.0f %12.1f\n", "native", made, ns, ns / made);
    }

    auto rack = createRackProcessor ("aufx");
    rack->prepareToPlay (48000.0, 128);
    for (int e = 0; e < 16; ++e)
        if (! rack->addEffect (demoDescription (e)))
            std::printf ("  (could not open a demo effect: %s)\n", rack->lastError.toRawUTF8());
    const int made = linkAll (*rack, 2048);
    const double ns = moveCost (*rack, 2000);
    std::printf ("  %-24s %8d %12.0f %12.1f\n", "hosted demo effects", made, ns, ns / juce::jmax (1, made));

    juce::AudioBuffer<float> buffer (2, 128);
    juce::MidiBuffer midi;
    const auto blockCost = [&] (bool moving) {
        std::vector<double> rounds;
        for (int r = 0; r < 5; ++r)
        {
            const auto start = Clock::now();
            for (int i = 0; i < 400; ++i)
            {
                buffer.clear();
                if (moving)
                    rack->macros[0]->setValue ((float) ((i * 37) % 1000) / 1000.0f);
                rack->processBlock (buffer, midi);
            }
            rounds.push_back (since (start) / 400.0);
        }
        return median (rounds);
    };
    const double still = blockCost (false), moving = blockCost (true);
    std::printf ("  16 hosted effects, 128-frame block: %.1f us still, %.1f us with the macro moving every block (%d links)\n",
                 still, moving, made);
    rack->releaseResources();
}

void saveAndRestore (const juce::File& anyFile)
{
    std::printf ("\nsave and restore on the message thread, median of 15\n");
    std::printf ("  %-36s %10s %10s %12s\n", "rack", "save ms", "restore ms", "chunk bytes");
    const auto measure = [] (const char* what, RackProcessor& rack) {
        juce::MemoryBlock chunk;
        std::vector<double> saves, restores;
        for (int r = 0; r < 15; ++r)
        {
            auto start = Clock::now();
            rack.getStateInformation (chunk);
            saves.push_back (since (start) / 1000.0);
            start = Clock::now();
            rack.setStateInformation (chunk.getData(), (int) chunk.getSize());
            restores.push_back (since (start) / 1000.0);
            rack.housekeep (juce::Time::getMillisecondCounter() + 10000); // the replaced effects go
        }
        std::printf ("  %-36s %10.2f %10.2f %12zu\n", what, median (saves), median (restores), chunk.getSize());
    };

    {
        auto rack = createRackProcessor ("aufx");
        rack->formats.add (new BenchFormat());
        for (int e = 0; e < 16; ++e)
            rack->addEffect (benchDescription (anyFile, 8, 64));
        linkAll (*rack, 64);
        measure ("16 native effects, 64 KiB state each", *rack);
    }
    {
        auto rack = createRackProcessor ("aufx");
        for (int e = 0; e < 16; ++e)
            rack->addEffect (demoDescription (e));
        linkAll (*rack, 64);
        measure ("16 hosted demo effects", *rack);
    }
}
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const quorvane::bench::BenchHome home;
    for (auto* name : demoNames)
        home.cacheModule (demoUrl (name), "demo_" + juce::String (name) + ".wasm");
    const auto anyFile = home.folder().getChildFile ("bench.plugin");
    anyFile.replaceWithText ("a plug-in of the benchmark's own format");

    fanOut (anyFile);
    saveAndRestore (anyFile);
    return 0;
}
