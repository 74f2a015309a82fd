#include "JuceTestSupport.h"
#include "Paths.h"
#include "voice/Capture.h"
#include "voice/Listening.h"
#include "voice/Pages.h"
#include "voice/Whisper.h"
#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace rack::voice;
using quorvane::test::runMessageLoopUntil;
using quorvane::test::ScopedEnv;

namespace
{
struct PageLog : quorvane::test::PageLog
{
    PageLog() : quorvane::test::PageLog { "voice", { "words", "nothing", "error", "cancelled" }, {} } {}
};

juce::var request (int page, const juce::String& op, juce::var req = 1, juce::var extra = {})
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("type", "voice");
    o->setProperty ("id", page);
    o->setProperty ("req", req);
    o->setProperty ("op", op);
    if (auto* e = extra.getDynamicObject())
        for (auto& p : e->getProperties())
            o->setProperty (p.name, p.value);
    return juce::var (o);
}

/** A folder of its own, deleted at the end. */
struct TempFolder
{
    juce::File folder = juce::File::createTempFile ("voice");
    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
};

/** One second of silence as the dictation's test file. */
struct QuietTestWav : TempFolder
{
    juce::File wav = folder.getChildFile ("quiet.wav");
    bool written = quorvane::test::writeWav (wav, 16000.0, std::vector<float> (16000, 0.0f));
    ScopedEnv test { "QUORVANE_VOICE_TEST_WAV", wav.getFullPathName() };
};

/** Files that pass the size check but are no models: voice is "available" and loading fails. */
struct FakeModels : TempFolder
{
    ScopedEnv dir { "QUORVANE_VOICE_DIR", folder.getFullPathName() };
    FakeModels()
    {
        folder.getChildFile ("model.bin").replaceWithText ("not a model");
        folder.getChildFile ("detector.bin").replaceWithText ("nor a detector");
        Files::expectForTests ({ "model.bin", "detector.bin", 11, 14 });
    }
    ~FakeModels() { Files::expectForTests (Files::shipped()); }
};

/** The real test models that setup made (whisper tiny.en and Silero), when there are any. */
struct RealModels
{
    juce::File folder { juce::String (VOICE_TEST_MODELS).isEmpty() ? juce::File() : juce::File (VOICE_TEST_MODELS) };
    juce::File model = folder.getChildFile ("ggml-tiny.en.bin"), detector = folder.getChildFile ("ggml-silero-v6.3.bin");
    std::unique_ptr<ScopedEnv> dir;

    bool present()
    {
        if (folder == juce::File() || ! model.existsAsFile() || ! detector.existsAsFile())
            return false;
        dir = std::make_unique<ScopedEnv> ("QUORVANE_VOICE_DIR", folder.getFullPathName());
        Files::expectForTests ({ model.getFileName(), detector.getFileName(), model.getSize(), detector.getSize() });
        return true;
    }
    ~RealModels() { Files::expectForTests (Files::shipped()); }
};

#define REQUIRE_REAL_MODELS(m)                                                                               \
    if (! (m).present())                                                                                     \
    GTEST_SKIP() << "no test speech models (tools/setup.sh makes them in the dependency cache)"

bool makeSparse (const juce::File& f, juce::int64 bytes)
{
    f.getParentDirectory().createDirectory();
    return f.replaceWithText ("") && ::truncate (f.getFullPathName().toRawUTF8(), (off_t) bytes) == 0;
}

const juce::String notInstalled = "Voice isn't installed on this computer (its 190 MB model is missing). Type instead.";
} // namespace

