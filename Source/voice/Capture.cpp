/*
 * Supplies what a recording needs beforehand: a host name for messages, a file mixed down to mono,
 * or the user's answer about the microphone. Only the permission wait shares state: its callback
 * and the waiting thread meet in a reference-counted record guarded by a mutex. The thread
 * detaches itself from that record before returning, so an answer may still arrive afterwards.
 */
#include "voice/Capture.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <mutex>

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
    // The buffer is sized with int, so a longer file is refused before the cast below could
    // overflow.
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
    // Dividing by the channel count keeps the sum in range: 0.5 and 0.1 add up to 0.6 and become
    // 0.3.
    for (auto& s : samples)
        s /= (float) channels;
    sampleRate = reader->sampleRate;
    return true;
}

bool waitForPermission (juce::Thread& thread, const std::function<bool()>& cancelled, bool& wasCancelled)
{
    // Shared with the answer, which may come on any thread and after the wait gave up. Lock order:
    // `lock`, then the thread's own event (in `notify`).
    struct Answer
    {
        std::mutex lock;
        juce::Thread* waiting = nullptr;
        int value = -1;
    };
    auto answer = std::make_shared<Answer>();
    answer->waiting = &thread;
    const int waiter = Mic::requestPermission ([answer] (bool allowed)
    {
        const std::lock_guard<std::mutex> l (answer->lock);
        answer->value = allowed ? 1 : 0;
        if (answer->waiting != nullptr)
            answer->waiting->notify();
    });
    const auto value = [&answer]
    {
        const std::lock_guard<std::mutex> l (answer->lock);
        return answer->value;
    };

    wasCancelled = false;
    // The answer is looked at first: once it is in, cancelled isn't asked again and wasCancelled
    // stays false.
    while (value() < 0 && ! (wasCancelled = cancelled()))
        thread.wait (100);

    {
        // The callback notifies while holding this lock, so after this block it can no longer
        // touch the thread, which may then end.
        const std::lock_guard<std::mutex> l (answer->lock);
        answer->waiting = nullptr;
    }
    Mic::forgetRequest (waiter);
    return ! wasCancelled && value() == 1;
}
} // namespace rack::voice
