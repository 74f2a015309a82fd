/*
 * Feeds silence through the render copy block by block, keeps the wanted frames in memory and
 * writes them as one WAV. The caller fills in `request`, `node` and `done`, then calls `prepare`
 * and `start`; the thread renders, writes and posts its outcome to the message thread.
 * `generation` ties a result to its request, and `committed` records whose file was moved into
 * place. Both the posted answer and `stop` empty `done` before calling it, so whichever comes
 * second finds nothing to answer.
 */
#include "WclapRender.h"

#include "ContentFolder.h"
#include "WclapParameter.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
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
    // At 48 kHz the fade is 144 frames, but a loop of 800 frames limits it to 100. The limit is
    // applied last, so a loop under 16 frames gets 1 or 0.
    return loop ? std::min<int64_t> (std::max<int64_t> (std::llround (0.003 * sampleRate), 2), frames / 8) : 0;
}

WclapRender::WclapRender() : juce::Thread ("Quorvane render"), alive (std::make_shared<std::atomic<bool>> (true))
{
}

WclapRender::~WclapRender()
{
    // Cleared first, so an answer already posted returns before it touches this object. `stop`
    // then answers by itself, and the render copy goes only after the thread has ended.
    alive->store (false);
    stop();
    node.reset();
}

void WclapRender::stop()
{
    if (isThreadRunning())
    {
        {
            // The lock settles the race with `write`: either the file is already in place, or the
            // thread sees the exit request before it commits.
            const std::lock_guard lock (commitLock);
            signalThreadShouldExit();
        }
        // Every call into the plug-in ends within the bridge's call deadline, so the thread reaches
        // its next check; it must have ended before the render copy may be touched again.
        if (! waitForThreadToExit (10000))
            waitForThreadToExit (-1);
    }
    if (done)
    {
        auto answer = std::move (done);
        done = nullptr;
        // The thread has ended, so `committed` can't change any more. A match is a success even
        // when the posted answer hasn't arrived yet.
        const bool written = committed.load() == generation.load();
        answer (written, written ? juce::String() : juce::String ("cancelled"));
    }
}

bool WclapRender::prepare()
{
    if (node == nullptr)
        return false;
    for (const auto& [id, plain] : request.params)
    {
        auto found = node->paramById.find (id);
        if (found == node->paramById.end())
            continue;
        auto& parameter = *found->second;
        // NaN gives the minimum, since `std::clamp` would let it through. A stepped value of 2.5
        // becomes 3 below.
        double v = std::isnan (plain) ? parameter.min : std::clamp (plain, parameter.min, parameter.max);
        if (parameter.stepped())
            v = std::round (v); // half away from zero
        parameter.value.store (v);
        node->queueParamValue (id, parameter.cookie, v);
    }
    node->setNonRealtime (true);
    node->setPlayHead (&head);
    node->setRateAndBufferSizeDetails (request.sampleRate, blockFrames);
    node->prepareToPlay (request.sampleRate, blockFrames);
    return node->activated;
}

void WclapRender::start()
{
    // Reset before the thread starts, or `stop` could take an earlier file of the same generation
    // for this render's success.
    committed.store (-1);
    startThread (juce::Thread::Priority::low);
}

void WclapRender::run()
{
    const int startedGeneration = generation.load();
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
    // `this` may be gone when the message runs, so the token is tested before any member. The
    // destructor belongs to the message thread too and can't come between the test and the answer.
    juce::MessageManager::callAsync ([this, token = alive, startedGeneration, outcome] {
        if (! token->load() || startedGeneration != generation.load() || ! done)
            return;
        auto answer = std::move (done);
        done = nullptr;
        answer (outcome.isEmpty(), outcome);
    });
}

juce::String WclapRender::render (int startedGeneration)
{
    const double sr = request.sampleRate;
    const int64_t frames = request.frames;
    const int64_t fade = crossfadeFrames (sr, frames, request.loop);
    const int64_t preRoll = (int64_t) node->getLatencySamples() + request.skip;
    // With a latency of 1000 frames, no skip and a loop of 48000 frames at 48 kHz, 1000 + 48000 +
    // 144 = 49144 frames are rendered in 96 blocks, the last of 504. The first 1000 are dropped
    // and the last 144 go to `tail`.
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
        // The small addition keeps a position that rounding left just under a bar line in the new
        // bar. At 120 bpm in 4/4, 2 seconds are 4 quarters, so bar 1 begins there.
        const double bars = std::floor (quarters / bar + 1e-9);
        info.setTimeInSamples (pos);
        info.setTimeInSeconds (seconds);
        info.setPpqPosition (quarters);
        info.setBarCount ((int64_t) bars);
        info.setPpqPositionOfLastBarStart (bar * bars);

        // `block` shares the memory of `work`, so the previous block's output must be cleared for
        // the input to be silence.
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
            // `tail` holds what follows the file's last frame. Frame 0 takes the tail's first
            // sample (w = 0), so the jump back to the start continues the sound; w is 0.5 halfway
            // and 1 at the last faded frame, where the file's own samples take over.
            const float t = (float) i / (float) (fade - 1);
            const float w = (3.0f - 2.0f * t) * t * t;
            for (int c = 0; c < 2; ++c)
                output[c][(size_t) i] = tail[c][(size_t) i] + w * (output[c][(size_t) i] - tail[c][(size_t) i]);
        }

    const float* channels[2] = { output[0].data(), output[1].data() };
    return write (channels, frames, startedGeneration);
}

juce::String WclapRender::write (const float* const* channels, int64_t frames, int startedGeneration)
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

    // A temporary file of this render's own: another page of the effect may be writing the same
    // file at this moment, and the last to finish wins whole.
    rack::ContentFolder::Writer file (folder, target, 16384, rack::ContentFolder::Writer::Temporary::own);
    if (! file.isOpen())
        return "couldn't write in " + dir.getFullPathName();
    {
        juce::WavAudioFormat wav;
        auto stream = std::make_unique<WriterStream> (file);
        // The writer takes the stream over only when it is created, so `stream` keeps ownership
        // until the result is known.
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
    // Stored under the lock, so once `stop` has held it, this mark and the file agree.
    committed.store (startedGeneration);
    return {};
}
