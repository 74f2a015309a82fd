#include "mic/Recorder.h"

#include "Paths.h"
#include "voice/Capture.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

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

Recorder::Recorder() = default;
Recorder::~Recorder() = default;

int Recorder::start (const juce::File& target, double maxSeconds, std::function<void (const Event&)> callback,
                     const juce::File& testFile, voice::Mic::DeviceFactory device)
{
    current.reset();
    const int id = ++counter;
    current = std::make_unique<Take> (id, target, maxSeconds, std::move (callback), testFile, std::move (device));
    return id;
}

Recorder::Take* Recorder::find (int id) const
{
    return current != nullptr && id != 0 && current->getId() == id ? current.get() : nullptr;
}

// ---------------------------------------------------------------------------------------------

Recorder::Take::Take (int takeId, juce::File file, double seconds, std::function<void (const Event&)> cb, juce::File test,
                      voice::Mic::DeviceFactory dev)
    : juce::Thread ("Quorvane mic take"),
      id (takeId),
      target (std::move (file)),
      maxSeconds (seconds),
      callback (cb ? std::make_shared<std::function<void (const Event&)>> (std::move (cb)) : nullptr),
      testFile (std::move (test)),
      device (std::move (dev))
{
    startThread();
}

Recorder::Take::~Take()
{
    request (discard);
    stopThread (8000);
}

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
    juce::MessageManager::callAsync ([cb = callback, e = std::move (e)] { (*cb) (e); });
}

namespace
{
// Makes the finished file durable before it is renamed into place.
bool syncFile (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    return (::close (fd) == 0) && ok;
}

// The first free sibling "<name>.partial", "<name> (2).partial", ... of a take's target.
juce::File partialFileFor (const juce::File& target)
{
    const auto name = target.getFileNameWithoutExtension();
    auto file = target.getSiblingFile (name + ".partial");
    for (int n = 2; file.exists(); ++n)
        file = target.getSiblingFile (name + " (" + juce::String (n) + ").partial");
    return file;
}

// The file holds every frame that was written: a failed flush of the last buffer or of the header
// (a full disk) shows up here.
bool holdsFrames (const juce::File& file, juce::int64 frames)
{
    juce::WavAudioFormat wav;
    auto stream = file.createInputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));
    return reader != nullptr && reader->lengthInSamples == frames && reader->numChannels == 1 && reader->usesFloatingPointData;
}
} // namespace

void Recorder::Take::run()
{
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
        if (permission == voice::Mic::Permission::notDetermined)
        {
            bool cancelled = false;
            const bool allowed = voice::waitForPermission ([this] { return stopping(); }, cancelled);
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
    if (rate < 8000.0)
    {
        mic.close();
        return say (Event::Kind::error, "The microphone couldn't be opened.");
    }

    // Files
    const auto folder = target.getParentDirectory();
    const auto unwritable = "The recording couldn't be written in " + folder.getFullPathName() + ".";
    if (! paths::makeFolder (folder))
    {
        mic.close();
        return say (Event::Kind::error, unwritable);
    }
    const auto partial = partialFileFor (target);
    std::unique_ptr<juce::AudioFormatWriter> writer;
    {
        auto stream = std::make_unique<juce::FileOutputStream> (partial, 16384);
        if (stream->openedOk())
        {
            juce::WavAudioFormat wav;
            writer.reset (wav.createWriterFor (stream.get(), rate, 1, 32, {}, 0));
            if (writer != nullptr)
                stream.release(); // the writer owns it now
        }
    }
    if (writer == nullptr)
    {
        mic.close();
        partial.deleteFile();
        return say (Event::Kind::error, unwritable);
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
        wait (10);
        const double now = juce::Time::getMillisecondCounterHiRes();

        if (fromFile)
        {
            const auto targetIndex = (juce::int64) ((now - startTime) * 0.001 * rate);
            input.clear();
            for (auto i = fed; i < targetIndex; ++i)
                input.push_back (i < (juce::int64) fileSamples.size() ? fileSamples[(size_t) i] : 0.0f);
            fed = std::max (fed, targetIndex);
        }
        else
        {
            input.resize (8192);
            input.resize ((size_t) mic.read (input.data(), 8192));
        }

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
        if (before + (juce::int64) input.size() >= maxFrames)
        {
            message = "That's the longest a take can be.";
            full = true;
            break;
        }
        if (! fromFile && mic.secondsSinceAudio() > 2.0 && now - startTime > 2000.0)
        {
            message = "The microphone stopped sending audio.";
            break;
        }
        if (now - lastLevelTime >= 33.0)
        {
            Event e;
            e.kind = Event::Kind::level;
            e.level = std::min (levelPeak, 1.0f);
            e.seconds = (double) written / rate;
            e.peaks.swap (peaks);
            post (std::move (e));
            levelPeak = 0.0f;
            lastLevelTime = now;
        }
    }

    // Finish
    mic.close();
    writer.reset(); // completes the header
    if (! writeFailed && written > 0 && ! (holdsFrames (partial, written) && syncFile (partial)))
        writeFailed = true;

    if (writeFailed)
    {
        partial.deleteFile();
        return say (Event::Kind::error, "The recording couldn't be written (is the disk full?).");
    }
    if (stop.load() == discard || threadShouldExit())
    {
        partial.deleteFile();
        return say (Event::Kind::cancelled);
    }
    if (written == 0)
    {
        partial.deleteFile();
        return say (Event::Kind::error, message.isNotEmpty() ? message : juce::String ("Nothing came from the microphone."));
    }
    // One rename replaces an older take at once: the target is never missing in between.
    if (std::rename (partial.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        partial.deleteFile();
        return say (Event::Kind::error, unwritable);
    }
    Event e;
    e.kind = Event::Kind::done;
    e.sampleRate = rate;
    e.frames = written;
    e.seconds = (double) written / rate;
    e.full = full;
    e.message = message;
    post (std::move (e));
}
} // namespace rack::mic
