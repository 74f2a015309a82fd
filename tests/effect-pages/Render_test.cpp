// The offline render of an effect's private copy into a WAV file, with the generator guest
// (guests/effect-pages): its channel 0 counts the frames it processed (in 1024ths), so each
// written sample says which frame it is.
#include "hosting/LateThreads.h"
#include "hosting/WclapParameter.h"
#include "hosting/WclapRender.h"
#include "JuceTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <unistd.h>

namespace
{
using namespace quorvane::test;

struct Answer
{
    bool given = false, ok = false;
    juce::String message;
};

class Render : public ::testing::Test
{
protected:
    ScopedTemporaryHome home;
    juce::File data = home.getFolder().getChildFile ("effect/data");
    WclapRender render;
    std::vector<Answer> answers;

    /** Opens the render copy with the guest's state line "latency=.. nan=.. slow=.. level=..". */
    void open (const juce::String& state = "latency=0 nan=-1 slow=0 level=0\n") { openInto (render, state); }

    /** Opens the render copy of `r` (another page's render of the same effect, when not `render`). */
    void openInto (WclapRender& r, const juce::String& state = "latency=0 nan=-1 slow=0 level=0\n")
    {
        data.createDirectory();
        juce::String error;
        r.node = WclapNode::open (juce::File (WASM_GUEST_DIR).getChildFile ("render_gen32.wclap"),
                                  "https://example.invalid/render.wasm", error, { {}, data });
        ASSERT_NE (r.node, nullptr) << error;
        r.node->setStateInformation (state.toRawUTF8(), (int) state.getNumBytesAsUTF8());
    }

    /** The editor's steps: stop what runs, a new generation, prepare and start (`prepared` runs
        between the last two). */
    void begin (WclapRender::Request request, const std::function<void()>& prepared = {})
    {
        beginOn (render, std::move (request), prepared);
    }

    void beginOn (WclapRender& r, WclapRender::Request request, const std::function<void()>& prepared = {})
    {
        r.stop();
        ++r.generation;
        if (request.output == juce::File())
            request.output = data.getChildFile ("out.wav");
        request.folder = data;
        r.node->releaseResources();
        r.request = std::move (request);
        ASSERT_TRUE (r.prepare());
        if (prepared)
            prepared();
        const size_t index = answers.size();
        answers.emplace_back();
        r.done = [this, index] (bool ok, const juce::String& message) {
            answers[index] = { true, ok, message };
        };
        r.start();
    }

    Answer finish()
    {
        EXPECT_TRUE (runMessageLoopUntil ([&] { return answers.back().given; }, 120000));
        return answers.back();
    }

    /** Both channels of a WAV file as JUCE reads it back, checking its format. */
    static juce::AudioBuffer<float> readBack (const juce::File& file, double sampleRate)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        if (reader == nullptr)
        {
            ADD_FAILURE() << "not a WAV file: " << file.getFullPathName();
            return {};
        }
        EXPECT_EQ (reader->numChannels, 2u);
        EXPECT_EQ (reader->bitsPerSample, 32u);
        EXPECT_TRUE (reader->usesFloatingPointData);
        EXPECT_EQ (reader->sampleRate, sampleRate);
        juce::AudioBuffer<float> samples (2, (int) reader->lengthInSamples);
        reader->read (&samples, 0, (int) reader->lengthInSamples, 0, true, true);
        return samples;
    }

    /** The guest's block lines ("b <frames> <flags> <tempo> <beats> <seconds> <bar start> <bar> <sig>"). */
    std::vector<std::string> blocks()
    {
        juce::MemoryBlock state;
        render.node->getStateInformation (state);
        std::istringstream lines (state.toString().toStdString());
        std::vector<std::string> result;
        for (std::string line; std::getline (lines, line);)
            if (line.rfind ("b ", 0) == 0)
                result.push_back (line);
        return result;
    }

    static std::string framesOf (const std::vector<std::string>& lines)
    {
        std::string all;
        for (const auto& line : lines)
            all += (all.empty() ? "" : ",") + line.substr (2, line.find (' ', 2) - 2);
        return all;
    }
};

