/*
 * Checks the microphone's path from device callback to reader, and the permission question that
 * comes before it. Most tests open a Mic on a fake device, call capture themselves in place of the
 * audio thread, and look at what read hands out of the ring between the two. A Mic has to be
 * opened before it is fed, and frames once read are gone. The permission answer and its waiters
 * are static, shared by all Mic objects, so those tests set the confirmation before they ask. The
 * last test uses the machine's real input, if it has one.
 */
#include "JuceTestSupport.h"
#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using rack::voice::Mic;
using quorvane::test::FakeInput;

namespace
{
// Feeds `frames` frames with one constant value per channel, in blocks of 480.
void feed (Mic& mic, std::vector<float> values, int frames)
{
    // One block per channel is built once and sent again for each call. The last call is cut short
    // to reach the exact count: 1000 frames go out as 480, 480 and 40.
    std::vector<std::vector<float>> data;
    std::vector<const float*> channels;
    for (auto v : values)
        data.emplace_back (480, v);
    for (auto& d : data)
        channels.push_back (d.data());
    for (int done = 0; done < frames; done += 480)
        mic.capture (channels.data(), (int) channels.size(), std::min (480, frames - done));
}

std::vector<float> readAll (Mic& mic, int max = 1 << 20)
{
    // The default size is far larger than the ring of 64000 frames at 8000 Hz, so a single read
    // empties it. The buffer then shrinks to the number of frames that came.
    std::vector<float> out ((size_t) max);
    out.resize ((size_t) mic.read (out.data(), max));
    return out;
}

Mic openedMic (int channels, double rate = 8000.0)
{
    // The Mic is returned with its fake device attached but not started: the caller calls open,
    // and checks its error, before feeding it.
    FakeInput::Config c;
    c.channels = channels;
    c.rate = rate;
    return Mic (FakeInput::factory (c));
}
} // namespace

TEST (Mic, OpenReportsEachFailureWithItsSentence)
{
    using Failure = rack::voice::Mic::Device::Failure;
    struct Case
    {
        FakeInput::Config config;
        std::string sentence;
    };
    // Each config breaks one thing only. The fake reports failures when it is opened or when it is
    // started, while a bad rate or channel count shows in the values of a device that reports no
    // failure. 7999 is just under 8000, a rate the other tests open with.
    FakeInput::Config noDevice, notOpened, noRate, noChannels, refuses;
    noDevice.openFailure = Failure::noDevice;
    notOpened.startFailure = Failure::notOpened;
    noRate.rate = 7999.0;
    noChannels.channels = 0;
    refuses.startFailure = Failure::notStarted;
    const Case cases[] = {
        { noDevice, "No microphone is chosen as this Mac's input (System Settings > Sound > Input)." },
        { notOpened, "The microphone couldn't be opened." },
        { noRate, "The microphone didn't report its sample rate." },
        { noChannels, "The input device has no microphone channels." },
        { refuses, "The microphone couldn't be started (another app may be using it exclusively)." },
    };
    for (const auto& c : cases)
    {
        Mic mic (FakeInput::factory (c.config));
        std::string error;
        EXPECT_FALSE (mic.open (error));
        EXPECT_EQ (error, c.sentence);
        // After a failed open, read must still be callable and give nothing.
        float out[4];
        EXPECT_EQ (mic.read (out, 4), 0);
    }
    // A factory that makes no device at all counts as having no input, with the same sentence as
    // Failure::noDevice.
    Mic none ([] { return std::unique_ptr<Mic::Device>(); });
    std::string error;
    EXPECT_FALSE (none.open (error));
    EXPECT_EQ (error, "No microphone is chosen as this Mac's input (System Settings > Sound > Input).");
}

TEST (Mic, DeliversTheLoudestChannelWithHysteresis)
{
    // The third channel is louder from the start, but the first has a head start of energy: the
    // choice moves only once the third's energy is more than twice the first's.
    Mic mic (FakeInput::factory ({ 8000.0, 3, "three", {}, {}, false, 0.0f, {} }));
    std::string error;
    ASSERT_TRUE (mic.open (error)) << error;

    feed (mic, { 0.5f, 0.0f, 0.0f }, 960);
    EXPECT_EQ (readAll (mic).back(), 0.5f);
    feed (mic, { 0.1f, 0.0f, 0.6f }, 480); // third: 480 × 0.36 < 2 × (960 × 0.25 + 480 × 0.01)
    EXPECT_EQ (readAll (mic).back(), 0.1f);
    // These are two blocks. After the first the third channel has 345.6 against 2 × 249.6 = 499.2,
    // so the choice stays; the second brings 518.4 against 508.8. The last frame is already 0.6,
    // so a block's own energy counts in the choice made for it.
    feed (mic, { 0.1f, 0.0f, 0.6f }, 960); // now 1440 × 0.36 = 518 > 2 × 254
    EXPECT_EQ (readAll (mic).back(), 0.6f);
}

