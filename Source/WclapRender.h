// Offline rendering of a private copy of one effect into a stereo WAV file.
#pragma once

#include "WclapNode.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
    never writes its file). Members other than the thread's own are touched only on the message
    thread, and the render copy only while the thread is not running.
*/
class WclapRender : private juce::Thread
{
public:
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
    ~WclapRender() override;

    /** Stops the render thread, when it runs, within 10 s, then answers a pending request:
        "cancelled", or success when its file had already been moved into place. [main-thread] */
    void stop();

    /** Prepares the render copy for `request`'s rate, offline, with `head` as its play head, and
        applies the request's parameter values; false when its plug-in did not activate.
        [main-thread, thread not running] */
    bool prepare();

    /** Starts rendering `request` (which the caller validated) with the prepared render copy; the
        answer arrives through `done`. [main-thread] */
    void start();

    /** Whether the render thread runs. */
    bool running() const { return isThreadRunning(); }

    std::unique_ptr<WclapNode> node;
    juce::String moduleUrl;
    Request request;
    std::function<void (bool ok, const juce::String& message)> done;
    Head head;
    std::atomic<int> generation { 0 };
    std::shared_ptr<std::atomic<bool>> alive;

private:
    void run() override;
    /** The outcome of rendering `request`: empty for success, else the failure text. */
    juce::String render (int startedGeneration);
    /** Writes `frames` frames of `channels` as the request's WAV file, moving it into place only
        while the render is still wanted. */
    juce::String write (const float* const* channels, int64_t frames, int startedGeneration);

    /** Held while the finished file is moved into place and while `stop` asks the thread to end,
        so a stopped render never replaces the file afterwards. */
    std::mutex commitLock;
    /** The generation whose file was moved into place (-1: none). */
    std::atomic<int> committed { -1 };
};
