/*
 * Carries a dictation from request to reported event on one background thread. start() fills a
 * single pending slot under the mutex, run() moves the job out and hands it to listen(), and
 * post() sends events back through the message queue. A job counts as live while activeJob holds
 * its id, so a newer start(), a cancel() or the destructor ends it by changing that one number.
 * The engine is loaded and freed on the voice thread, by ensureLoaded() and the idle check in
 * run(), so it needs no lock. Model files are recognised by name and exact size before a load is
 * tried.
 */
#include "voice/Service.h"

#include "Paths.h"
#include "voice/Whisper.h"

#include <whisper.h>

#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace rack::voice
{
// ------------------------------------------------------------------------------- model files
namespace
{
// Guards testModels(). Being a function-local static, it is built on first use, so it exists even
// when called during static initialisation.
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

// Compares size only, never the contents. stat follows symbolic links, so a link to a regular file
// of the right size counts; a missing file or a folder gives false.
bool hasSize (const juce::File& file, juce::int64 bytes)
{
    struct stat st {};
    return ::stat (file.getFullPathName().toRawUTF8(), &st) == 0 && S_ISREG (st.st_mode) && (juce::int64) st.st_size == bytes;
}

void quietLog (ggml_log_level, const char*, void*) {}

// 4 threads with 6 or more cores, else 3, but never more than the processors this process may
// run on: ggml's threads wait for each other by spinning, and one more thread than there are
// processors makes a transcription dozens of times slower. One under ThreadSanitizer: ggml is
// built without instrumentation, so the sanitizer never sees its threads hand each other their
// tensors and takes every hand-over for a race.
#if defined(__SANITIZE_THREAD__)
#define QUORVANE_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVANE_UNDER_THREAD_SANITIZER 1
#endif
#endif

int inferenceThreads()
{
#ifdef QUORVANE_UNDER_THREAD_SANITIZER
    return 1;
#else
    const int cores = juce::SystemStats::getNumPhysicalCpus();
    // An unknown core count (0 or less) gives 3. With 8 cores this is 4, but if the process may
    // run on only 2 processors the affinity check below lowers it to 2.
    int threads = cores <= 0 ? 3 : (cores >= 6 ? 4 : 3);
    cpu_set_t set;
    CPU_ZERO (&set);
    // If the call fails, the number chosen from the cores stands.
    if (::sched_getaffinity (0, sizeof (set), &set) == 0)
        threads = std::min (threads, std::max (1, CPU_COUNT (&set)));
    return threads;
#endif
}
} // namespace

Files::Models Files::shipped()
{
    return { "ggml-small.en-q5_1.bin", "ggml-silero-v6.2.0.bin", 190098681, 885098 };
}

Files::Models Files::expected()
{
    // The result is a copy made under the lock, so a later expectForTests() can't change it in a
    // caller's hands.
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
    // The variable replaces the usual folders instead of being tried before them. A relative path
    // is resolved against the working directory; an absolute one is taken as it is.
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
    // load() can give up with only some of these made, so each is checked. The state goes before
    // the context it was created from.
    if (state != nullptr)
        whisper_free_state (state);
    if (context != nullptr)
        whisper_free (context);
    if (detector != nullptr)
        whisper_vad_free (detector);
}

namespace
{
// Reads the model for whisper.cpp, which asks whether the file ended before each of its tensors:
// a stop makes the rest of the file count as missing, so that the load ends early.
struct ModelReader
{
    std::FILE* file = nullptr;
    // Points at the caller's function, which has to outlive the load.
    const std::function<bool()>* stop = nullptr;
    bool stopped = false;

    whisper_model_loader loader()
    {
        whisper_model_loader l {};
        // The callbacks are plain function pointers without captures and find the reader through
        // this address, so it must stay in place until the load returns.
        l.context = this;
        l.read = [] (void* self, void* out, size_t bytes)
        {
            auto& r = *static_cast<ModelReader*> (self);
            const auto got = std::fread (out, 1, bytes, r.file);
            if (got < bytes) // whisper.cpp reads fixed fields: a short read leaves zeros, never garbage
                std::memset (static_cast<char*> (out) + got, 0, bytes - got);
            return got;
        };
        l.eof = [] (void* self)
        {
            auto& r = *static_cast<ModelReader*> (self);
            // Once stopped, it stays stopped and the function isn't asked again. An empty
            // function, the default of load(), is never called.
            r.stopped = r.stopped || (*r.stop != nullptr && (*r.stop)());
            return r.stopped || std::feof (r.file) != 0;
        };
        // load() closes the file itself, so closing it here too would close it twice.
        l.close = [] (void*) {};
        return l;
    }
};
} // namespace

// Builds the engine step by step in `next`; each early return destroys it, and the destructor
// frees whatever was made so far. `stop` is asked only while the main model is read, not while the
// state or the detector is created.
std::unique_ptr<Service::Engine> Service::Engine::load (const juce::File& folder, std::string& error, const std::function<bool()>& stop)
{
    auto next = std::make_unique<Engine>();
    const auto models = Files::expected();
    const auto modelFile = folder.getChildFile (models.model).getFullPathName();
    const auto detectorFile = folder.getChildFile (models.detector).getFullPathName();
    // On success this also clears `error`, which is why a stopped load returns null with an empty
    // sentence.
    if (! Whisper::cpuReady (error))
        return nullptr;
    whisper_log_set (quietLog, nullptr);

    next->threads = inferenceThreads();

    auto contextParams = whisper_context_default_params();
    contextParams.use_gpu = false;
    contextParams.flash_attn = false;
    {
        ModelReader reader { std::fopen (modelFile.toRawUTF8(), "rb"), &stop };
        if (reader.file != nullptr)
        {
            auto loader = reader.loader();
            // The context is made without a state because one is created separately below and
            // passed to each transcription.
            next->context = whisper_init_with_params_no_state (&loader, contextParams);
            std::fclose (reader.file);
        }
        // Tested before the null check, so that a stop isn't reported as a model that couldn't be
        // loaded.
        if (reader.stopped)
            return nullptr; // stopped: whatever loaded (an empty model, even) is not a model
    }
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
    // Started in the body, when all members are initialised, because run() uses them at once.
    startThread();
}

Service::~Service()
{
    // Ids start at 1, so 0 matches no job and cancelled() turns true for the running one. notify()
    // then cuts short a wait in run(), and the join has no time limit, so members are destroyed
    // only after the thread has ended.
    activeJob.store (0);
    signalThreadShouldExit();
    notify();
    waitForThreadToExit (-1);
}

// The callback is copied and runs later from the message queue, never inside this call. That lets
// start() and cancel() post while holding the lock, even if the callback calls the service again.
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
        // Incremented first, so the first id is 1 and 0 stays free to mean no job.
        id = ++counter;
        const auto test = juce::SystemStats::getEnvironmentVariable ("QUORVANE_VOICE_TEST_WAV", {});
        if (pending.present)
        {
            Event e;
            e.kind = Event::Kind::cancelled;
            post (pending, std::move (e));
        }
        handsFree.store (free);
        // Clears a release() meant for an earlier job, which would otherwise end this one's
        // listening.
        stopRequest.store (false);
        // Set while the lock is held: run() takes the job under the same lock and so can't see it
        // before its id is active. If job 1 is running and this is job 2, cancelled (1) is true
        // from here on.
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
        // A copy, so a later setDevice() affects only jobs started after it.
        pending.device = device;
    }
    notify();
    return id;
}