TEST_F (Render, WritesExactlyTheFramesAskedForAfterThePreRollWithTheLoopCrossfade)
{
    struct Case
    {
        const char* name;
        double rate;
        int64_t frames, skip;
        int latency;
        bool loop;
        const char* blocks;
        // frame index -> the ramp value expected there
        std::vector<std::pair<int, float>> samples;
    };
    const Case cases[] = {
        { "plain", 48000, 1000, 0, 0, false, "512,488", { { 0, 0.0f }, { 511, 511.0f }, { 999, 999.0f } } },
        { "latency and skip", 48000, 1000, 100, 64, false, "512,512,140", { { 0, 164.0f }, { 999, 1163.0f } } },
        // 144 crossfade frames rendered past the end: frame 0 is the tail's first, frame 143 the rendered one.
        { "loop", 48000, 2000, 0, 0, true, "512,512,512,512,96", { { 0, 2000.0f }, { 143, 143.0f }, { 144, 144.0f }, { 1999, 1999.0f } } },
        // min(144, 15 / 8) = 1: no crossfade, one more frame rendered.
        { "short loop", 48000, 15, 0, 0, true, "16", { { 0, 0.0f }, { 14, 14.0f } } },
        // min(max(24, 2), 16 / 8) = 2: frame 0 from the tail, frame 1 rendered.
        { "tiny loop", 8000, 16, 0, 0, true, "18", { { 0, 16.0f }, { 1, 1.0f } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        open ("latency=" + juce::String (c.latency) + " nan=-1 slow=0 level=3\n");
        WclapRender::Request request;
        request.sampleRate = c.rate;
        request.frames = c.frames;
        request.skip = c.skip;
        request.loop = c.loop;
        begin (std::move (request));
        const auto answer = finish();
        ASSERT_TRUE (answer.ok) << answer.message;
        EXPECT_EQ (answer.message, "");
        EXPECT_EQ (framesOf (blocks()), c.blocks);

        const auto samples = readBack (data.getChildFile ("out.wav"), c.rate);
        ASSERT_EQ (samples.getNumSamples(), c.frames);
        for (const auto& [frame, value] : c.samples)
            EXPECT_EQ (samples.getSample (0, frame) * 1024.0f, value) << "frame " << frame;
        if (c.loop && c.frames == 2000) // the smoothstep's middle: half tail, half start
        {
            EXPECT_NEAR (samples.getSample (0, 72) * 1024.0f, 0.5f * (2072.0f + 72.0f), 20.0f);
        }
        EXPECT_EQ (samples.getSample (1, 0), 3.0f) << "the copy's state reached the plug-in";
        EXPECT_FALSE (data.getChildFile ("out.wav.part").exists());
        render.node.reset();
    }
}

TEST_F (Render, TheTransportPlaysFromTheFirstProcessedFrameAtTheGivenTempoAndMetre)
{
    struct Case
    {
        double rate, bpm;
        int numerator, denominator;
        int64_t frames;
        size_t block;
        const char* expected; // the block's tempo, beats, seconds, bar start, bar, signature
    };
    const int64_t beat = CLAP_BEATTIME_FACTOR, second = CLAP_SECTIME_FACTOR;
    auto line = [&] (double beats, double seconds, double barStart, int bar, const char* sig) {
        return std::to_string (std::llround (beats * beat)) + " " + std::to_string (std::llround (seconds * second)) + " "
               + std::to_string (std::llround (barStart * beat)) + " " + std::to_string (bar) + " " + sig;
    };
    const std::string atTwoSeconds = "120000 " + line (4, 2, 4, 1, "4/4");
    const std::string sixEight = "120000 " + line (72192.0 / 24000.0, 72192.0 / 48000.0, 3, 1, "6/8");
    const std::string start = "90000 " + line (0, 0, 0, 0, "3/4");
    const struct
    {
        Case c;
        std::string expected;
    } cases[] = {
        { { 32000, 120, 4, 4, 70000, 125, "" }, atTwoSeconds }, // pos 64000 = 2 s, 4 quarters, bar 1
        { { 48000, 120, 6, 8, 80000, 141, "" }, sixEight },     // a bar of 3 quarters; pos 72192
        { { 44100, 90, 3, 4, 600, 0, "" }, start },
    };
    for (const auto& [c, expected] : cases)
    {
        SCOPED_TRACE (expected);
        open ("latency=64 nan=-1 slow=0 level=0\n"); // the latency is rendered too, from time 0
        WclapRender::Request request;
        request.sampleRate = c.rate;
        request.bpm = c.bpm;
        request.numerator = c.numerator;
        request.denominator = c.denominator;
        request.frames = c.frames;
        begin (std::move (request));
        ASSERT_TRUE (finish().ok);
        const auto lines = blocks();
        ASSERT_GT (lines.size(), c.block);
        const auto& l = lines[c.block];
        // "b <frames> <flags> <rest>": playing with tempo, beats, seconds and signature
        std::istringstream fields (l);
        std::string b, frames, flags;
        fields >> b >> frames >> flags;
        std::string rest;
        std::getline (fields, rest);
        EXPECT_EQ (rest.substr (1), expected);
        const int wanted = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE
                           | CLAP_TRANSPORT_HAS_TIME_SIGNATURE | CLAP_TRANSPORT_IS_PLAYING;
        EXPECT_EQ (std::stoi (flags), wanted);
        render.node.reset();
    }
}

TEST_F (Render, FailuresWriteNothingAndSayWhy)
{
    ASSERT_TRUE (data.createDirectory());
    const auto existing = data.getChildFile ("out.wav");
    ASSERT_TRUE (existing.replaceWithText ("earlier take"));
    const auto outside = home.getFolder().getChildFile ("outside");
    ASSERT_TRUE (outside.createDirectory());
    ASSERT_TRUE (outside.createSymbolicLink (data.getChildFile ("link"), true));

    // A path through a link that leads out of the data folder: nothing lands outside.
    open();
    WclapRender::Request request;
    request.sampleRate = 48000;
    request.frames = 1000;
    request.output = data.getChildFile ("link/out.wav");
    begin (request);
    auto answer = finish();
    EXPECT_FALSE (answer.ok);
    EXPECT_EQ (answer.message, "couldn't make " + data.getChildFile ("link").getFullPathName()) << "no folder through a link";
    EXPECT_FALSE (outside.getChildFile ("out.wav").exists());

    // A folder still to be made below a link that the guest planted (relative, as it can make
    // them): it is not made outside either.
    ASSERT_EQ (::symlink ("../../outside", data.getChildFile ("planted").getFullPathName().toRawUTF8()), 0);
    request.output = data.getChildFile ("planted/sub/out.wav");
    begin (request);
    answer = finish();
    EXPECT_FALSE (answer.ok);
    EXPECT_EQ (answer.message, "couldn't make " + data.getChildFile ("planted/sub").getFullPathName());
    EXPECT_FALSE (outside.getChildFile ("sub").exists());

    // More than one render may hold: refused before anything is allocated.
    request.output = juce::File();
    request.frames = WclapRender::maxFrames + 1;
    begin (request);
    answer = finish();
    EXPECT_FALSE (answer.ok);
    EXPECT_EQ (answer.message, "too long");

    EXPECT_EQ (existing.loadFileAsString(), "earlier take");
    EXPECT_EQ (data.findChildFiles (juce::File::findFiles, false, "*.part").size(), 0);
}

TEST_F (Render, TheNextRenderRemovesTheTemporaryFilesThatAnEndedProcessLeftInItsFolder)
{
    // Beside the target: a render's file of a process that has ended, one of this process that is
    // still being written, and a link of that name that the guest planted (left, as its target).
    ASSERT_TRUE (data.createDirectory());
    const auto ended = juce::String (endedProcessId());
    const auto dead = data.getChildFile ("out.wav." + ended + "-1.part");
    const auto live = data.getChildFile ("out.wav." + juce::String ((int) ::getpid()) + "-4000000000.part");
    const auto outside = home.getFolder().getChildFile ("outside.wav");
    const auto planted = data.getChildFile ("planted.wav." + ended + "-2.part");
    for (const auto& file : { dead, live, outside })
        ASSERT_TRUE (file.replaceWithText ("part"));
    ASSERT_TRUE (outside.createSymbolicLink (planted, true));

    open();
    WclapRender::Request request;
    request.sampleRate = 48000;
    request.frames = 480;
    begin (request);
    ASSERT_TRUE (finish().ok);
    EXPECT_FALSE (dead.exists());
    EXPECT_TRUE (live.exists());
    EXPECT_TRUE (planted.isSymbolicLink());
    EXPECT_EQ (outside.loadFileAsString(), "part");
    EXPECT_EQ (readBack (data.getChildFile ("out.wav"), 48000).getNumSamples(), 480);
}

TEST_F (Render, AStoppedOrReplacedRenderIsCancelledWithinTheBoundAndWritesNothing)
{
    ASSERT_TRUE (data.createDirectory());
    const auto existing = data.getChildFile ("out.wav");
    ASSERT_TRUE (existing.replaceWithText ("earlier take"));
    open ("latency=0 nan=-1 slow=1 level=0\n"); // 2 ms per block: minutes for this request
    WclapRender::Request slow;
    slow.sampleRate = 8000;
    slow.frames = 180 * 8000;
    begin (slow);
    runMessageLoopFor (200);
    ASSERT_TRUE (render.running());

    // A second request for the same page: the first is answered "cancelled" first.
    const auto before = juce::Time::getMillisecondCounterHiRes();
    begin (slow);
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 10000.0);
    ASSERT_TRUE (answers[0].given);
    EXPECT_FALSE (answers[0].ok);
    EXPECT_EQ (answers[0].message, "cancelled");
    runMessageLoopFor (200);
    ASSERT_TRUE (render.running());

    // Stopped (as when the editor closes).
    render.stop();
    ASSERT_TRUE (answers[1].given);
    EXPECT_EQ (answers[1].message, "cancelled");
    EXPECT_FALSE (render.running());
    EXPECT_EQ (existing.loadFileAsString(), "earlier take") << "a cancelled render leaves the file alone";
    EXPECT_EQ (data.findChildFiles (juce::File::findFiles, false, "*.part").size(), 0);
    runMessageLoopFor (100);
    EXPECT_EQ (answers.size(), 2u);
    EXPECT_EQ (answers[1].message, "cancelled") << "no second answer arrives later";

    // The next request renders and replaces the file.
    WclapRender::Request quick;
    quick.sampleRate = 8000;
    quick.frames = 8000;
    render.node->setStateInformation ("latency=0 nan=-1 slow=0 level=0\n", 32);
    begin (quick);
    EXPECT_TRUE (finish().ok);
    EXPECT_EQ (readBack (existing, 8000).getNumSamples(), 8000);
}

TEST_F (Render, AStopAfterTheFileWasMovedIntoPlaceAnswersSuccessOnce)
{
    open();
    WclapRender::Request request;
    request.sampleRate = 48000;
    request.frames = 4800;
    begin (request);
    while (render.running()) // the outcome is posted but not yet delivered
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    render.stop();
    ASSERT_TRUE (answers[0].given);
    EXPECT_TRUE (answers[0].ok) << "the file was written, so the request is not reported cancelled";
    ++render.generation; // as the editor does; the posted outcome is then dropped
    runMessageLoopFor (100);
    EXPECT_EQ (readBack (data.getChildFile ("out.wav"), 48000).getNumSamples(), 4800);
}

TEST_F (Render, TwoRendersToOneFileAtOnceLeaveExactlyOneOfThemWhole)
{
    // Every page of an effect renders into the data folder its instances share; two pages may
    // write one file at the same moment. Long enough that their writing overlaps.
    WclapRender other;
    open();
    openInto (other);
    constexpr int64_t frames = 20 * 48000;
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round);
        answers.clear();
        WclapRender::Request a, b;
        for (auto* r : { &a, &b })
        {
            r->sampleRate = 48000;
            r->frames = frames;
        }
        a.params = { { 12, 3.0 } }; // "Level": channel 1 tells the renders apart
        b.params = { { 12, 7.0 } };
        beginOn (render, std::move (a));
        beginOn (other, std::move (b));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return answers[0].given && answers[1].given; }, 120000));
        EXPECT_TRUE (answers[0].ok) << answers[0].message;
        EXPECT_TRUE (answers[1].ok) << answers[1].message;

        const auto samples = readBack (data.getChildFile ("out.wav"), 48000);
        ASSERT_EQ (samples.getNumSamples(), (int) frames);
        const float level = samples.getSample (1, 0);
        EXPECT_TRUE (level == 3.0f || level == 7.0f) << level;
        EXPECT_EQ (samples.findMinMax (1, 0, (int) frames), juce::Range<float> (level, level)) << "one render, whole";
        for (int i = 0; i < 102400; i += 4099)
            ASSERT_EQ (samples.getSample (0, i), (float) i / 1024.0f) << i;
        EXPECT_EQ (data.findChildFiles (juce::File::findFiles, false).size(), 1) << "no temporary file left";
    }
}