TEST (VoiceFiles, OnlyFilesOfTheExactSizesCountAndTheSystemsFoldersComeFirst)
{
    quorvane::test::ScopedTemporaryHome home;
    const auto system = home.getFolder().getChildFile ("system"), user = home.getFolder().getChildFile (".local/share");
    ScopedEnv systemFolders ("XDG_DATA_DIRS", system.getFullPathName());
    Files::expectForTests (Files::shipped());
    const auto browser = system.getChildFile ("Quorvane/Quorvane Browser/Voice"), shared = system.getChildFile ("Quorvane/Quorvane Tessaly 2/Voice"),
               own = user.getChildFile ("Quorvane/Quorvane Tessaly 2/Voice");
    const auto put = [] (const juce::File& folder, juce::int64 modelBytes, juce::int64 detectorBytes)
    {
        folder.getChildFile ("ggml-silero-v6.2.0.bin").deleteFile();
        return makeSparse (folder.getChildFile ("ggml-small.en-q5_1.bin"), modelBytes)
               && (detectorBytes < 0 || makeSparse (folder.getChildFile ("ggml-silero-v6.2.0.bin"), detectorBytes));
    };

    struct Case
    {
        juce::int64 modelBytes, detectorBytes;
        bool found;
    };
    const Case cases[] = {
        { 190098681, 885098, true },
        { 190098680, 885098, false }, // a model one byte short: a partial copy
        { 190098682, 885098, false },
        { 190098681, 885097, false },
        { 190098681, -1, false },     // no detector
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (put (own, c.modelBytes, c.detectorBytes));
        EXPECT_EQ (Files::locate() == own, c.found) << c.modelBytes << " " << c.detectorBytes;
    }

    // The user's own folder is the last one searched: the system-wide ones come first, the
    // browser's before the other product's.
    ASSERT_TRUE (put (own, 190098681, 885098));
    ASSERT_TRUE (put (shared, 190098681, 885098));
    EXPECT_EQ (Files::locate(), shared);
    ASSERT_TRUE (put (browser, 190098681, 885098));
    EXPECT_EQ (Files::locate(), browser);

    // A folder named in the environment is the only one searched.
    TempFolder empty;
    ScopedEnv dir ("QUORVANE_VOICE_DIR", empty.folder.getFullPathName());
    EXPECT_EQ (Files::locate(), juce::File());
    juce::SharedResourcePointer<Service> service;
    EXPECT_EQ (service->unavailableReason(), notInstalled);
}

TEST (VoicePages, WithoutModelsVoiceIsUnavailable)
{
    TempFolder empty;
    ScopedEnv dir ("QUORVANE_VOICE_DIR", empty.folder.getFullPathName());
    PageLog log;
    Pages pages (log.send());

    pages.handle (request (4, "status", "s"));
    EXPECT_EQ (log.lastReply(), R"({"type": "reply", "req": "s", "ok": true, "error": "", "available": false, "why": ")" + notInstalled + "\"}");
    pages.handle (request (4, "start", 2));
    EXPECT_EQ (log.lastReply(), R"({"type": "reply", "req": 2, "ok": false, "error": ")" + notInstalled
                                    + R"(", "available": false, "why": ")" + notInstalled + "\"}");
    EXPECT_EQ (pages.getJob(), 0);
}

TEST (VoicePages, EveryRequestGetsOneReply)
{
    FakeModels models;
    PageLog log;
    Pages pages (log.send());

    struct Case
    {
        const char* op;
        juce::String reply;
    };
    const Case cases[] = {
        { "status", R"({"type": "reply", "req": 1, "ok": true, "error": "", "available": true, "why": ""})" },
        { "warm", R"({"type": "reply", "req": 1, "ok": true, "error": ""})" },
        { "hold", R"({"type": "reply", "req": 1, "ok": true, "error": ""})" },
        { "stop", R"({"type": "reply", "req": 1, "ok": true, "error": ""})" },
        { "cancel", R"({"type": "reply", "req": 1, "ok": true, "error": ""})" },
        { "pause", R"({"type": "reply", "req": 1, "ok": false, "error": "this version of Orlix can't voice pause"})" },
    };
    for (const auto& c : cases)
    {
        const auto before = log.sent.size();
        pages.handle (request (9, c.op));
        EXPECT_EQ (log.sent.size(), before + 1) << c.op;
        EXPECT_EQ (log.lastReply(), c.reply) << c.op;
    }

    // The request's tag comes back whatever it is.
    pages.handle (request (9, "status", juce::JSON::parse (R"({"n": [1, "two"]})")));
    EXPECT_TRUE (log.lastReply().startsWith (R"({"type": "reply", "req": {"n": [1, "two"]}, "ok": true)"));
}

TEST (VoicePages, AModelThatWontLoadEndsTheJobWithItsSentence)
{
    FakeModels models;
    QuietTestWav quiet;
    ASSERT_TRUE (quiet.written);
    PageLog log;
    Pages pages (log.send());

    pages.handle (request (2, "start"));
    const int job = pages.getJob();
    EXPECT_EQ (log.lastReply(), R"({"type": "reply", "req": 1, "ok": true, "error": "", "recording": )" + juce::String (job) + "}");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.ended (2); }, 10000));
    EXPECT_EQ (log.names (2), "listening error");
    EXPECT_EQ (juce::JSON::toString (log.events (2, "error")[0], true),
               R"({"type": "voice", "event": "error", "recording": )" + juce::String (job)
                   + R"(, "message": "The voice model couldn't be loaded."})");
    EXPECT_EQ (pages.getJob(), 0);
    EXPECT_EQ (pages.getOwnerPage(), 0);
}

