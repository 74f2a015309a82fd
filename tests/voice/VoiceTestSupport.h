// Fixtures of the voice and microphone tests: a stand-in input device, WAV files, page messages.
#pragma once

#include "Polling.h"
#include "voice/Mic.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::test
{
/** An input device that opens as configured and, when `feed` is set, calls the microphone every
    10 ms from a thread of its own with 10 ms of `value` on every channel. */
class FakeInput : public rack::voice::Mic::Device
{
public:
    /** Holds a started device's stop until the test lets it go (a minute at most). */
    struct HeldStop
    {
        std::atomic<bool> held { true };
        std::atomic<int> ended { 0 }; // stops that returned
    };

    struct Config
    {
        double rate = 48000.0;
        int channels = 1;
        std::string name = "Fake input";
        Failure openFailure = Failure::none, startFailure = Failure::none;
        bool feed = false;
        float value = 0.25f;
        std::shared_ptr<HeldStop> heldStop; // a device that is slow to let go: stopping waits for it
    };

    explicit FakeInput (Config c) : config (std::move (c)) {}
    ~FakeInput() override { stop(); }

    Failure open (double& rate, int& channels, std::string& name) override
    {
        if (config.openFailure != Failure::none)
            return config.openFailure;
        rate = config.rate;
        channels = config.channels;
        name = config.name;
        return Failure::none;
    }

    Failure start (rack::voice::Mic& m) override
    {
        if (config.startFailure != Failure::none)
            return config.startFailure;
        mic = &m;
        if (config.feed)
        {
            running = true;
            feeder = std::thread ([this]
            {
                const int frames = (int) (config.rate / 100.0);
                std::vector<std::vector<float>> data ((size_t) config.channels, std::vector<float> ((size_t) frames, config.value));
                std::vector<const float*> channels;
                for (auto& d : data)
                    channels.push_back (d.data());
                while (running)
                {
                    std::this_thread::sleep_for (std::chrono::milliseconds (10));
                    mic->capture (channels.data(), config.channels, frames);
                }
            });
        }
        return Failure::none;
    }

    void stop() override
    {
        running = false;
        if (feeder.joinable())
            feeder.join();
        if (auto held = std::exchange (config.heldStop, nullptr); held != nullptr && mic != nullptr)
        {
            waitUntil ([&] { return ! held->held.load(); }, 60000);
            ++held->ended;
        }
    }

    static rack::voice::Mic::DeviceFactory factory (Config c)
    {
        return [c] { return std::make_unique<FakeInput> (c); };
    }

private:
    Config config;
    rack::voice::Mic* mic = nullptr;
    std::thread feeder;
    std::atomic<bool> running { false };
};

/** Writes mono samples as a 32-bit float WAV file. */
inline bool writeWav (const juce::File& file, double rate, const std::vector<float>& samples)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 1, 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    const float* channels[] = { samples.data() };
    return writer->writeFromFloatArrays (channels, 1, (int) samples.size());
}

inline std::vector<float> sine (double rate, double seconds, double hz, float amplitude)
{
    std::vector<float> s ((size_t) (rate * seconds));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * (double) i / rate);
    return s;
}

/** Sets an environment variable for the life of the object. */
class ScopedEnv
{
public:
    ScopedEnv (const char* n, const juce::String& value) : name (n)
    {
        if (auto* old = std::getenv (n))
            saved = juce::String (old), had = true;
        setenv (n, value.toRawUTF8(), 1);
    }
    ~ScopedEnv()
    {
        if (had)
            setenv (name, saved.toRawUTF8(), 1);
        else
            unsetenv (name);
    }

private:
    const char* name;
    juce::String saved;
    bool had = false;
};

/** A confirmation that keeps the question open until the test answers it. */
struct HeldQuestion
{
    std::shared_ptr<std::function<void (bool)>> answer = std::make_shared<std::function<void (bool)>>();
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>> (0);

    rack::voice::Mic::Confirmation confirmation() const
    {
        return [a = answer, n = asked] (std::function<void (bool)> reply)
        {
            *a = std::move (reply);
            ++*n;
        };
    }
};

/** A confirmation that answers at once. */
inline rack::voice::Mic::Confirmation answering (bool allowed, std::shared_ptr<std::atomic<int>> asked = nullptr)
{
    return [allowed, asked] (std::function<void (bool)> reply)
    {
        if (asked)
            ++*asked;
        reply (allowed);
    };
}
} // namespace quorvane::test

namespace quorvane::test
{
/** What the editor's send function received, page id and message, in order; `type` is the
    service's own ("voice" or "mic") and `finals` the names of its final events. */
struct PageLog
{
    juce::String type;
    juce::StringArray finals;
    std::vector<std::pair<int, juce::var>> sent;

    std::function<void (int, const juce::var&)> send()
    {
        return [this] (int page, const juce::var& m) { sent.emplace_back (page, m); };
    }

    /** The page's events (those named `name`, or all). */
    std::vector<juce::var> events (int page, const juce::String& name = {}) const
    {
        std::vector<juce::var> out;
        for (auto& [p, m] : sent)
            if (p == page && m["type"] == juce::var (type) && (name.isEmpty() || m["event"] == juce::var (name)))
                out.push_back (m);
        return out;
    }

    /** The names of the page's events but "level", in order. */
    juce::String names (int page) const
    {
        juce::StringArray n;
        for (auto& e : events (page))
            if (e["event"] != juce::var ("level"))
                n.add (e["event"].toString());
        return n.joinIntoString (" ");
    }

    bool ended (int page) const
    {
        for (auto& e : events (page))
            if (finals.contains (e["event"].toString()))
                return true;
        return false;
    }

    juce::String lastReply() const
    {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->second["type"] == juce::var ("reply"))
                return juce::JSON::toString (it->second, true);
        return {};
    }
};
} // namespace quorvane::test