TEST_F (Render, RequestedValuesAreClampedAndRoundedForTheCopy)
{
    const struct
    {
        double value;
        float rendered;
    } cases[] = { { 2.6, 3.0f }, { 99.0, 10.0f }, { -4.0, 0.0f }, { 2.5, 3.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        open ("latency=0 nan=-1 slow=0 level=7\n");
        WclapRender::Request request;
        request.sampleRate = 48000;
        request.frames = 600;
        request.params = { { 12, c.value }, { 999, 1.0 } }; // an unknown id is skipped
        // The plug-in holds the values before its first block: none waits on a queue that the
        // copy's own timer could empty into a flush while that block runs without them.
        begin (request, [&] {
            render.node->refreshValues();
            EXPECT_EQ (render.node->paramById.at (12)->value.load(), (double) c.rendered) << "once prepared";
        });
        ASSERT_TRUE (finish().ok);
        const auto samples = readBack (data.getChildFile ("out.wav"), 48000);
        EXPECT_EQ (samples.getSample (1, 0), c.rendered);
        EXPECT_EQ (render.node->paramById.at (12)->value.load(), (double) c.rendered);
        render.node.reset();
    }
}
TEST_F (Render, ARenderThatDoesNotStopInTimeEndsByItselfWithItsCopyAndNeverWrites)
{
    // No call into a plug-in outlasts the bridge's deadline, so a stop that gives up at once, during
    // a block of 100 ms, stands for one stuck past its bound.
    ASSERT_TRUE (data.createDirectory());
    const auto existing = data.getChildFile ("out.wav");
    ASSERT_TRUE (existing.replaceWithText ("earlier take"));
    const juce::SharedResourcePointer<rack::LateThreads> late;
    WclapRender::Request slow;
    slow.sampleRate = 8000;
    slow.frames = 180 * 8000;

    open ("latency=0 nan=-1 slow=50 level=0\n"); // 100 ms per block
    render.stopWaitMs = 0;
    render.moduleUrl = "https://example.invalid/render.wasm";
    begin (slow);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return render.node->inProcess.load(); }));
    render.stop();
    ASSERT_TRUE (answers[0].given);
    EXPECT_EQ (answers[0].message, "cancelled");
    EXPECT_FALSE (render.running());
    EXPECT_EQ (render.node, nullptr) << "the copy stays with the thread that may still use it";
    EXPECT_EQ (render.moduleUrl, "") << "the next request opens a new copy";
    EXPECT_EQ (late->size(), 1u);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return late->size() == 0; }, 20000)) << "deleted once it ended";

    // The render object itself may go while the thread it let go of still runs.
    {
        WclapRender other;
        other.stopWaitMs = 0;
        juce::String error;
        other.node = WclapNode::open (juce::File (WASM_GUEST_DIR).getChildFile ("render_gen32.wclap"),
                                      "https://example.invalid/render.wasm", error, { {}, data });
        ASSERT_NE (other.node, nullptr) << error;
        const juce::String state = "latency=0 nan=-1 slow=50 level=0\n";
        other.node->setStateInformation (state.toRawUTF8(), (int) state.getNumBytesAsUTF8());
        other.request = slow;
        other.request.output = existing;
        other.request.folder = data;
        ASSERT_TRUE (other.prepare());
        other.done = [&] (bool, const juce::String& message) { answers.push_back ({ true, false, message }); };
        other.start();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return other.node->inProcess.load(); }));
    }
    EXPECT_EQ (answers.back().message, "cancelled");
    EXPECT_EQ (late->size(), 1u);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return late->size() == 0; }, 20000));
    runMessageLoopFor (100);
    EXPECT_EQ (answers.size(), 2u) << "one answer each";
    EXPECT_EQ (existing.loadFileAsString(), "earlier take");
}
} // namespace
