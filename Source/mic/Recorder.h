// Microphone takes: recordings that an effect page asked for, written into the effect's data folder.
#pragma once

#include "voice/Mic.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace rack::mic
{
/** What a take reports to its page handler, on the message thread. */
struct Event
{
    enum class Kind
    {
        recording = 0,
        level = 1,
        done = 2,   // final
        error = 3,  // final
        cancelled = 4 // final
    };

    Kind kind = Kind::error;
    int take = 0;
    float level = 0.0f;        // level: the largest 10 ms peak since the previous level event
    std::vector<float> peaks;  // level: the 10 ms peaks since the previous level event, oldest first
    double seconds = 0.0;      // level, done: recorded length
    double sampleRate = 0.0;   // recording, done
    juce::int64 frames = 0;    // done
    bool full = false;         // done: stopped at the maximum length
    juce::String device;       // recording: the microphone's name, or "file: " and a test file's name
    juce::String message;

    static bool isFinal (Kind k) { return k == Kind::done || k == Kind::error || k == Kind::cancelled; }
};

/** The sentence for a permission state, naming the host ("This app" when it has no name); empty
    for `granted` and `notDetermined`. [thread-safe] */
juce::String permissionMessage (voice::Mic::Permission);

/** The process-wide holder of the one current take, shared through `juce::SharedResourcePointer`
    (the first editor makes it, the last one ends it). Message thread only. */
class Recorder
{
public:
    class Take;

    Recorder();
    ~Recorder();

    /** Ends the current take (cancelling it, waiting up to 8 s), then starts a new one with the next
        id, which it returns. [main-thread] */
    int start (const juce::File& target, double maxSeconds, std::function<void (const Event&)> callback,
               const juce::File& testFile, voice::Mic::DeviceFactory device = voice::Mic::defaultDevice());

    /** The current take when its id is `id`, else null. [main-thread] */
    Take* find (int id) const;

private:
    std::unique_ptr<Take> current;
    int counter = 0;
};

/** One recording on a thread of its own ("Quorvane mic take"): settles the microphone permission,
    captures through `voice::Mic` or plays a test file in real time, writes a mono 32-bit float WAV
    file through a ".partial" sibling that replaces the target only when the take succeeds, and
    reports "recording", "level" and exactly one of "done", "error" and "cancelled". */
class Recorder::Take : private juce::Thread
{
public:
    enum Stop
    {
        none = 0,
        keep = 1,    // stop and keep the recording
        discard = 2  // cancel
    };

    Take (int id, juce::File target, double maxSeconds, std::function<void (const Event&)> callback, juce::File testFile,
          voice::Mic::DeviceFactory device);
    /** Cancels unless a stop was asked already, and waits for the thread up to 8 s. [main-thread] */
    ~Take() override;

    int getId() const noexcept { return id; }

    /** Asks the take to end: the first request wins (`keep` or `discard`). [thread-safe] */
    void request (Stop);

private:
    void run() override;
    void say (Event::Kind, const juce::String& message = {});
    void post (Event);
    bool stopping() { return stop.load() != none || threadShouldExit(); }

    const int id;
    const juce::File target;
    const double maxSeconds;
    const std::shared_ptr<std::function<void (const Event&)>> callback;
    const juce::File testFile;
    const voice::Mic::DeviceFactory device;
    std::atomic<int> stop { none };
};
} // namespace rack::mic
