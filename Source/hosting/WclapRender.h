// Offline rendering of a private copy of one effect into a stereo WAV file.
#pragma once

#include "hosting/LateThreads.h"
#include "hosting/WclapNode.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

/**
    Renders a private copy of an effect (its render copy, opened from the same module) on a thread
    of its own into a 2-channel 32-bit float WAV file inside the effect's data folder: silence in,
    no MIDI, a transport playing from the start at a fixed tempo. The pre-roll (the copy's latency
    plus `skip`) is discarded; a loop renders a few milliseconds more and crossfades them into the
    file's start.

    The editor keeps one per effect page. Every started request gets exactly one answer through
    `done`, on the message thread: success, a failure text, or "cancelled" (and a cancelled render
    never writes its file). Members are touched only on the message thread, and the render copy
    only while no render runs. Each started render runs in a job of its own (its thread, the request
    as it was started, its play head), so that one which does not stop in time can be left to end
    by itself, taking the render copy with it, while the message thread goes on.
*/
class WclapRender
{
public:
    /** How long `stop` waits for the render thread. */
    static constexpr int defaultStopWaitMs = 10000;

    /** The most frames one render may hold in memory (output plus loop tail): about 12 minutes at
        48 kHz, 256 MiB of samples. */
    static constexpr int64_t maxFrames = int64_t (1) << 25;

    struct Request
    {
        double sampleRate = 0;
        double bpm = 120;
        int numerator = 4;
        int denominator = 4;
        int64_t skip = 0;
        int64_t frames = 0;
        bool loop = false;
        /** CLAP parameter id and plain value, applied before the render. */
        std::vector<std::pair<uint32_t, double>> params;
        /** The WAV file to write, and the folder (the effect's data folder) that must hold it. */
        juce::File output, folder;
    };

    /** The play head given to the render copy: always a position. */
    struct Head : juce::AudioPlayHead
    {
        Head();
        juce::Optional<PositionInfo> getPosition() const override { return info; }
        PositionInfo info;
    };

    /** The loop crossfade's length in frames: 3 ms (at least 2, at most an eighth of the file), or
        0 without a loop. */
    static int64_t crossfadeFrames (double sampleRate, int64_t frames, bool loop);

    WclapRender();
    /** Stops a running render (answering "cancelled") and releases the render copy. */
    ~WclapRender();

    /** Asks a running render to stop and waits for its thread, at most `stopWaitMs`, then answers a
        pending request: "cancelled", or success when its file had already been moved into place. A
        thread still running then is left to end by itself with the render copy (which only it may
        touch now: `node` becomes empty and the next request opens a new copy); it is deleted once
        it ends, and the last plug-in instance waits for it. [main-thread] */
    void stop();

    /** Deactivates the render copy, gives its plug-in the request's parameter values (by a flush
        while inactive) and activates it for `request`'s rate, offline; false when its plug-in did
        not activate. [main-thread, no render running] */
    bool prepare();

    /** Starts rendering `request` (which the caller validated) with the prepared render copy; the
        answer arrives through `done`. [main-thread, after `stop`] */
    void start();

    /** Whether a render thread runs. */
    bool running() const;

    std::unique_ptr<WclapNode> node;
    juce::String moduleUrl;
    Request request;
    std::function<void (bool ok, const juce::String& message)> done;
    std::atomic<int> generation { 0 };
    std::shared_ptr<std::atomic<bool>> alive;
    /** How long `stop` waits for a render thread before it lets it go. */
    int stopWaitMs = defaultStopWaitMs;

private:
    class Job;
    std::unique_ptr<Job> job;
    juce::SharedResourcePointer<rack::LateThreads> lateThreads;
};
