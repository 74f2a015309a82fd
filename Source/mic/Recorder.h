// Microphone takes: recordings that an effect page asked for, written into the effect's data folder.
#pragma once

#include "content/ContentFolder.h"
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

/** Where a take is written: the effect's data folder and the take's place in it, held open from the
    moment the page's path was checked to the take's final rename, so that a folder swapped for a
    link meanwhile redirects nothing. */
struct Destination
{
    /** Opens the place of `file` (a file the page handler resolved inside `dataFolder`) at once. A
        place that can't be opened makes the take end with its error. */
    Destination (const juce::File& dataFolder, const juce::File& file);

    ContentFolder folder;
    ContentFolder::Place place;
    juce::File file;
};

/** The process-wide holder of the one current take, shared through `juce::SharedResourcePointer`
    (the first editor makes it, the last one ends it). Message thread only. */
class Recorder
{
public:
    class Take;

    Recorder();
    /** Ends the current take (cancelling it) and waits for its thread. */
    ~Recorder();

    /** Cancels the current take and starts a new one with the next id, which it returns. The new
        take's thread waits for the cancelled one to end before it records, so that take's last
        event comes first; nothing waits on the calling thread. [main-thread] */
    int start (std::unique_ptr<Destination> destination, double maxSeconds, std::function<void (const Event&)> callback,
               const juce::File& testFile, voice::Mic::DeviceFactory device = voice::Mic::defaultDevice());

    /** The current take when its id is `id`, else null. [main-thread] */
    Take* find (int id) const;

private:
    std::unique_ptr<Take> current;
    int counter = 0;
};

/** One recording on a thread of its own ("Quorvane mic take"): settles the microphone permission,
    captures through `voice::Mic` or plays a test file in real time, writes a mono 32-bit float WAV
    file through a ".partial" sibling (made in the held folder without following links) that
    replaces the target only when the take succeeds, and reports "recording", "level" and exactly
    one of "done", "error" and "cancelled". All its file work happens on its own thread. */
class Recorder::Take : private juce::Thread
{
public:
    enum Stop
    {
        none = 0,
        keep = 1,    // stop and keep the recording
        discard = 2  // cancel
    };

    /** Starts the take's thread, which first waits for `previous` (already asked to end) to end. */
    Take (int id, std::unique_ptr<Destination> destination, double maxSeconds, std::function<void (const Event&)> callback,
          juce::File testFile, voice::Mic::DeviceFactory device, std::unique_ptr<Take> previous);
    /** Cancels unless a stop was asked already, and waits for the thread, which every request
        wakes at once; it is never killed in the middle of its work. */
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
    const std::unique_ptr<Destination> destination;
    const double maxSeconds;
    const std::shared_ptr<std::function<void (const Event&)>> callback;
    const juce::File testFile;
    const voice::Mic::DeviceFactory device;
    std::unique_ptr<Take> previous; // the take's thread only
    std::atomic<int> stop { none };
};
} // namespace rack::mic