void Service::release (int id)
{
    // A late release for an older job does nothing. The test for 0 is needed because activeJob is
    // 0 when idle.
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
    // Clears the id only if it is still this job's, so cancelling job 1 leaves a newer job 2
    // alone. Done before taking the lock, it also reaches a job that run() picks up in between.
    if (activeJob.compare_exchange_strong (expected, 0))
        notify();
    std::lock_guard<std::mutex> l (lock);
    // The thread hasn't taken this job, so its final event has to be posted here.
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
                // Moving a Job leaves its `present` flag true, so without this reset the same job
                // would run again on the next pass.
                pending = {};
            }
        }
        if (job.present)
        {
            listen (job);
            listening.store (false);
            level.store (0.0f);
            // Only this job's id is cleared; start() may already have stored a newer one. The
            // `continue` below then skips the wait, so a job queued meanwhile begins at once.
            int expected = job.id;
            activeJob.compare_exchange_strong (expected, 0);
            lastUse = juce::Time::getMillisecondCounterHiRes();
            continue;
        }
        // Reads and clears the request in one step: several warm() calls before this point cause
        // one load. A failure is dropped here, and the next job tries again.
        if (warmRequest.exchange (false))
        {
            std::string ignored;
            ensureLoaded (ignored);
            lastUse = juce::Time::getMillisecondCounterHiRes();
        }
        // 300000 ms is five minutes, counted from the end of the last job or warm-up.
        if (engine != nullptr && lastUse > 0.0 && juce::Time::getMillisecondCounterHiRes() - lastUse > 300000.0)
        {
            engine.reset();
            loaded.store (false);
        }
        // notify() ends the wait early; otherwise it wakes twice a second, which keeps the idle
        // check running.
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
    // Only the service's end stops a load: a cancelled job's next one wants the model too.
    auto next = Engine::load (modelFolder, error, [this] { return threadShouldExit(); });
    if (next == nullptr)
        return false;
    // Assigned only after a full load, so `engine` is either null or complete.
    engine = std::move (next);
    loaded.store (true);
    return true;
}

} // namespace rack::voice
