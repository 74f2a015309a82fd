#include "voice/Capture.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

namespace rack::voice
{
juce::String hostName()
{
    const juce::String name = juce::PluginHostType().getHostDescription();
    return name.isEmpty() || name == "Unknown" ? juce::String ("This app") : name;
}

bool readMonoFile (const juce::File& file, std::vector<float>& samples, double& sampleRate)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr || reader->lengthInSamples <= 0 || reader->numChannels == 0 || reader->sampleRate <= 0
        || reader->lengthInSamples > std::numeric_limits<int>::max())
        return false;

    const int length = (int) reader->lengthInSamples;
    const int channels = (int) reader->numChannels;
    juce::AudioBuffer<float> buffer (channels, length);
    if (! reader->read (&buffer, 0, length, 0, true, true))
        return false;
    samples.assign ((size_t) length, 0.0f);
    for (int c = 0; c < channels; ++c)
    {
        const auto* data = buffer.getReadPointer (c);
        for (int i = 0; i < length; ++i)
            samples[(size_t) i] += data[i];
    }
    for (auto& s : samples)
        s /= (float) channels;
    sampleRate = reader->sampleRate;
    return true;
}

bool waitForPermission (const std::function<bool()>& cancelled, bool& wasCancelled)
{
    struct Answer
    {
        std::atomic<int> value { -1 };
        juce::WaitableEvent event;
    };
    auto answer = std::make_shared<Answer>();
    Mic::requestPermission ([answer] (bool allowed)
    {
        answer->value = allowed ? 1 : 0;
        answer->event.signal();
    });
    wasCancelled = false;
    while (answer->value.load() < 0)
    {
        answer->event.wait (100);
        if (answer->value.load() < 0 && cancelled())
        {
            wasCancelled = true;
            return false;
        }
    }
    return answer->value.load() == 1;
}
} // namespace rack::voice
