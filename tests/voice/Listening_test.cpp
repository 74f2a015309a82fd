/*
 * Checks the steps between captured audio and a transcription, each on its own and without model
 * files: resampling to 16 kHz, deciding when speech begins and ends, and the helpers around a
 * transcription. Resampler and SpeechDetector keep state and are fed piece by piece, one with
 * blocks of samples, the other with one probability per window. The Whisper helpers are checked as
 * plain functions, mostly from tables of inputs and results.
 */
#include "voice/Listening.h"
#include "voice/Whisper.h"
#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

using namespace rack::voice;

TEST (Resampler, MakesSixteenThousandSamplesASecondFromAnyRate)
{
    struct Case
    {
        double rate, step, cutoff;
    };
    // The step is rate / 16000 input frames per output sample, so 44100 Hz gives 2.75625. The
    // cutoff is 0.9 × min (1, 16000 / rate): 0.3 at 48000 Hz, but still 0.9 at 8000 Hz, where the
    // output can hold all of the input's band.
    const Case cases[] = {
        { 44100.0, 2.75625, 0.9 * 16000.0 / 44100.0 },
        { 48000.0, 3.0, 0.3 },
        { 16000.0, 1.0, 0.9 },
        { 8000.0, 0.5, 0.9 },
    };
    for (const auto& c : cases)
    {
        Resampler r (c.rate);
        EXPECT_DOUBLE_EQ (r.getStep(), c.step);
        EXPECT_DOUBLE_EQ (r.getCutoff(), c.cutoff);

        // Ten seconds in blocks of 441 frames: output keeps pace, 33 history samples behind.
        const auto input = quorvane::test::sine (c.rate, 10.0, 440.0, 0.5f);
        std::vector<float> out;
        for (size_t i = 0; i < input.size(); i += 441)
            r.push (input.data() + i, (int) std::min<size_t> (441, input.size() - i), out);
        // Each input frame held back is worth 1 / step outputs: the slack is about 12 samples at
        // 48000 Hz and 69 at 8000 Hz.
        EXPECT_NEAR ((double) out.size(), 160000.0, 34.0 / c.step + 1.0) << c.rate;
        EXPECT_LT (r.historySize(), 4128u + 441u + 64u) << "the history is trimmed";

        // A 440 Hz tone keeps its level and its frequency.
        double worst = 0.0;
        for (size_t i = 16000; i < out.size() - 100; ++i)
        {
            const double t = (double) i / 16000.0;
            worst = std::max (worst, std::abs ((double) out[i] - 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * t)));
        }
        EXPECT_LT (worst, 0.01) << c.rate;
    }
}

TEST (Resampler, RemovesWhatSixteenKilohertzCannotHold)
{
    Resampler r (48000.0);
    const auto input = quorvane::test::sine (48000.0, 2.0, 12000.0, 0.5f); // above the new Nyquist
    std::vector<float> out;
    r.push (input.data(), (int) input.size(), out);
    float peak = 0.0f;
    // Unfiltered, 12 kHz would fold down to 16 - 12 = 4 kHz at its full level of 0.5. The first
    // outputs are left out because the filter meets the tone's abrupt start there.
    for (size_t i = 1000; i < out.size() - 100; ++i)
        peak = std::max (peak, std::abs (out[i]));
    EXPECT_LT (peak, 0.05f);
}

namespace
{
SpeechDetector run (const std::vector<std::pair<int, float>>& runs)
{
    SpeechDetector d;
    for (auto [count, p] : runs)
        for (int i = 0; i < count; ++i)
            d.feed (p);
    return d;
}
} // namespace

