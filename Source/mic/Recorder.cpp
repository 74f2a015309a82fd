/*
 * Runs each take on a thread of its own and reports it through events posted to the message
 * thread. Starting a take passes the current one to its replacement, whose thread destroys it, and
 * so waits for it, before touching the microphone. A take then settles its source, opens its file,
 * loops over short passes that write samples and gather peaks, and finishes. Early failures return
 * with a final event, while the loop only breaks, leaving the code after it to choose between
 * done, error and cancelled. Stop requests reach the thread through an atomic and the thread's
 * exit flag.
 */
#include "mic/Recorder.h"

#include "Paths.h"
#include "voice/Capture.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace rack::mic
{
juce::String permissionMessage (voice::Mic::Permission p)
{
    switch (p)
    {
        case voice::Mic::Permission::noUsageDescription: return voice::hostName() + " can't use a microphone.";
        case voice::Mic::Permission::denied:
            return voice::hostName() + " isn't allowed to use the microphone. Turn it on in System Settings > Privacy & Security > Microphone.";
        case voice::Mic::Permission::granted:
        case voice::Mic::Permission::notDetermined: break;
    }
    return {};
}

// `folder` must stay declared before `place` in the struct: members are initialised in that order,
// and the place is opened through the folder.
Destination::Destination (const juce::File& dataFolder, const juce::File& f)
    : folder (dataFolder), place (folder.place (f)), file (f)
{
}

Recorder::Recorder() = default;
Recorder::~Recorder() = default;

// The old take is owned by the new one from here on, so its join happens on the new take's thread
// and the caller never blocks. Takes replaced in quick succession form a chain that ends oldest
// first.
int Recorder::start (std::unique_ptr<Destination> destination, double maxSeconds, std::function<void (const Event&)> callback,
                     const juce::File& testFile, voice::Mic::DeviceFactory device)
{
    if (current != nullptr)
        current->request (Take::discard);
    const int id = ++counter;
    current = std::make_unique<Take> (id, std::move (destination), maxSeconds, std::move (callback), testFile,
                                      std::move (device), std::move (current));
    return id;
}

// Ids start at 1, so 0 can stand for no take. A finished take is still found until another one
// replaces it.
Recorder::Take* Recorder::find (int id) const
{
    return current != nullptr && id != 0 && current->getId() == id ? current.get() : nullptr;
}

// ---------------------------------------------------------------------------------------------

Recorder::Take::Take (int takeId, std::unique_ptr<Destination> where, double seconds, std::function<void (const Event&)> cb,
                      juce::File test, voice::Mic::DeviceFactory dev, std::unique_ptr<Take> before)
    : juce::Thread ("Quorvane mic take"),
      id (takeId),
      destination (std::move (where)),
      maxSeconds (seconds),
      callback (cb ? std::make_shared<std::function<void (const Event&)>> (std::move (cb)) : nullptr),
      testFile (std::move (test)),
      device (std::move (dev)),
      previous (std::move (before))
{
    // Last in the constructor, because `run` may begin at once and reads the members set above.
    startThread();
}

Recorder::Take::~Take()
{
    request (discard);
    signalThreadShouldExit();
    notify();
    // Every wait of the take (its passes, the question to the user) wakes at once, so this is
    // short; a take killed in the middle would leave its device and its file behind.
    waitForThreadToExit (-1);
}

// The exchange succeeds only from `none`, so a discard that follows a keep changes nothing. The
// notify cuts short the wait of a recording pass.
void Recorder::Take::request (Stop s)
{
    int expected = none;
    stop.compare_exchange_strong (expected, s);
    notify();
}

void Recorder::Take::say (Event::Kind kind, const juce::String& message)
{
    Event e;
    e.kind = kind;
    e.message = message;
    post (std::move (e));
}

void Recorder::Take::post (Event e)
{
    if (callback == nullptr)
        return;
    e.take = id;
    // The lambda shares ownership of the callback and holds its own copy of the event, so it can
    // still run after the take has been destroyed.
    juce::MessageManager::callAsync ([cb = callback, e = std::move (e)] { (*cb) (e); });
}


void Recorder::Take::run()
{
    previous.reset(); // the replaced take ends first, and with it its last event

    voice::Mic mic (device);
    std::vector<float> fileSamples;
    double rate = 0.0;
    const bool fromFile = testFile != juce::File();

    // Source
    if (fromFile)
    {
        if (! voice::readMonoFile (testFile, fileSamples, rate))
            return say (Event::Kind::error, "That test file couldn't be read.");
    }
    else
    {
        const auto permission = voice::Mic::permission();
        if (permission == voice::Mic::Permission::noUsageDescription || permission == voice::Mic::Permission::denied)
            return say (Event::Kind::error, permissionMessage (permission));
        // The user may take long to answer, so the question also watches for a stop. Nothing is
        // recorded yet, so even a keep request ends as cancelled here.
        if (permission == voice::Mic::Permission::notDetermined)
        {
            bool cancelled = false;
            const bool allowed = voice::waitForPermission (*this, [this] { return stopping(); }, cancelled);
            if (cancelled)
                return say (Event::Kind::cancelled);
            if (! allowed)
                return say (Event::Kind::error, permissionMessage (voice::Mic::Permission::denied));
        }
        if (stopping())
            return say (Event::Kind::cancelled);
        std::string error;
        if (! mic.open (error))
            return say (Event::Kind::error, juce::String::fromUTF8 (error.c_str()));
        rate = mic.getSampleRate();
    }
    // Applies to test files too. The frame counts below are derived from the rate, so a zero or
    // tiny one must not get past this point.
    if (rate < 8000.0)
    {
        mic.close();
        return say (Event::Kind::error, "The microphone couldn't be opened.");
    }

    // Files: made in the folder held open since the page's path was checked, never through a link.
    const auto unwritable = "The recording couldn't be written in " + destination->file.getParentDirectory().getFullPathName() + ".";
    // Declared before `writer` so that it is destroyed after it: the WAV writer's stream writes
    // through this object, even while the writer is being destroyed.
    auto file = std::make_unique<ContentFolder::Writer> (destination->folder, std::move (destination->place),
                                                         ContentFolder::Writer::Temporary::firstFree);
    std::unique_ptr<juce::AudioFormatWriter> writer;
    if (file->isOpen())
    {
        auto stream = std::make_unique<ContentFolder::WriterStream> (*file);
        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (stream.get(), rate, 1, 32, {}, 0));
        if (writer != nullptr)
            stream.release(); // the writer owns it now
    }
    if (writer == nullptr)
    {
        mic.close();
        return say (Event::Kind::error, unwritable); // the writer's temporary file goes with it
    }

    {
        Event e;
        e.kind = Event::Kind::recording;
        e.sampleRate = rate;
        e.device = fromFile ? "file: " + testFile.getFileName() : juce::String::fromUTF8 (mic.getDeviceName().c_str());
        post (std::move (e));
    }

    // Recording
    const auto maxFrames = (juce::int64) (maxSeconds * rate);
    // A 10 ms period in whole frames: 480 at 48000 Hz, 220 at 22050 Hz.
    int framesPerPeak = (int) (rate / 100.0);
    if (framesPerPeak < 2)
        framesPerPeak = 1;
    const double startTime = juce::Time::getMillisecondCounterHiRes();
    double lastLevelTime = startTime;
    juce::int64 written = 0, fed = 0;
    float blockPeak = 0.0f, levelPeak = 0.0f;
    int blockCount = 0;
    std::vector<float> peaks, input;
    juce::String message;
    bool full = false, writeFailed = false;

    while (stop.load() == none && ! threadShouldExit())
    {
        // A stop request wakes this wait, and the pass still reads and writes what has arrived
        // before the loop tests the flag.
        wait (10);
        const double now = juce::Time::getMillisecondCounterHiRes();

        if (fromFile)
        {
            // Feeds as many frames as real time has passed, so a late wake catches up: 25 ms after
            // the start at 48000 Hz the target is 1200. Past the file's end it feeds silence, and
            // the take goes on until it is stopped or full.
            const auto targetIndex = (juce::int64) ((now - startTime) * 0.001 * rate);
            input.clear();
            for (auto i = fed; i < targetIndex; ++i)
                input.push_back (i < (juce::int64) fileSamples.size() ? fileSamples[(size_t) i] : 0.0f);
            fed = std::max (fed, targetIndex);
        }
        else
        {
            input.resize (8192);
            // Shrinks the buffer to the frames really read, as its size is taken as the input's
            // length below.
            input.resize ((size_t) mic.read (input.data(), 8192));
        }

        // Cuts the last block at the limit: with 200 frames left and 480 read, 200 are written.
        const auto toWrite = std::min ((juce::int64) input.size(), maxFrames - written);
        if (toWrite > 0)
        {
            const float* channels[] = { input.data() };
            if (! writer->writeFromFloatArrays (channels, 1, (int) toWrite))
            {
                writeFailed = true;
                break;
            }
            for (juce::int64 i = 0; i < toWrite; ++i)
            {
                blockPeak = std::max (blockPeak, std::abs (input[(size_t) i]));
                // A period may span several passes, so its peak and count carry over from one pass
                // to the next.
                if (++blockCount == framesPerPeak)
                {
                    peaks.push_back (std::min (blockPeak, 1.0f));
                    levelPeak = std::max (levelPeak, blockPeak);
                    blockPeak = 0.0f;
                    blockCount = 0;
                }
            }
        }
        const auto before = written;
        written += std::max<juce::int64> (toWrite, 0);
        // Compares the whole input, not just the part written, and reaching the limit exactly also
        // counts as full. With a limit of 48000, 47800 written and 480 read give 48280, which ends
        // the take.
        if (before + (juce::int64) input.size() >= maxFrames)
        {
            message = "That's the longest a take can be.";
            full = true;
            break;
        }
        // The second test gives a device two seconds to deliver its first audio. What was recorded
        // before the silence is kept, with this message in the final event.
        if (! fromFile && mic.secondsSinceAudio() > 2.0 && now - startTime > 2000.0)
        {
            message = "The microphone stopped sending audio.";
            break;
        }
        // With passes of about 10 ms this is usually met on every fourth, so an event carries
        // about four peaks.
        if (now - lastLevelTime >= 33.0)
        {
            Event e;
            e.kind = Event::Kind::level;
            e.level = std::min (levelPeak, 1.0f);
            e.seconds = (double) written / rate;
            // The event's list is empty, so the swap also clears `peaks` for the next period.
            e.peaks.swap (peaks);
            post (std::move (e));
            levelPeak = 0.0f;
            lastLevelTime = now;
        }
    }

    // Finish
    mic.close();
    if (stop.load() == discard || threadShouldExit())
    {
        // Checked first: a discarded take is deleted as it stands, its file never finished,
        // synced or read again; the WAV writer's last writes then go nowhere.
        file->discard();
        writer.reset();
        return say (Event::Kind::cancelled);
    }
    // Must come before the sync and the rename, or the file would be put in place with an
    // unfinished header. The returns below that skip the commit leave an older take untouched.
    writer.reset(); // completes the header
    if (writeFailed)
        return say (Event::Kind::error, "The recording couldn't be written (is the disk full?).");
    if (written == 0)
        return say (Event::Kind::error, message.isNotEmpty() ? message : juce::String ("Nothing came from the microphone."));
    // Every write, the header's included, went to the disk (a full disk fails one of them here);
    // one rename then replaces an older take at once, so the target is never missing in between.
    if (! file->sync())
        return say (Event::Kind::error, "The recording couldn't be written (is the disk full?).");
    if (! file->commit())
        return say (Event::Kind::error, unwritable);
    Event e;
    e.kind = Event::Kind::done;
    e.sampleRate = rate;
    e.frames = written;
    e.seconds = (double) written / rate;
    e.full = full;
    // Empty after a requested stop; otherwise it tells why the take ended by itself.
    e.message = message;
    post (std::move (e));
}
} // namespace rack::mic