TEST (Mic, UsesOnlyTheFirstFourChannels)
{
    Mic mic (FakeInput::factory ({ 8000.0, 6, "six", {}, {}, false, 0.0f, {} }));
    std::string error;
    ASSERT_TRUE (mic.open (error));
    // The sixth channel is the loudest but lies past the limit, so the fourth wins with 0.2. Even
    // the first frame comes from it: the choice is made before the block is stored.
    feed (mic, { 0.0f, 0.0f, 0.0f, 0.2f, 0.0f, 0.9f }, 480);
    const auto got = readAll (mic);
    ASSERT_EQ (got.size(), 480u);
    EXPECT_EQ (got.front(), 0.2f);
}

TEST (Mic, ReaderThatFallsBehindGetsTheNewestFramesUpToTheMargin)
{
    auto mic = openedMic (1);
    std::string error;
    ASSERT_TRUE (mic.open (error));
    // The ring holds 8 s, 64000 frames at this rate. A single capture of 69000 frames overruns it,
    // and each sample's value is its position, so the result shows which frames survived.
    const int capacity = 8000 * 8;
    std::vector<float> ramp ((size_t) capacity + 5000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = (float) i;
    const float* channels[] = { ramp.data() };
    mic.capture (channels, 1, (int) ramp.size());

    const auto got = readAll (mic);
    // 64000 - 1024 = 62976 frames come out, the newest ones, starting at position 69000 - 62976 =
    // 6024. The margin keeps the reader away from the oldest frames, which a running capture would
    // overwrite next.
    ASSERT_EQ (got.size(), (size_t) capacity - 1024);
    EXPECT_EQ (got.back(), (float) ramp.size() - 1.0f);
    EXPECT_EQ (got.front(), (float) (ramp.size() - got.size()));
    EXPECT_TRUE (readAll (mic).empty());
}

TEST (Mic, AReaderThatTheCaptureOvertakesNeverGetsOverwrittenFrames)
{
    // Every sample is its frame's position, so a frame handed out must be one more than the one
    // before it. A capture thread runs laps around the ring while the reader copies, in chunks
    // of both sizes: the frames overwritten during a copy are dropped, never handed out.
    auto mic = openedMic (4);
    std::string error;
    ASSERT_TRUE (mic.open (error));
    // The last position is 3839999, well below 2^24 = 16777216, up to which a float holds every
    // whole number. The end is also 2560 blocks of 1500 exactly, so the last frame captured is end
    // - 1.
    const uint64_t capacity = 8000 * 8, end = 60 * capacity; // positions stay exact in a float
    std::atomic<bool> done { false };
    std::thread capture ([&]
    {
        std::vector<float> block (1500);
        // All four channels share one block, so the samples are the same whichever channel is
        // chosen.
        const float* channels[] = { block.data(), block.data(), block.data(), block.data() };
        for (uint64_t position = 0; position < end; position += block.size())
        {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = (float) (position + i);
            mic.capture (channels, 4, (int) block.size());
        }
        done = true;
    });

    std::vector<float> out (capacity);
    // Starts below position 0, so that the very first frame counts as an advance.
    double last = -1.0;
    uint64_t handedOut = 0, reads = 0, wrong = 0;
    auto check = [&] (int asked)
    {
        const int got = mic.read (out.data(), asked);
        for (int i = 0; i < got; ++i)
        {
            // Within one read each frame must follow the one before it by exactly 1. Between reads
            // a gap is allowed, since overtaken frames are dropped, but the position must still
            // grow: a repeated or older frame counts as wrong.
            wrong += out[(size_t) i] <= last || (i > 0 && out[(size_t) i] != out[(size_t) i - 1] + 1.0f);
            last = out[(size_t) i];
        }
        handedOut += (uint64_t) got;
        ++reads;
        return got;
    };
    while (! done.load())
        check (reads % 2 == 0 ? (int) capacity : 700);
    capture.join();
    // With the capture thread finished nothing is overwritten any more, so reading until nothing
    // comes must reach the newest frame.
    while (check ((int) capacity) > 0) {}
    EXPECT_EQ (wrong, 0u) << "of " << handedOut << " frames in " << reads << " reads";
    EXPECT_EQ (last, (double) (end - 1)) << "the newest frames are read in the end";
}

TEST (Mic, LevelTimingAndFramesLeftAfterClose)
{
    auto mic = openedMic (1);
    std::string error;
    ASSERT_TRUE (mic.open (error));
    EXPECT_TRUE (readAll (mic).empty()) << "nothing before the first callback";
    EXPECT_EQ (mic.getLevel(), 0.0f);

    // The time since audio against this thread's own clock: a callback sets it back to no more than
    // the time since the callback began, however long this thread is kept waiting meanwhile.
    const auto secondsSince = [] (std::chrono::steady_clock::time_point t)
    { return std::chrono::duration<double> (std::chrono::steady_clock::now() - t).count(); };
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    // The time runs even though no callback has come yet. The limit lies 10 ms under the sleep.
    EXPECT_GE (mic.secondsSinceAudio(), 0.04);
    const float samples[] = { 0.1f, -0.7f, 0.3f };
    const float* channels[] = { samples };
    // Taken before the capture, so the time measured from here can't be shorter than the time
    // since the callback.
    auto before = std::chrono::steady_clock::now();
    mic.capture (channels, 1, 3);
    // The level is the largest absolute sample, here that of -0.7.
    EXPECT_FLOAT_EQ (mic.getLevel(), 0.7f);
    EXPECT_LE (mic.secondsSinceAudio(), secondsSince (before) + 1e-6);

    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    before = std::chrono::steady_clock::now();
    mic.capture (channels, 1, 0); // an empty callback: nothing written, level 0, the time refreshed
    EXPECT_EQ (mic.getLevel(), 0.0f);
    EXPECT_LE (mic.secondsSinceAudio(), secondsSince (before) + 1e-6);

    mic.close();
    // Closing keeps the unread frames, and the empty callback added none.
    EXPECT_EQ (readAll (mic), (std::vector<float> { 0.1f, -0.7f, 0.3f }));
}

TEST (MicPermission, AsksOnceAndRemembersTheAnswer)
{
    for (bool allowed : { true, false })
    {
        auto asked = std::make_shared<std::atomic<int>> (0);
        // Setting a confirmation also forgets the earlier answer: the second pass begins at
        // notDetermined although the first ended at granted.
        Mic::setConfirmation (quorvane::test::answering (allowed, asked));
        EXPECT_EQ (Mic::permission(), Mic::Permission::notDetermined);

        std::vector<bool> answers;
        // The answer comes during the call. The first request asks the question; the second is
        // served from the remembered answer, so the count stays at 1.
        Mic::requestPermission ([&] (bool a) { answers.push_back (a); });
        Mic::requestPermission ([&] (bool a) { answers.push_back (a); });
        EXPECT_EQ (asked->load(), 1);
        EXPECT_EQ (answers, (std::vector<bool> { allowed, allowed }));
        EXPECT_EQ (Mic::permission(), allowed ? Mic::Permission::granted : Mic::Permission::denied);
    }
}

TEST (MicPermission, AnOpenQuestionAnswersEveryoneWhoWaits)
{
    quorvane::test::HeldQuestion question;
    Mic::setConfirmation (question.confirmation());
    int yes = 0, gaveUp = 0;
    Mic::requestPermission ([&] (bool a) { yes += a; });
    Mic::requestPermission ([&] (bool a) { yes += a; });
    // While the question is open a request returns a number, with which the waiter can be
    // withdrawn. A withdrawn waiter isn't called when the answer comes.
    const int leaving = Mic::requestPermission ([&] (bool) { ++gaveUp; });
    EXPECT_EQ (question.asked->load(), 1);
    EXPECT_EQ (Mic::waitersForAnswer(), 3);
    Mic::forgetRequest (leaving); // its job gave up
    EXPECT_EQ (Mic::waitersForAnswer(), 2);
    EXPECT_EQ (yes, 0);
    (*question.answer) (true);
    EXPECT_EQ (yes, 2);
    EXPECT_EQ (gaveUp, 0);
    EXPECT_EQ (Mic::waitersForAnswer(), 0);
    // With the answer known the callback runs inside the call, and 0 is returned because there is
    // nothing left to withdraw.
    EXPECT_EQ (Mic::requestPermission ([&] (bool a) { yes += a; }), 0) << "answered at once";
    EXPECT_EQ (yes, 3);
    // The confirmation is static and would outlast this test, and with it the question it was made
    // from.
    Mic::setConfirmation ({});
}

TEST (Mic, TheSystemsDefaultInputCapturesOrSaysWhyNot)
{
    // A machine without a sound card (as CI is) has no input; one with a microphone captures from it.
    Mic mic;
    std::string error;
    if (mic.open (error))
    {
        EXPECT_GE (mic.getSampleRate(), 8000.0);
        std::vector<float> out (48000);
        int frames = 0;
        // A real device delivers from its own callbacks, so the message loop runs for up to 3 s
        // until a first read brings frames.
        EXPECT_TRUE (quorvane::test::runMessageLoopUntil ([&] { return (frames += mic.read (out.data(), 48000)) > 0; }, 3000))
            << "an open input delivers frames";
        EXPECT_LT (mic.secondsSinceAudio(), 1.0);
        mic.close();
        EXPECT_EQ (mic.getLevel(), 0.0f);
    }
    else
    {
        using Failure = Mic::Device::Failure;
        // Any other outcome must be one of the known sentences. Three come from the Failure
        // values; the two about channels and sample rate are written out.
        std::vector<std::string> known;
        for (auto f : { Failure::noDevice, Failure::notOpened, Failure::notStarted })
            known.push_back (Mic::sentenceFor (f));
        known.push_back ("The input device has no microphone channels.");
        known.push_back ("The microphone didn't report its sample rate.");
        EXPECT_NE (std::find (known.begin(), known.end(), error), known.end()) << error;
    }
}
