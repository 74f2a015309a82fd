// On-device dictation: one thread that listens, finds the speech and writes it as text.
#pragma once

#include "voice/Mic.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct whisper_context;
struct whisper_state;
struct whisper_vad_context;

namespace rack::voice
{
/** What a dictation job reports, on the message thread. */
struct Event
{
    enum class Kind
    {
        listening = 0,
        writing = 1,
        words = 2,     // final
        nothing = 3,   // final
        error = 4,     // final
        cancelled = 5  // final
    };

    Kind kind = Kind::error;
    int job = 0;
    juce::String text;    // words: the transcript
    juce::String message; // a sentence for the user, may be empty
    double ms = 0.0;      // words: from the end of listening to the end of transcription

    static bool isFinal (Kind k) { return k >= Kind::words; }
};

/** The two model files and where they are. */
class Files
{
public:
    /** The names and exact sizes that make a folder hold the models. */
    struct Models
    {
        juce::String model, detector;
        juce::int64 modelBytes = 0, detectorBytes = 0;
    };

    /** The shipped models: "ggml-small.en-q5_1.bin" (190,098,681 bytes) and
        "ggml-silero-v6.2.0.bin" (885,098 bytes). */
    static Models shipped();
    /** The models looked for: the shipped ones unless a test program chose others. */
    static Models expected();
    /** For test programs only: look for other model files (nothing outside the program can). */
    static void expectForTests (const Models&);

    /** $QUORVANE_VOICE_DIR alone when set, else the rack's voice folders in order: the first that
        holds both files at exactly the expected sizes (a partly copied model never counts); an
        empty file when none does. [thread-safe] */
    static juce::File locate();
};

/** The process-wide dictation engine, shared through `juce::SharedResourcePointer` (the first
    editor makes it, the last one ends it): one thread ("Quorvane Orlix Voice", 8 MiB stack) that
    takes one job at a time, listens to the microphone or a test file, detects the end of speech,
    transcribes with whisper.cpp and reports the job's events to its callback on the message
    thread. It loads the model on first use or on "warm" and frees it after five idle minutes.

    Every public operation is for the message thread; the atomics below are read by the page
    handler's level timer. */
class Service : private juce::Thread
{
public:
    /** The loaded model. Complete when all three objects exist. */
    struct Engine
    {
        /** Loads the model and the detector of `folder` (the expected file names), with 3 or 4
            threads for inference by the processor's cores; null with a sentence on failure. Once
            `stop` answers true the model's loading ends early (null, no sentence). */
        static std::unique_ptr<Engine> load (const juce::File& folder, std::string& error,
                                             const std::function<bool()>& stop = {});
        ~Engine();
        bool complete() const noexcept { return context != nullptr && state != nullptr && detector != nullptr; }

        whisper_context* context = nullptr;
        whisper_state* state = nullptr;
        whisper_vad_context* detector = nullptr;
        int threads = 4;
    };

    struct Job
    {
        bool present = false;
        bool handsFree = true;
        juce::File testFile;
        std::string prompt;
        std::function<void (const Event&)> callback;
        int id = 0;
        Mic::DeviceFactory device;
    };

    Service();
    /** Cancels the active job and waits for the thread, which a transcription or a model load in
        progress lets go within a fraction of a second; the thread is never killed (whisper.cpp
        could still be using the engine that is freed next). */
    ~Service() override;

    /** Queues a dictation and returns its id; a job still pending is cancelled, one listening stops
        within a pass. It listens to `testFile` when one is given, else to $QUORVANE_VOICE_TEST_WAV
        when that is set, else to the microphone. [main-thread] */
    int start (bool handsFree, const juce::String& prompt, std::function<void (const Event&)> callback,
               const juce::File& testFile = {});
    /** Ends the active job's listening and transcribes what was heard. [main-thread] */
    void release (int id);
    /** Ends the job without a transcript, pending or active. [main-thread] */
    void cancel (int id);
    /** Loads the model in advance. [main-thread] */
    void warm();

    /** Empty when voice can work here, else why not. Loads nothing. [thread-safe] */
    juce::String unavailableReason() const;

    /** Where the job's microphone captures from (tests give their own device). [main-thread] */
    void setDevice (Mic::DeviceFactory);

    std::atomic<bool> handsFree { true };
    std::atomic<bool> listening { false };
    std::atomic<int> activeJob { 0 };
    std::atomic<float> level { 0.0f };

    /** Whether a model is loaded (tests). [thread-safe] */
    bool isLoaded() const { return loaded.load(); }

private:
    void run() override;
    void listen (const Job&);
    bool ensureLoaded (std::string& error);
    bool cancelled (int id) { return activeJob.load() != id || threadShouldExit(); }
    static void post (const Job&, Event);

    std::unique_ptr<Engine> engine;
    juce::File modelFolder;
    std::atomic<bool> warmRequest { false };
    std::atomic<bool> stopRequest { false };
    std::atomic<bool> loaded { false };
    std::mutex lock;
    Job pending;
    int counter = 0;
    double lastUse = 0.0;
    Mic::DeviceFactory device = Mic::defaultDevice();
};

} // namespace rack::voice

