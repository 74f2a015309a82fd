#include "voice/Service.h"

#include "Paths.h"
#include "voice/Capture.h"
#include "voice/Listening.h"

#include <whisper.h>

#include <sched.h>
#include <sys/stat.h>

namespace rack::voice
{
// ------------------------------------------------------------------------------- model files
namespace
{
std::mutex& modelsLock()
{
    static std::mutex m;
    return m;
}

std::unique_ptr<Files::Models>& testModels()
{
    static std::unique_ptr<Files::Models> m;
    return m;
}

bool hasSize (const juce::File& file, juce::int64 bytes)
{
    struct stat st {};
    return ::stat (file.getFullPathName().toRawUTF8(), &st) == 0 && S_ISREG (st.st_mode) && (juce::int64) st.st_size == bytes;
}

void quietLog (ggml_log_level, const char*, void*) {}

// 4 threads with 6 or more cores, else 3, but never more than the processors this process may
// run on: ggml's threads wait for each other by spinning, and one more thread than there are
// processors makes a transcription dozens of times slower.
int inferenceThreads()
{
    const int cores = juce::SystemStats::getNumPhysicalCpus();
    int threads = cores <= 0 ? 3 : (cores >= 6 ? 4 : 3);
    cpu_set_t set;
    CPU_ZERO (&set);
    if (::sched_getaffinity (0, sizeof (set), &set) == 0)
        threads = std::min (threads, std::max (1, CPU_COUNT (&set)));
    return threads;
}
} // namespace

Files::Models Files::shipped()
{
    return { "ggml-small.en-q5_1.bin", "ggml-silero-v6.2.0.bin", 190098681, 885098 };
}

Files::Models Files::expected()
{
    std::lock_guard<std::mutex> l (modelsLock());
    return testModels() != nullptr ? *testModels() : shipped();
}

void Files::expectForTests (const Models& models)
{
    std::lock_guard<std::mutex> l (modelsLock());
    testModels() = std::make_unique<Models> (models);
}

juce::File Files::locate()
{
    juce::Array<juce::File> candidates;
    const auto dir = juce::SystemStats::getEnvironmentVariable ("QUORVANE_VOICE_DIR", {});
    if (dir.isNotEmpty())
        candidates.add (juce::File::getCurrentWorkingDirectory().getChildFile (dir));
    else
        candidates = paths::voiceModelFolders();

    const auto models = expected();
    for (const auto& folder : candidates)
        if (hasSize (folder.getChildFile (models.model), models.modelBytes)
            && hasSize (folder.getChildFile (models.detector), models.detectorBytes))
            return folder;
    return {};
}

// ------------------------------------------------------------------------------- service
Service::Engine::~Engine()
{
    if (state != nullptr)
        whisper_free_state (state);
    if (context != nullptr)
        whisper_free (context);
    if (detector != nullptr)
        whisper_vad_free (detector);
}

std::unique_ptr<Service::Engine> Service::Engine::load (const juce::File& folder, std::string& error)
{
    auto next = std::make_unique<Engine>();
    const auto models = Files::expected();
    const auto modelFile = folder.getChildFile (models.model).getFullPathName();
    const auto detectorFile = folder.getChildFile (models.detector).getFullPathName();
    if (! Whisper::cpuReady (error))
        return nullptr;
    whisper_log_set (quietLog, nullptr);

    next->threads = inferenceThreads();

    auto contextParams = whisper_context_default_params();
    contextParams.use_gpu = false;
    contextParams.flash_attn = false;
    next->context = whisper_init_from_file_with_params_no_state (modelFile.toRawUTF8(), contextParams);
    if (next->context == nullptr)
    {
        error = "The voice model couldn't be loaded.";
        return nullptr;
    }
    next->state = whisper_init_state (next->context);
    if (next->state == nullptr)
    {
        error = "The voice model couldn't start.";
        return nullptr;
    }
    auto detectorParams = whisper_vad_default_context_params();
    detectorParams.n_threads = 1;
    detectorParams.use_gpu = false;
    next->detector = whisper_vad_init_from_file_with_params (detectorFile.toRawUTF8(), detectorParams);
    if (next->detector == nullptr)
    {
        error = "The voice detector couldn't be loaded.";
        return nullptr;
    }
    return next;
}

Service::Service() : juce::Thread ("Quorvane Orlix Voice", 8 * 1024 * 1024)
{
    startThread();
}

Service::~Service()
{
    activeJob.store (0);
    signalThreadShouldExit();
    notify();
    stopThread (8000);
}

void Service::post (const Job& job, Event e)
{
    if (! job.callback || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;
    e.job = job.id;
    juce::MessageManager::callAsync ([cb = job.callback, e = std::move (e)] { cb (e); });
}

int Service::start (bool free, const juce::String& prompt, std::function<void (const Event&)> callback, const juce::File& file)
{
    int id;
    {
        std::lock_guard<std::mutex> l (lock);
        id = ++counter;
        const auto test = juce::SystemStats::getEnvironmentVariable ("QUORVANE_VOICE_TEST_WAV", {});
        if (pending.present)
        {
            Event e;
            e.kind = Event::Kind::cancelled;
            post (pending, std::move (e));
        }
        handsFree.store (free);
        stopRequest.store (false);
        activeJob.store (id);

        pending = {};
        pending.present = true;
        pending.handsFree = free;
        if (file != juce::File())
            pending.testFile = file;
        else if (test.isNotEmpty())
            pending.testFile = juce::File::getCurrentWorkingDirectory().getChildFile (test);
        pending.prompt = prompt.substring (0, 2000).toStdString();
        pending.callback = std::move (callback);
        pending.id = id;
        pending.device = device;
    }
    notify();
    return id;
}

void Service::release (int id)
{
    if (id != 0 && activeJob.load() == id)
    {
        stopRequest.store (true);
        notify();
    }
}

void Service::cancel (int id)
{
    if (id == 0)
        return;
    int expected = id;
    if (activeJob.compare_exchange_strong (expected, 0))
        notify();
    std::lock_guard<std::mutex> l (lock);
    if (pending.present && pending.id == id)
    {
        pending.present = false;
        Event e;
        e.kind = Event::Kind::cancelled;
        post (pending, std::move (e));
    }
}

void Service::warm()
{
    warmRequest.store (true);
    notify();
}

void Service::setDevice (Mic::DeviceFactory factory)
{
    std::lock_guard<std::mutex> l (lock);
    device = std::move (factory);
}

juce::String Service::unavailableReason() const
{
    std::string error;
    if (! Whisper::cpuReady (error))
        return juce::String::fromUTF8 (error.c_str());
    if (Files::locate() == juce::File())
        return "Voice isn't installed on this computer (its 190 MB model is missing). Type instead.";
    return {};
}

void Service::run()
{
    while (! threadShouldExit())
    {
        Job job;
        {
            std::lock_guard<std::mutex> l (lock);
            if (pending.present)
            {
                job = std::move (pending);
                pending = {};
            }
        }
        if (job.present)
        {
            listen (job);
            listening.store (false);
            level.store (0.0f);
            int expected = job.id;
            activeJob.compare_exchange_strong (expected, 0);
            lastUse = juce::Time::getMillisecondCounterHiRes();
            continue;
        }
        if (warmRequest.exchange (false))
        {
            std::string ignored;
            ensureLoaded (ignored);
            lastUse = juce::Time::getMillisecondCounterHiRes();
        }
        if (engine != nullptr && lastUse > 0.0 && juce::Time::getMillisecondCounterHiRes() - lastUse > 300000.0)
        {
            engine.reset();
            loaded.store (false);
        }
        wait (500);
    }
}

bool Service::ensureLoaded (std::string& error)
{
    if (engine != nullptr && engine->complete())
        return true;
    modelFolder = Files::locate();
    if (modelFolder == juce::File())
    {
        error = unavailableReason().toStdString();
        return false;
    }
    auto next = Engine::load (modelFolder, error);
    if (next == nullptr)
        return false;
    engine = std::move (next);
    loaded.store (true);
    return true;
}

// ------------------------------------------------------------------------------- listening
namespace
{
// The audio of one job: the microphone, or a test file played in real time and followed by
// six seconds of faint noise.
struct Source
{
    explicit Source (Mic::DeviceFactory device) : mic (std::make_unique<Mic> (std::move (device))) {}

    std::unique_ptr<Mic> mic;
    bool fromFile = false;
    std::vector<float> samples;
    double rate = 0.0;
    uint64_t fed = 0;
};

void appendNoise (std::vector<float>& out, uint64_t firstIndex, uint64_t count)
{
    uint64_t state = firstIndex;
    for (uint64_t i = 0; i < count; ++i)
    {
        state = state * 25214903917ull + 11ull;
        double u = (double) ((state >> 16) & 0xffffffffull) * (1.0 / 4294967296.0);
        u = std::min (u, 0.9999999);
        out.push_back ((float) ((2.0 * u - 1.0) * 0.0005));
    }
}
} // namespace

void Service::listen (const Job& job)
{
    Event event;
    auto report = [&] (Event::Kind kind, const juce::String& message = {})
    {
        event.kind = kind;
        event.message = message;
        post (job, event);
    };

    if (const auto reason = unavailableReason(); reason.isNotEmpty())
        return report (Event::Kind::error, reason);
    if (cancelled (job.id))
        return report (Event::Kind::cancelled);

    const auto host = hostName();
    const auto hostInside = host == "This app" ? juce::String ("this app") : host;
    const auto deniedSentence = host + " isn't allowed to use the microphone. Turn it on in System Settings > Privacy & Security > "
                                       "Microphone, then click the mic again.";

    Source source (job.device ? job.device : Mic::defaultDevice());
    if (job.testFile != juce::File())
    {
        source.fromFile = true;
        if (! readMonoFile (job.testFile, source.samples, source.rate))
            return report (Event::Kind::error, "That test file couldn't be read.");
    }
    else
    {
        const auto permission = Mic::permission();
        if (permission == Mic::Permission::noUsageDescription)
            return report (Event::Kind::error, host + " can't use a microphone, so voice isn't available here. Type instead.");
        if (permission == Mic::Permission::denied)
            return report (Event::Kind::error, deniedSentence);
        if (permission == Mic::Permission::notDetermined)
        {
            bool wasCancelled = false;
            const bool allowed = waitForPermission ([&] { return cancelled (job.id); }, wasCancelled);
            if (wasCancelled)
                return report (Event::Kind::cancelled);
            if (! allowed)
                return report (Event::Kind::error, deniedSentence);
        }
        if (cancelled (job.id))
            return report (Event::Kind::cancelled);
        std::string error;
        if (! source.mic->open (error))
            return report (Event::Kind::error, juce::String::fromUTF8 (error.c_str()));
        source.rate = source.mic->getSampleRate();
    }

    const double listeningStart = juce::Time::getMillisecondCounterHiRes();
    listening.store (true);
    report (Event::Kind::listening);

    {
        std::string error;
        if (! ensureLoaded (error))
        {
            source.mic->close();
            listening.store (false);
            return report (Event::Kind::error, juce::String::fromUTF8 (error.c_str()));
        }
    }

    Resampler resampler (source.rate);
    std::vector<float> output;
    output.reserve (512000);
    if (engine->detector != nullptr)
        whisper_vad_reset_state (engine->detector);
    const double loopStart = juce::Time::getMillisecondCounterHiRes();
    SpeechDetector detector;
    size_t detectorPosition = 0;
    double silentMs = 0.0;
    bool released = false;
    bool heardNothing = false; // a test file ended before the detector decided
    std::vector<float> input;
    const auto fileLength = (uint64_t) source.samples.size();
    const auto feedLength = fileLength + (uint64_t) (source.rate * 6.0);

    auto failAudio = [&] (const juce::String& message)
    {
        source.mic->close();
        listening.store (false);
        level.store (0.0f);
        report (Event::Kind::error, message);
    };

    for (bool first = true;; first = false)
    {
        if (! first)
            wait (20);
        if (cancelled (job.id))
            break;

        // New input
        input.clear();
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (source.fromFile)
        {
            const auto target = std::min (feedLength, (uint64_t) ((now - listeningStart) * 0.001 * source.rate));
            if (target > source.fed)
            {
                const auto inFile = source.fed < fileLength ? std::min (target, fileLength) - source.fed : 0;
                input.insert (input.end(), source.samples.begin() + (long) source.fed,
                              source.samples.begin() + (long) (source.fed + inFile));
                appendNoise (input, source.fed + inFile, target - source.fed - inFile);
                source.fed = target;
            }
        }
        else
        {
            input.resize (8192);
            input.resize ((size_t) source.mic->read (input.data(), 8192));
        }

        if (! input.empty())
        {
            float peak = 0.0f;
            bool allZero = true;
            for (auto s : input)
            {
                peak = std::max (peak, std::abs (s));
                allZero = allZero && s == 0.0f;
            }
            if (source.fromFile)
            {
                level.store (peak);
                silentMs = 0.0;
            }
            else
            {
                level.store (source.mic->getLevel());
                silentMs = allZero ? silentMs + (double) input.size() / source.rate * 1000.0 : 0.0;
            }
            resampler.push (input.data(), (int) input.size(), output);
            while (output.size() - detectorPosition >= 512)
            {
                if (engine->detector != nullptr
                    && whisper_vad_detect_speech_no_reset (engine->detector, output.data() + detectorPosition, 512))
                {
                    const int n = whisper_vad_n_probs (engine->detector);
                    const float* probs = whisper_vad_probs (engine->detector);
                    for (int i = 0; i < n && probs != nullptr; ++i)
                        detector.feed (probs[i]);
                }
                detectorPosition += 512;
            }
        }

        if (stopRequest.load())
        {
            released = true;
            break;
        }
        const double elapsed = (juce::Time::getMillisecondCounterHiRes() - loopStart) / 1000.0;
        // Whatever the mode, a dictation ends after 30 s, and a test file once all of it (and
        // its noise) has been heard.
        if (elapsed > 30.0)
            break;
        if (handsFree.load())
        {
            if (detector.isFinal())
                break;
            if (source.fromFile)
            {
                if (source.fed >= feedLength)
                {
                    heardNothing = detector.getState() == SpeechDetector::waiting;
                    break;
                }
                continue;
            }
        }
        else if (source.fromFile)
        {
            if (source.fed < fileLength)
                continue;
            if (elapsed > (double) fileLength / source.rate + 0.6)
                break;
            continue;
        }
        if (silentMs > 2500.0)
            return failAudio ("The microphone is sending silence. Check that " + hostInside
                              + " may use it (System Settings > Privacy & Security > Microphone) and that the right input is chosen.");
        if (source.mic->secondsSinceAudio() > 2.0 && elapsed > 2.0)
            return failAudio ("The microphone stopped sending audio.");
    }

    const double leftAt = juce::Time::getMillisecondCounterHiRes();
    source.mic->close();
    listening.store (false);
    level.store (0.0f);

    if (cancelled (job.id))
        return report (Event::Kind::cancelled);
    if ((detector.getState() == SpeechDetector::noSpeech || heardNothing) && ! released)
        return report (Event::Kind::nothing, "Didn't hear anything. Click the mic and talk, or type.");

    report (Event::Kind::writing);
    const auto transcript = Whisper::transcribe (*engine, output, job.prompt);
    event.ms = juce::Time::getMillisecondCounterHiRes() - leftAt;
    event.text = juce::String::fromUTF8 (transcript.text.c_str()).trim();
    if (cancelled (job.id))
        return report (Event::Kind::cancelled);
    if (! transcript.error.empty())
        return report (Event::Kind::error, juce::String::fromUTF8 (transcript.error.c_str()));
    if (event.text.isNotEmpty() && transcript.speech)
        return report (Event::Kind::words);
    report (Event::Kind::nothing, "Didn't catch any words. Try again a little closer to the mic, or type.");
}
} // namespace rack::voice