TEST (VoicePages, AStartFromAnotherPageCancelsTheOwnersJob)
{
    FakeModels models;
    quorvane::test::HeldQuestion question; // both jobs wait for the user's answer
    Mic::setConfirmation (question.confirmation());
    PageLog log;
    Pages pages (log.send());

    pages.handle (request (5, "start"));
    const int first = pages.getJob();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return question.asked->load() == 1; }));

    pages.handle (request (5, "stop")); // the owner's stop while no audio flows yet: the job goes on waiting
    pages.handle (request (3, "stop")); // not the owner: nothing happens
    pages.handle (request (3, "start"));
    const int second = pages.getJob();
    EXPECT_NE (first, second);
    EXPECT_EQ (pages.getOwnerPage(), 3);
    // The question stays open: a job that waited for its answer would never end.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.ended (5); }, 20000));
    EXPECT_EQ (log.names (5), "cancelled");
    EXPECT_EQ (log.events (5)[0]["recording"], juce::var (first));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return Mic::waitersForAnswer() == 1; })) << "the cancelled job's waiter left with it";
    EXPECT_EQ (question.asked->load(), 1);

    pages.pageShown (3); // the owner's own page: nothing changes
    quorvane::test::runMessageLoopFor (300);
    EXPECT_FALSE (log.ended (3));
    pages.pageShown (0); // no effect page shown: the job ends
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.ended (3); }));
    EXPECT_EQ (log.names (3), "cancelled");
    EXPECT_EQ (log.events (3)[0]["recording"], juce::var (second));
    EXPECT_EQ (Mic::waitersForAnswer(), 0);

    (*question.answer) (true); // a late answer changes nothing
    quorvane::test::runMessageLoopFor (300);
    EXPECT_EQ (log.names (3), "cancelled");
    Mic::setConfirmation ({});
}

TEST (VoicePages, PendingJobsThatAreReplacedEndOnceWithoutListening)
{
    FakeModels models;
    quorvane::test::HeldQuestion question;
    Mic::setConfirmation (question.confirmation());
    PageLog log;
    {
        Pages pages (log.send());
        for (int page : { 11, 12, 13 })
            pages.handle (request (page, "start"));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return log.ended (11) && log.ended (12); }));
        quorvane::test::runMessageLoopFor (200);
        EXPECT_EQ (log.names (11), "cancelled");
        EXPECT_EQ (log.names (12), "cancelled");
        EXPECT_FALSE (log.ended (13));
    }
    // The editor closed with page 13's job running: it is cancelled, and no event reaches the page.
    quorvane::test::runMessageLoopFor (400);
    EXPECT_EQ (log.names (13), "");
    Mic::setConfirmation ({});
}

// -------------------------------------------------------------------- with the real test models

namespace
{
juce::File speak (const juce::File& folder, const juce::String& words, double silenceAfter = 0.0)
{
    // espeak-ng speaks at once; a user clicks first and then talks, so half a second of quiet
    // comes before the words, as in a real dictation.
    const auto spoken = folder.getChildFile ("spoken.wav"), wav = folder.getChildFile ("speech.wav");
    juce::ChildProcess espeak;
    if (! espeak.start (juce::StringArray { "espeak-ng", "-v", "en-us", "-s", "130", "-w", spoken.getFullPathName(), words }))
        return {};
    espeak.waitForProcessToFinish (30000);
    std::vector<float> samples;
    double rate = 0.0;
    if (! rack::voice::readMonoFile (spoken, samples, rate))
        return {};
    samples.insert (samples.begin(), (size_t) (rate / 2), 0.0f);
    samples.insert (samples.end(), (size_t) (rate * silenceAfter), 0.0f);
    return quorvane::test::writeWav (wav, rate, samples) ? wav : juce::File();
}

double secondsOf (const juce::File& wav)
{
    std::vector<float> samples;
    double rate = 0.0;
    return rack::voice::readMonoFile (wav, samples, rate) ? (double) samples.size() / rate : 0.0;
}

/** The events of the jobs of one service, in the order they arrived. */
struct JobLog
{
    std::vector<Event> events;

