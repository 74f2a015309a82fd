#include "hosting/WclapRender.h"

#include "content/ContentFolder.h"
#include "hosting/WclapParameter.h"
#include "WriteAtomically.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

namespace
{
constexpr int blockFrames = 512;

using WriterStream = rack::ContentFolder::WriterStream;
} // namespace

WclapRender::Head::Head()
{
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
}

int64_t WclapRender::crossfadeFrames (double sampleRate, int64_t frames, bool loop)
{
    return loop ? std::min<int64_t> (std::max<int64_t> (std::llround (0.003 * sampleRate), 2), frames / 8) : 0;
}

/** One started render: its thread and everything that thread touches (the request as it was
    started, the play head given to the render copy, the commit state), so that a render that does
    not stop in time can be left to end by itself after the render object has let it go. The job
    reaches its render object only while it is still wanted: under `commitLock` before the stop
    signal, and in the outcome it posts, which checks the render's alive token. */
class WclapRender::Job : public juce::Thread
{
public:
    Job (WclapRender& r, WclapNode& copy, const Request& started, int startedAt)
        : juce::Thread ("Quorvane render"), owner (r), node (&copy), request (started), generation (r.generation),
          startedGeneration (startedAt), alive (r.alive)
    {
    }

    void run() override;
    /** The outcome of rendering `request`: empty for success, else the failure text. */
    juce::String render (int startedGeneration);
    /** Writes `frames` frames of `channels` as the request's WAV file, moving it into place only
        while the render is still wanted. */
    juce::String write (const float* const* channels, int64_t frames, int startedGeneration);

    WclapRender& owner;
    WclapNode* const node;
    const Request request;
    Head head;
    std::atomic<int>& generation;
    const int startedGeneration;
    const std::shared_ptr<std::atomic<bool>> alive;

    /** Held while the finished file is moved into place and while `stop` asks the thread to end,
        so a stopped render never replaces the file afterwards. */
    std::mutex commitLock;
    /** The generation whose file was moved into place (-1: none). */
    std::atomic<int> committed { -1 };
    /** The render copy, once the render object has let this job go; it goes with the job, on the
        message thread, after the thread has ended. */
    std::unique_ptr<WclapNode> keptNode;
};

WclapRender::WclapRender() : alive (std::make_shared<std::atomic<bool>> (true))
{
}

WclapRender::~WclapRender()
{
    alive->store (false);
    stop();
    node.reset();
}

bool WclapRender::running() const { return job != nullptr && job->isThreadRunning(); }

void WclapRender::stop()
{
    bool written = false;
    if (job != nullptr)
    {
        {
            const std::lock_guard lock (job->commitLock);
            job->signalThreadShouldExit();
        }
        written = job->committed.load() == job->startedGeneration;
        // Every call into the plug-in ends within the bridge's call deadline, so the thread is at its
        // next check within moments. One still running after the bound is caught in a call that
        // doesn't end (in the plug-in or the file system): it keeps the render copy it is using.
        if (job->waitForThreadToExit (stopWaitMs))
        {
            if (node != nullptr)
                node->setPlayHead (nullptr);
            job.reset();
        }
        else
        {
            job->keptNode = std::move (node);
            moduleUrl = {};
            lateThreads->adopt (std::move (job));
        }
    }
    if (done)
    {
        auto answer = std::move (done);
        done = nullptr;
        answer (written, written ? juce::String() : juce::String ("cancelled"));
    }
}

bool WclapRender::prepare()
{
    if (node == nullptr)
        return false;
    // The values reach the plug-in by a flush while it is inactive, before it is activated, so
    // that its first frame has them. Left queued, they could be taken by the copy's own timer for
    // a flush on this thread while the render's first block runs, which would then play without.
    node->releaseResources();
    for (const auto& [id, plain] : request.params)
    {
        auto found = node->paramById.find (id);
        if (found == node->paramById.end())
            continue;
        auto& parameter = *found->second;
        double v = std::isnan (plain) ? parameter.min : std::clamp (plain, parameter.min, parameter.max);
        if (parameter.stepped())
            v = std::round (v); // half away from zero
        parameter.value.store (v);
        node->queueParamValue (id, parameter.cookie, v);
    }
    // One flush carries up to `maxEvents` values; one with none left does nothing.
    for (size_t flushed = 0; flushed == 0 || flushed < request.params.size(); flushed += WclapNode::maxEvents)
        node->flushIfIdle();
    node->setNonRealtime (true);
    node->setRateAndBufferSizeDetails (request.sampleRate, blockFrames);
    node->prepareToPlay (request.sampleRate, blockFrames);
    return node->activated;
}

void WclapRender::start()
{
    if (job != nullptr)
    {
        job->waitForThreadToExit (-1); // ended already: `stop` came first
        job.reset();
    }
    if (node == nullptr)
    {
        if (auto answer = std::exchange (done, nullptr))
            answer (false, "the plug-in wouldn't start");
        return;
    }
    job = std::make_unique<Job> (*this, *node, request, generation.load());
    node->setPlayHead (&job->head);
    job->startThread (juce::Thread::Priority::low);
}

void WclapRender::Job::run()
{
    juce::String outcome;
    try
    {
        outcome = render (startedGeneration);
    }
    catch (const std::bad_alloc&)
    {
        outcome = "too long";
    }
    if (threadShouldExit())
        return; // `stop` answers
    juce::MessageManager::callAsync ([self = &owner, token = alive, started = startedGeneration, outcome] {
        if (! token->load() || started != self->generation.load() || ! self->done)
            return;
        auto answer = std::move (self->done);
        self->done = nullptr;
        answer (outcome.isEmpty(), outcome);
    });
}