TEST (SpeechDetector, DecidesWhenSpeechBeganAndEnded)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<int, float>> windows;
        SpeechDetector::State state;
    };
    // A window is 32 ms (8 s / 250), so 29 quiet ones make 0.928 s and 630 loud ones 20.16 s.
    // Beginning takes three windows in a row strictly above 0.5; after that, 0.35 is enough to
    // restart the count of quiet windows, otherwise 20 + 20 would pass 29.
    const Case cases[] = {
        { "three windows above 0.5 begin speech", { { 3, 0.9f } }, SpeechDetector::speech },
        { "two above 0.5 then 0.5 exactly: still waiting", { { 2, 0.9f }, { 1, 0.5f }, { 2, 0.9f } }, SpeechDetector::waiting },
        { "8 s of quiet: no speech", { { 250, 0.1f } }, SpeechDetector::noSpeech },
        { "just under 8 s of quiet: waiting", { { 249, 0.1f } }, SpeechDetector::waiting },
        { "speech then 29 quiet windows: ended", { { 10, 0.9f }, { 29, 0.2f } }, SpeechDetector::endedBySilence },
        { "speech then 28 quiet windows: still speech", { { 10, 0.9f }, { 28, 0.2f } }, SpeechDetector::speech },
        { "a pause broken by one window at 0.35 goes on", { { 10, 0.9f }, { 20, 0.2f }, { 1, 0.35f }, { 20, 0.2f } },
          SpeechDetector::speech },
        { "speech that never pauses stops at 20 s", { { 630, 0.9f } }, SpeechDetector::lengthLimit },
        { "a final state ignores later windows", { { 10, 0.9f }, { 29, 0.2f }, { 700, 0.9f } }, SpeechDetector::endedBySilence },
    };
    for (const auto& c : cases)
        EXPECT_EQ (run (c.windows).getState(), c.state) << c.what;

    // The length limit falls on the window that reaches 20 s of analysed audio.
    auto d = run ({ { 624, 0.9f } });
    EXPECT_EQ (d.getState(), SpeechDetector::speech);
    // 624 windows are 19.968 s and the 625th makes 20 s. Checking after two feeds accepts the
    // limit on the 625th or the 626th.
    d.feed (0.9f);
    d.feed (0.9f);
    EXPECT_EQ (d.getState(), SpeechDetector::lengthLimit);
    EXPECT_LE (d.getWindows(), 626);
}

TEST (Whisper, CutsTheSpeechWithLeadInAndTail)
{
    struct Case
    {
        double start, end;
        size_t count, first, last;
    };
    // The cut begins 0.25 s (4000 samples) before the speech and ends 0.35 s (5600) after it:
    // 32000 - 4000 = 28000 and 36800 + 5600 = 42400.
    const Case cases[] = {
        { 2.00, 2.30, 80000, 28000, 42400 },
        { 0.10, 1.00, 80000, 0, 21600 },     // lead-in clipped at the start
        { 4.00, 4.90, 80000, 60000, 80000 }, // tail clipped at the end
    };
    for (const auto& c : cases)
        EXPECT_EQ (Whisper::cut (c.start, c.end, c.count), std::make_pair (c.first, c.last)) << c.start;
}

TEST (Whisper, SizesTheEncoderToTheSpeech)
{
    // Whisper's encoder has 1500 positions for 30 s, or 320 samples each. 320000 samples fill 1000
    // positions and get 1088, a multiple of 64 with room to spare; 1500 is the ceiling.
    const std::pair<size_t, int> cases[] = {
        { 16000, 128 }, { 320000, 1088 }, { 400000, 1344 }, { 464000, 1500 }, { 480000, 1500 }, { 16001, 128 },
    };
    for (auto [samples, context] : cases)
        EXPECT_EQ (Whisper::audioContext (samples), context) << samples;
}

TEST (Whisper, TrimsOnlyTheEnds)
{
    EXPECT_EQ (trimmed (" Hello, world.\n"), "Hello, world.");
    EXPECT_EQ (trimmed ("\t\r\n  "), "");
    EXPECT_EQ (trimmed ("a  b"), "a  b");
}

TEST (Whisper, AnIncompleteEngineSaysTheModelIsNotLoaded)
{
    Service::Engine none;
    // A full second of audio, so that the error can only come from the empty engine and not from
    // too short an input.
    const std::vector<float> second (16000, 0.0f);
    auto t = Whisper::transcribe (none, second, {});
    EXPECT_EQ (t.error, "The voice model isn't loaded.");
    EXPECT_FALSE (t.speech);
}