    std::function<void (const Event&)> callback()
    {
        return [this] (const Event& e) { events.push_back (e); };
    }
    const Event* find (int job, Event::Kind kind) const
    {
        for (const auto& e : events)
            if (e.job == job && e.kind == kind)
                return &e;
        return nullptr;
    }
    const Event* final (int job) const
    {
        for (const auto& e : events)
            if (e.job == job && Event::isFinal (e.kind))
                return &e;
        return nullptr;
    }
};
} // namespace

TEST (VoiceDictation, SpokenWordsComeBackAsText)
{
    RealModels models;
    REQUIRE_REAL_MODELS (models);
    TempFolder files;
    // tiny.en, the test model, hears espeak's "hello" reliably only after another word.
    const auto wav = speak (files.folder, "good morning, hello world");
    ASSERT_NE (wav, juce::File()) << "espeak-ng (tools/setup.sh installs it) made no speech";
    ScopedEnv test ("QUORVANE_VOICE_TEST_WAV", wav.getFullPathName());
    PageLog log;
    Pages pages (log.send());

    pages.handle (request (7, "start", 1, juce::JSON::parse (R"({"handsFree": true})")));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.ended (7); }, 60000));
    EXPECT_EQ (log.names (7), "listening writing words");
    const auto words = log.events (7, "words");
    ASSERT_EQ (words.size(), 1u) << juce::JSON::toString (log.events (7).back());
    EXPECT_TRUE (words[0]["text"].toString().containsIgnoreCase ("hello")) << words[0]["text"].toString();
    EXPECT_TRUE (words[0]["text"].toString().containsIgnoreCase ("morning")) << words[0]["text"].toString();
    EXPECT_GT ((double) words[0]["ms"], 0.0);
    EXPECT_FALSE (log.events (7, "level").empty());
}

TEST (VoiceDictation, TranscriptionFindsNoSpeechInSilence)
{
    RealModels models;
    REQUIRE_REAL_MODELS (models);
    std::string error;
    auto engine = Service::Engine::load (models.folder, error);
    ASSERT_NE (engine, nullptr) << error;
    ASSERT_TRUE (engine->complete());

    for (size_t count : { (size_t) 511, (size_t) 48000 })
    {
        const auto t = Whisper::transcribe (*engine, std::vector<float> (count, 0.0f), "A prompt.");
        EXPECT_EQ (t.text, "") << count;
        EXPECT_FALSE (t.speech) << count;
        EXPECT_EQ (t.error, "") << count;
    }
}

TEST (VoiceDictation, ATranscriptionEndsAtTheNextStepOnceAskedToStop)
{
    RealModels models;
    REQUIRE_REAL_MODELS (models);
    TempFolder files;
    const auto wav = speak (files.folder, "good morning, hello world. this is a long dictation that goes on and on, "
                                          "with many words in it, so that the model has a lot to write down for us today");
    ASSERT_NE (wav, juce::File()) << "espeak-ng (tools/setup.sh installs it) made no speech";
    std::vector<float> samples;
    double rate = 0.0;
    ASSERT_TRUE (readMonoFile (wav, samples, rate));
    Resampler resampler (rate);
    std::vector<float> speech;
    resampler.push (samples.data(), (int) samples.size(), speech);
    std::string error;
    auto engine = Service::Engine::load (models.folder, error);
    ASSERT_NE (engine, nullptr) << error;

    // Left alone, the model asks at every step and writes the words.
    int asked = 0;
    const auto whole = Whisper::transcribe (*engine, speech, {}, [&] { ++asked; return false; });
    EXPECT_FALSE (whole.stopped);
    EXPECT_TRUE (juce::String (whole.text).containsIgnoreCase ("morning")) << whole.text;
    EXPECT_GT (asked, 10);

    // Asked to stop, it ends at the first step, with neither words nor an error.
    asked = 0;
    const auto stopped = Whisper::transcribe (*engine, speech, {}, [&] { ++asked; return true; });
    EXPECT_TRUE (stopped.stopped);
    EXPECT_EQ (stopped.text, "");
    EXPECT_EQ (stopped.error, "");
    EXPECT_EQ (asked, 1);
}

