// A base for the small in-process plug-in instances that tests and benchmarks put in a rack.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace quorvane::test
{
/** A stereo effect instance named `name` that does nothing: no MIDI, no editor, one program, no
    state, no tail, and audio left as it is. Derived instances override what they need. */
class PlainInstance : public juce::AudioPluginInstance
{
public:
    explicit PlainInstance (juce::String nameToUse)
        : AudioPluginInstance (BusesProperties()
                                   .withInput ("In", juce::AudioChannelSet::stereo(), true)
                                   .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          name (std::move (nameToUse))
    {
    }

    void fillInPluginDescription (juce::PluginDescription& d) const override { d.name = name; }
    const juce::String getName() const override { return name; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    const juce::String name;
};
} // namespace quorvane::test