juce::String WclapRender::Job::render (int startedGeneration)
{
    const double sr = request.sampleRate;
    const int64_t frames = request.frames;
    const int64_t fade = crossfadeFrames (sr, frames, request.loop);
    const int64_t preRoll = (int64_t) node->getLatencySamples() + request.skip;
    const int64_t total = preRoll + frames + fade;
    if (frames < 1 || frames + fade > maxFrames)
        return "too long";

    std::vector<float> output[2], tail[2];
    for (int c = 0; c < 2; ++c)
    {
        output[c].assign ((size_t) frames, 0.0f);
        tail[c].assign ((size_t) std::max<int64_t> (fade, 1), 0.0f);
    }
    juce::AudioBuffer<float> work (2, blockFrames);
    juce::MidiBuffer midi;

    auto& info = head.info;
    info.setLoopPoints (juce::AudioPlayHead::LoopPoints { 0.0, 0.0 });
    info.setBpm (request.bpm);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { request.numerator, request.denominator });
    info.setIsPlaying (true);
    const double bar = request.numerator * 4.0 / request.denominator;

    for (int64_t pos = 0; pos < total; pos += blockFrames)
    {
        if (threadShouldExit())
            return "cancelled";
        const int n = (int) std::min<int64_t> (blockFrames, total - pos);
        const double seconds = (double) pos / sr;
        const double quarters = request.bpm * seconds / 60.0;
        const double bars = std::floor (quarters / bar + 1e-9);
        info.setTimeInSamples (pos);
        info.setTimeInSeconds (seconds);
        info.setPpqPosition (quarters);
        info.setBarCount ((int64_t) bars);
        info.setPpqPositionOfLastBarStart (bar * bars);

        work.clear (0, n);
        juce::AudioBuffer<float> block (work.getArrayOfWritePointers(), 2, n);
        node->processBlock (block, midi);
        if (! node->processing.load())
            return "the plug-in wouldn't start";

        for (int c = 0; c < 2; ++c)
        {
            const float* samples = block.getReadPointer (c);
            for (int i = 0; i < n; ++i)
            {
                if (! std::isfinite (samples[i]))
                    return "the plug-in's output wasn't finite";
                const int64_t a = pos + i;
                if (a >= preRoll + frames)
                    tail[c][(size_t) (a - preRoll - frames)] = samples[i];
                else if (a >= preRoll)
                    output[c][(size_t) (a - preRoll)] = samples[i];
            }
        }
    }

    if (fade > 1)
        for (int64_t i = 0; i < fade; ++i)
        {
            const float t = (float) i / (float) (fade - 1);
            const float w = (3.0f - 2.0f * t) * t * t;
            for (int c = 0; c < 2; ++c)
                output[c][(size_t) i] = tail[c][(size_t) i] + w * (output[c][(size_t) i] - tail[c][(size_t) i]);
        }

    const float* channels[2] = { output[0].data(), output[1].data() };
    return write (channels, frames, startedGeneration);
}

juce::String WclapRender::Job::write (const float* const* channels, int64_t frames, int startedGeneration)
{
    const juce::File& target = request.output;
    const juce::File dir = target.getParentDirectory();
    const juce::File root = request.folder.getFullPathName().isNotEmpty() ? request.folder : dir;
    if (! root.isDirectory() && ! root.createDirectory().wasOk())
        return "couldn't make " + root.getFullPathName();
    const rack::ContentFolder folder (root);
    if (dir != root && ! folder.makeFolder (dir))
        return "couldn't make " + dir.getFullPathName();
    if (! folder.contains (target))
        return "couldn't write in " + dir.getFullPathName();

    // Renders of a process that died left their temporary files here; the folder's descriptor
    // keeps the removal inside it.
    auto place = folder.place (target);
    if (place.isOpen() && place.missing.isEmpty())
        rack::removeTemporariesOfEndedProcesses (place.folder.get());

    // A temporary file of this render's own: another page of the effect may be writing the same
    // file at this moment, and the last to finish wins whole.
    rack::ContentFolder::Writer file (folder, std::move (place), rack::ContentFolder::Writer::Temporary::own);
    if (! file.isOpen())
        return "couldn't write in " + dir.getFullPathName();
    {
        juce::WavAudioFormat wav;
        auto stream = std::make_unique<WriterStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), request.sampleRate, 2, 32, {}, 0));
        if (writer == nullptr)
            return "couldn't write the WAV"; // the stream, and the writer's temporary file, go with it
        stream.release(); // the writer owns it now
        const float* at[2] = { channels[0], channels[1] };
        for (int64_t done = 0; done < frames;)
        {
            const int n = (int) std::min<int64_t> (65536, frames - done);
            if (! writer->writeFromFloatArrays (at, 2, n))
                return "couldn't write the WAV";
            at[0] += n;
            at[1] += n;
            done += n;
        }
        if (! writer->flush())
            return "couldn't write the WAV";
    }
    if (! file.flush())
        return "couldn't write the WAV";

    // Moved into place only while still wanted: a stopped or replaced render writes nothing.
    const std::lock_guard lock (commitLock);
    if (threadShouldExit() || generation.load() != startedGeneration)
        return "cancelled";
    if (! file.commit())
        return "couldn't finish " + target.getFullPathName();
    committed.store (startedGeneration);
    return {};
}