TEST (VoiceDictation, SilenceWritesNothing)
{
    RealModels models;
    REQUIRE_REAL_MODELS (models);
    QuietTestWav quiet;
    ASSERT_TRUE (quiet.written);
    PageLog log;
    Pages pages (log.send());

    // Hold mode ends on "stop"; a stop transcribes even when no speech was detected.
    pages.handle (request (7, "start", 1, juce::JSON::parse (R"({"handsFree": false})")));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.events (7, "level").size() >= 3; }, 30000));
    pages.handle (request (7, "stop"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.ended (7); }, 30000));
    EXPECT_EQ (log.names (7), "listening writing nothing");
    EXPECT_EQ (log.events (7, "nothing")[0]["message"].toString(),
               "Didn't catch any words. Try again a little closer to the mic, or type.");

    // Levels: the silent file gives one zero, then nothing until the noise after it rises; a zero
    // is never repeated.
    const auto levels = log.events (7, "level");
    EXPECT_EQ ((double) levels[0]["level"], 0.0);
    EXPECT_GT ((double) levels[1]["level"], 0.0);
    for (size_t i = 1; i < levels.size(); ++i)
        EXPECT_FALSE ((double) levels[i]["level"] == 0.0 && (double) levels[i - 1]["level"] == 0.0) << i;
}

TEST (VoiceDictation, HandsFreeListeningToSilenceEndsWhenTheTestFileIsOver)
{
    RealModels models;
    REQUIRE_REAL_MODELS (models);
    QuietTestWav quiet; // one second, then six of faint noise: no speech in either
    ASSERT_TRUE (quiet.written);
    PageLog log;
    Pages pages (log.send());

    const auto started = juce::Time::getMillisecondCounter();
    pages.handle (request (7, "start"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.ended (7); }, 60000));
    EXPECT_EQ (log.names (7), "listening nothing");
    EXPECT_EQ (log.events (7, "nothing")[0]["message"].toString(), "Didn't hear anything. Click the mic and talk, or type.");
    // The 30 s that end every dictation start after the model has loaded: ended before them, it
    // was the file's end.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 30000u);
}

TEST (VoiceDictation, AMicrophoneSendingExactZerosIsReported)
{
    RealModels models;
    REQUIRE_REAL_MODELS (models);
    Mic::setConfirmation (quorvane::test::answering (true));
    PageLog log;
    Pages pages (log.send());
    quorvane::test::FakeInput::Config zeros;
    zeros.feed = true;
    zeros.value = 0.0f;
    pages.getService().setDevice (quorvane::test::FakeInput::factory (zeros));

    pages.handle (request (8, "start"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.ended (8); }, 30000));
    EXPECT_EQ (log.names (8), "listening error");
    EXPECT_EQ (log.events (8, "error")[0]["message"].toString(),
               "The microphone is sending silence. Check that this app may use it (System Settings > Privacy & Security > "
               "Microphone) and that the right input is chosen.");
    pages.getService().setDevice (Mic::defaultDevice());
    Mic::setConfirmation ({});
}

TEST (VoiceDictation, ACancelOrTheServicesEndCutsTheTranscriptionShort)
{
    // Work is counted in the model's steps, not in time: a loaded machine makes every step slow,
    // but a cut pass takes at most the step it was in and the next.
    RealModels models;
    REQUIRE_REAL_MODELS (models);
    TempFolder files;
    const auto wav = speak (files.folder, "good morning, hello world. this dictation is long enough to keep the model busy for a while");
    ASSERT_NE (wav, juce::File()) << "espeak-ng (tools/setup.sh installs it) made no speech";
    JobLog log;
    auto service = std::make_unique<Service>();

    // Left alone, the same audio takes many steps.
    const auto wholeFrom = Whisper::stepsTaken();
    const int whole = service->start (true, {}, log.callback(), wav);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.final (whole) != nullptr; }, 120000));
    ASSERT_EQ (log.final (whole)->kind, Event::Kind::words);
    const auto uncut = Whisper::stepsTaken() - wholeFrom;
    EXPECT_GT (uncut, 10u);

    // "cancel" while the words are being written: the job ends as cancelled at the next step.
    const int first = service->start (true, {}, log.callback(), wav);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.find (first, Event::Kind::writing) != nullptr; }, 60000));
    service->cancel (first);
    const auto cancelledAt = Whisper::stepsTaken(); // a step counted after this one sees the cancel
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.final (first) != nullptr; }, 120000));
    EXPECT_EQ (log.final (first)->kind, Event::Kind::cancelled);
    EXPECT_LE (Whisper::stepsTaken() - cancelledAt, 1u) << "of " << uncut;

    // The last holder goes while the words are being written: the service's end cuts the pass
    // the same way, and its thread is never killed (the model it used is freed right after).
    const int second = service->start (true, {}, log.callback(), wav);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.find (second, Event::Kind::writing) != nullptr; }, 60000));
    const auto endingAt = Whisper::stepsTaken();
    service.reset();
    EXPECT_LE (Whisper::stepsTaken() - endingAt, 2u) << "of " << uncut;
    // Its last event was posted before its thread ended.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.final (second) != nullptr; }));
    EXPECT_EQ (log.final (second)->kind, Event::Kind::cancelled);
}

TEST (VoiceDictation, HoldKeepsListeningThroughSilenceThatEndsHandsFree)
{
    RealModels models;
    REQUIRE_REAL_MODELS (models);
    TempFolder files;
    const double quiet = 6.0;
    const auto wav = speak (files.folder, "good morning, hello world", quiet);
    ASSERT_NE (wav, juce::File()) << "espeak-ng (tools/setup.sh installs it) made no speech";
    const auto length = secondsOf (wav);
    ScopedEnv test ("QUORVANE_VOICE_TEST_WAV", wav.getFullPathName());
    PageLog log;
    Pages pages (log.send());
    // Loaded first, so that listening is all that is measured: hands-free ends 0.9 s into the
    // quiet, hold once the whole file was heard; halfway through the quiet tells them apart
    // with seconds to spare either way.
    pages.getService().warm();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return pages.getService().isLoaded(); }, 60000));
    const double split = length - quiet / 2.0;

    struct Case
    {
        bool hold;
        int page;
    };
    for (const auto& c : { Case { false, 7 }, Case { true, 8 } })
    {
        SCOPED_TRACE (c.hold ? "hold" : "hands-free");
        pages.handle (request (c.page, "start"));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! log.events (c.page, "listening").empty() || log.ended (c.page); }, 60000));
        const auto start = juce::Time::getMillisecondCounter();
        if (c.hold)
            pages.handle (request (c.page, "hold")); // the page switches the mode while listening
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! log.events (c.page, "writing").empty() || log.ended (c.page); }, 60000));
        const double seconds = (juce::Time::getMillisecondCounter() - start) / 1000.0;
        ASSERT_TRUE (runMessageLoopUntil ([&] { return log.ended (c.page); }, 60000));
        EXPECT_EQ (log.names (c.page), "listening writing words");
        if (c.hold)
        {
            EXPECT_GT (seconds, split) << "the whole file was heard";
        }
        else
        {
            EXPECT_LT (seconds, split) << "ended by the quiet after the words";
        }
    }
}

TEST (VoiceDictation, HoldEndsAfterThirtySecondsAndAMuteMicrophoneIsReported)
{
    RealModels models;
    REQUIRE_REAL_MODELS (models);
    Mic::setConfirmation (quorvane::test::answering (true));
    PageLog log;
    Pages pages (log.send());
    quorvane::test::FakeInput::Config hum, mute;
    hum.feed = true; // a steady non-zero input: no speech, no exact zeros
    const struct
    {
        quorvane::test::FakeInput::Config device;
        const char* op;
        double atLeast;
        juce::String names, message;
    } cases[] = {
        { mute, "start", 2.0, "listening error", "The microphone stopped sending audio." },
        { hum, "hold", 30.0, "listening nothing", "Didn't hear anything. Click the mic and talk, or type." },
    };
    int page = 10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.op);
        pages.getService().setDevice (quorvane::test::FakeInput::factory (c.device));
        pages.handle (request (++page, "start"));
        if (juce::String (c.op) == "hold")
            pages.handle (request (page, "hold"));
        const auto start = juce::Time::getMillisecondCounter();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return log.ended (page); }, 60000));
        EXPECT_GE ((juce::Time::getMillisecondCounter() - start) / 1000.0, c.atLeast);
        EXPECT_EQ (log.names (page), c.names);
        EXPECT_EQ (log.events (page).back()["message"].toString(), c.message);
    }
    pages.getService().setDevice (Mic::defaultDevice());
    Mic::setConfirmation ({});
}
