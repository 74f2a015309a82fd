/*
 * Drives Pages the way an editor does: JSON requests go in through handle(), the message loop runs
 * while a take works, and the tests then compare the logged events and replies with the files left
 * in a temporary effect folder. Audio comes from a WAV file named by an environment variable
 * (TestWav) or from a FakeInput factory handed to Pages. The tests with a fake device also go
 * through the one confirmation that all of rack::voice::Mic shares, so they install theirs before
 * the first start and take it away at the end. In each test the Editor is declared before its
 * Pages, because Pages calls back into it and so has to be destroyed first.
 */
#include "../voice/VoiceTestSupport.h"
#include "editor/EffectPages.h"
#include "JuceTestSupport.h"
#include "mic/Pages.h"
#include "voice/Capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <dirent.h>

using namespace rack::mic;
using quorvane::test::FakeInput;
using quorvane::test::runMessageLoopUntil;
using quorvane::test::ScopedEnv;

namespace
{
/** An effect's folders and the editor's two functions for them: the page log and the editor's own
    path rules for a page's "data/" paths (writable). Beside the effect's folders lies `outside`,
    which no take may touch. */
struct Editor : quorvane::test::PageLog
{
    // createTempFile only picks an unused name, and the constructor makes the folders. The members
    // below are built from this one, so their order of declaration matters.
    juce::File effect = juce::File::createTempFile ("effect");
    WclapNode::Folders folders { effect.getChildFile ("presets"), effect.getChildFile ("data") };
    juce::File data = folders.data;
    juce::File outside = effect.getChildFile ("outside");

    // The three names are the events that end a take, which is what ended() waits for. "recording"
    // and "level" are not among them, so a take that is still running doesn't count as ended.
    Editor() : quorvane::test::PageLog { "mic", { "done", "error", "cancelled" }, {} }
    {
        data.createDirectory();
        folders.presets.createDirectory();
        outside.createDirectory();
    }
    ~Editor() { effect.deleteRecursively(); }

    Pages::Resolve resolve()
    {
        // The page number is ignored: all pages of this editor share one effect's folders. The
        // data folder goes along with the file as the root that the take has to stay in. The
        // lambda holds `this`, so it must not be called once the Editor is gone.
        return [this] (int, const juce::String& path) { return Pages::Resolved { rack::pages::fileInFolders (folders, path, true), data }; };
    }

    /** Plants a relative link in the data folder, as the effect's guest code can. */
    bool link (const juce::String& name, const juce::String& to) const
    {
        // The target is stored as it is written and looked up from the folder that holds the link,
        // so "../outside" in the data folder means the effect's `outside`. It need not exist,
        // which is how the tests make dangling links.
        return ::symlink (to.toRawUTF8(), data.getChildFile (name).getFullPathName().toRawUTF8()) == 0;
    }

    /** What `folder` holds as the file system sees it, sorted: folders end in "/", links in "@". */
    static juce::String namesIn (const juce::File& folder)
    {
        juce::StringArray names;
        // A folder that can't be opened gives an empty string, the same as an empty folder.
        if (auto* dir = ::opendir (folder.getFullPathName().toRawUTF8()))
        {
            while (auto* e = ::readdir (dir))
            {
                const auto name = juce::String::fromUTF8 (e->d_name);
                struct stat info {};
                // lstat looks at the link itself. With stat, a dangling link would fail and be
                // left out, and a link to a folder would be listed as a folder.
                if (name == "." || name == ".." || ::lstat (folder.getChildFile (name).getFullPathName().toRawUTF8(), &info) != 0)
                    continue;
                // A folder "moved" and a link "takes" come out as "moved/ takes@".
                names.add (name + (S_ISLNK (info.st_mode) ? "@" : S_ISDIR (info.st_mode) ? "/" : ""));
            }
            ::closedir (dir);
        }
        names.sort (false);
        return names.joinIntoString (" ");
    }

    // True when the plain files in the data folder are exactly `names`, in any order. Folders are
    // not counted and not searched, so tests that care about those, or about links, use namesIn
    // instead.
    bool onlyTheTakes (juce::StringArray names) const
    {
        juce::StringArray present;
        for (auto& f : data.findChildFiles (juce::File::findFiles, false))
            present.add (f.getFileName());
        present.sort (false);
        names.sort (false);
        return present == names;
    }
};

// Builds a page's message from an operation and its own fields. The common fields are set last and
// so win over the same names in `json`. "req" is 1 in every request, which is why each expected
// reply carries "req": 1.
juce::var request (int page, const juce::String& op, const juce::String& json = "{}")
{
    auto v = juce::JSON::parse (json);
    // Text that doesn't parse to an object becomes an empty one, since the properties below need
    // an object to go on.
    if (! v.isObject())
        v = juce::var (new juce::DynamicObject());
    auto* o = v.getDynamicObject();
    o->setProperty ("type", "mic");
    o->setProperty ("id", page);
    o->setProperty ("req", 1);
    o->setProperty ("op", op);
    return v;
}

/** A 48 kHz test file for the takes to play (a quiet tone). */
struct TestWav
{
    juce::File file = juce::File::createTempFile (".wav");
    // Made in the constructor's body, after the file is written, so the variable never names a
    // file that isn't there yet.
    std::unique_ptr<ScopedEnv> env;
    explicit TestWav (double seconds = 5.0, double rate = 48000.0)
    {
        quorvane::test::writeWav (file, rate, quorvane::test::sine (rate, seconds, 220.0, 0.5f));
        env = std::make_unique<ScopedEnv> ("QUORVANE_MIC_TEST_WAV", file.getFullPathName());
    }
    ~TestWav() { file.deleteFile(); }
};

// What a WAV file's header says. The -1 stands until a reader has been made, and no real length
// equals it, so an unreadable file can't pass for an empty one.
struct WavInfo
{
    juce::int64 frames = -1;
    unsigned channels = 0;
    unsigned bits = 0;
    bool floating = false;
    double rate = 0.0;
};

WavInfo readWav (const juce::File& f)
{
    WavInfo info;
    juce::WavAudioFormat wav;
    // The reader takes over the stream, hence release(). The `true` has the format delete the
    // stream itself when it can't make a reader from it.
    std::unique_ptr<juce::AudioFormatReader> r (wav.createReaderFor (f.createInputStream().release(), true));
    if (r != nullptr)
        info = { r->lengthInSamples, r->numChannels, r->bitsPerSample, r->usesFloatingPointData, r->sampleRate };
    return info;
}
} // namespace

TEST (MicTakes, ATakeAtItsLimitIsAWholeMonoFloatFile)
{
    TestWav wav;
    Editor editor;
    Pages pages (editor.send(), editor.resolve());

    // At 48 kHz, 2 seconds are 96000 frames, the count that the done event and the file both have
    // to show.
    pages.handle (request (3, "start", R"({"path": "data/take.wav", "maxSeconds": 2})"));
    // The reply comes within handle(), before the message loop has run. It carries the take's
    // number, which counts from 1 in a new Pages.
    EXPECT_EQ (editor.lastReply(), R"({"type": "reply", "req": 1, "ok": true, "error": "", "take": 1})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }, 20000));

    EXPECT_EQ (editor.names (3), "recording done");
    // The events are compared as whole JSON text, so an added, missing or reordered property fails
    // here as well as a wrong value.
    EXPECT_EQ (juce::JSON::toString (editor.events (3, "recording")[0], true),
               R"({"type": "mic", "event": "recording", "take": 1, "device": "file: )" + wav.file.getFileName()
                   + R"(", "sampleRate": 48000.0})");
    EXPECT_EQ (juce::JSON::toString (editor.events (3, "done")[0], true),
               R"({"type": "mic", "event": "done", "take": 1, "path": "data/take.wav", "sampleRate": 48000.0, "frames": 96000, )"
               R"("seconds": 2.0, "full": true, "message": "That's the longest a take can be."})");

    // Levels: one 10 ms peak per 480 frames, each to three decimals, the length growing.
    const auto levels = editor.events (3, "level");
    // More than 20 events in a take of 2 seconds: the page's meter gets more than ten updates a
    // second.
    ASSERT_GT (levels.size(), 20u);
    size_t peaks = 0;
    double seconds = 0.0;
    for (auto& l : levels)
    {
        peaks += (size_t) l["peaks"].size();
        EXPECT_GE ((double) l["seconds"], seconds);
        seconds = l["seconds"];
        // A 220 Hz tone has two full periods in any 10 ms, so a level taken over that much audio
        // reaches the tone's amplitude of 0.5. The tolerance is one step of the three decimals
        // sent.
        EXPECT_NEAR ((double) l["level"], 0.5, 0.001);
    }
    EXPECT_LE (peaks, 200u); // 96000 / 480; the peaks after the last level event are not sent
    // The lower bound asks for more than half of the 200 possible peaks, so a take that sends only
    // a few of them fails.
    EXPECT_GT (peaks, 100u);

    const auto info = readWav (editor.data.getChildFile ("take.wav"));
    EXPECT_EQ (info.frames, 96000);
    EXPECT_EQ (info.channels, 1u);
    EXPECT_EQ (info.bits, 32u);
    EXPECT_TRUE (info.floating);
    EXPECT_TRUE (editor.onlyTheTakes ({ "take.wav" })) << "no temporary file left";
    // 0 means that no take is running. It has to be back at 0 once the end has been told.
    EXPECT_EQ (pages.getTake(), 0);
}

TEST (MicTakes, ATestFileShorterThanTheTakeIsFollowedBySilence)
{
    // 0.25 s at 8 kHz are 2000 samples, a quarter of the one-second take below.
    TestWav wav (0.25, 8000.0);
    Editor editor;
    Pages pages (editor.send(), editor.resolve());
    pages.handle (request (3, "start", R"({"path": "data/take.wav", "maxSeconds": 1})"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }, 20000));
    EXPECT_EQ (editor.names (3), "recording done");

    std::vector<float> samples;
    double rate = 0.0;
    ASSERT_TRUE (rack::voice::readMonoFile (editor.data.getChildFile ("take.wav"), samples, rate));
    // One second gives 8000 samples because the take keeps the rate of its source. At 48 kHz it
    // would hold 48000.
    ASSERT_EQ (samples.size(), 8000u);
    EXPECT_EQ (rate, 8000.0);
    const auto tone = quorvane::test::sine (8000.0, 0.25, 220.0, 0.5f);
    // The floats are compared exactly, so any gain, resampling or rounding on the way to the file
    // would show.
    EXPECT_TRUE (std::equal (tone.begin(), tone.end(), samples.begin())) << "the file as it is";
    // Silence starts at sample 2000, right where the tone ends: the file is neither repeated nor
    // faded out.
    EXPECT_TRUE (std::all_of (samples.begin() + 2000, samples.end(), [] (float v) { return v == 0.0f; }));

    // An 8 kHz take makes one peak per 80 samples.
    size_t peaks = 0;
    for (auto& l : editor.events (3, "level"))
        peaks += (size_t) l["peaks"].size();
    // 8000 samples / 80 = 100 peaks. A fixed 480 samples per peak would give only 16 and fail the
    // lower bound.
    EXPECT_LE (peaks, 100u);
    EXPECT_GT (peaks, 50u);
}

TEST (MicTakes, StopKeepsCancelDiscardsAndAnOlderTakeSurvivesACancel)
{
    TestWav wav;
    Editor editor;
    Pages pages (editor.send(), editor.resolve());
    const auto target = editor.data.getChildFile ("take.wav");
    // Text that is no WAV file shows at once whether anything has written to the target, even a
    // header alone.
    target.replaceWithText ("an older take");

    // Without "maxSeconds" the take runs on until a request ends it.
    pages.handle (request (3, "start", R"({"path": "data/take.wav"})"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.events (3, "level").size() >= 3; }));
    pages.handle (request (3, "cancel"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }, 10000));
    EXPECT_EQ (editor.names (3), "recording cancelled");
    // The older file is still whole after a cancel because the take is written under a temporary
    // name and gets to the target only when it is kept.
    EXPECT_EQ (target.loadFileAsString(), "an older take");
    EXPECT_TRUE (editor.onlyTheTakes ({ "take.wav" }));

    // Forgets the first take's events. Otherwise ended (3) would be true at once from its
    // "cancelled", and names (3) would list both takes.
    editor.sent.clear();
    pages.handle (request (3, "start", R"({"path": "data/take.wav"})"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.events (3, "level").size() >= 10; }));
    pages.handle (request (4, "stop")); // not the owner: the take goes on
    pages.handle (request (4, "cancel"));
    // A page that doesn't own the take still gets "ok": asking to end a take that isn't its own is
    // no error, it just does nothing.
    EXPECT_EQ (editor.lastReply(), R"({"type": "reply", "req": 1, "ok": true, "error": ""})");
    // A stop that was wrongly obeyed needs the message loop to deliver its event, so the loop runs
    // for a while before the check that nothing ended.
    quorvane::test::runMessageLoopFor (100);
    EXPECT_FALSE (editor.ended (3));
    pages.handle (request (3, "stop"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }, 10000));
    EXPECT_EQ (editor.names (3), "recording done");
    const auto done = editor.events (3, "done")[0];
    // `full` and the message belong to a take that reached its limit. One that was stopped by its
    // page carries `full` as false and no message at all.
    EXPECT_FALSE ((bool) done["full"]);
    EXPECT_FALSE (done.hasProperty ("message"));
    EXPECT_EQ (readWav (target).frames, (juce::int64) done["frames"]);
    // 4800 frames are 0.1 s at 48 kHz, a low mark that ten level events have surely passed.
    EXPECT_GT ((juce::int64) done["frames"], 4800);
}

TEST (MicTakes, ANewStartEndsTheRunningTakeFirst)
{
    TestWav wav;
    Editor editor;
    Pages pages (editor.send(), editor.resolve());
    pages.handle (request (3, "start", R"({"path": "data/a.wav"})"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! editor.events (3, "recording").empty(); }));
    pages.handle (request (5, "start", R"({"path": "data/b.wav", "maxSeconds": 0.3})"));
    // The new page owns the take as soon as handle() returns, though the replaced take may still
    // be ending.
    EXPECT_EQ (pages.getOwnerPage(), 5);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (5); }, 10000));

    int cancelledAt = -1, recordingAt = -1;
    // The log holds the messages to all pages in the order they were sent, so positions in it can
    // be compared across pages.
    for (int i = 0; i < (int) editor.sent.size(); ++i)
    {
        const auto& [page, m] = editor.sent[(size_t) i];
        if (page == 3 && m["event"] == juce::var ("cancelled"))
            cancelledAt = i;
        if (page == 5 && m["event"] == juce::var ("recording"))
            recordingAt = i;
    }
    // Needed for the comparison after it: with no "cancelled" in the log, -1 would count as
    // earlier than any "recording". A missing "recording" fails there by itself, as no index is
    // below -1.
    ASSERT_GE (cancelledAt, 0);
    EXPECT_LT (cancelledAt, recordingAt);
    // Takes are numbered through the whole Pages and not for each page, so page 5's first take is
    // number 2.
    EXPECT_EQ (editor.events (5, "recording")[0]["take"], juce::var (2));
    EXPECT_TRUE (editor.onlyTheTakes ({ "b.wav" }));
}

TEST (MicTakes, NothingOfAReplacedTakeWaitsOnTheMessageThread)
{
    // A device that is slow to let go (held until the test lets it go) holds up the replaced
    // take's own thread, and the new take records only after it, but the start returns at once.
    rack::voice::Mic::setConfirmation (quorvane::test::answering (true));
    Editor editor;
    FakeInput::Config slow;
    slow.feed = true;
    // Shared between the test and the fake device: the test clears `held` to let the device stop,
    // and `ended` counts the stops that got through.
    const auto held = std::make_shared<FakeInput::HeldStop>();
    slow.heldStop = held;
    Pages pages (editor.send(), editor.resolve(), FakeInput::factory (slow));
    pages.handle (request (3, "start", R"({"path": "data/a.wav"})"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! editor.events (3, "recording").empty(); }));

    pages.handle (request (5, "start", R"({"path": "data/b.wav", "maxSeconds": 0.3})"));
    // Still 0 right after handle() returns, so the start did not sit through the old device's stop
    // on this thread.
    EXPECT_EQ (held->ended.load(), 0) << "the start waited for the replaced take's device";
    quorvane::test::runMessageLoopFor (200);
    EXPECT_TRUE (editor.events (5, "recording").empty()) << "the new take recorded before the old one let go";
    // Only now can the first take finish. The second one, which has waited for it, then records
    // its 0.3 s and ends by itself.
    held->held = false;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (5); }, 20000));
    EXPECT_EQ (editor.names (3), "recording cancelled");
    EXPECT_EQ (editor.names (5), "recording done");
    rack::voice::Mic::setConfirmation ({});
}

TEST (MicTakes, ACancelledTakeIsDeletedAsItStands)
{
    // Its file is never finished (header, sync, reading it back): the header written at its start
    // still says no frames, though the file already holds some.
    TestWav wav;
    Editor editor;
    Pages pages (editor.send(), editor.resolve());
    pages.handle (request (3, "start", R"({"path": "data/take.wav"})"));
    // Ten level events give the take time to get audio into the file and not just the header.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.events (3, "level").size() >= 10; }));
    // Opened before the cancel on purpose: an open descriptor still reads the file after its name
    // has been deleted, so the bytes can be looked at as the take left them.
    const int fd = ::open (editor.data.getChildFile ("take.partial").getFullPathName().toRawUTF8(), O_RDONLY);
    ASSERT_GE (fd, 0);
    pages.handle (request (3, "cancel"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }, 10000));
    EXPECT_EQ (editor.names (3), "recording cancelled");

    unsigned char header[8] {};
    struct stat info {};
    ASSERT_EQ (::pread (fd, header, 8, 0), 8);
    ASSERT_EQ (::fstat (fd, &info), 0);
    ::close (fd);
    // Bytes 4 to 7 of a WAV file hold its size, lowest byte first, without the first 8 bytes. A
    // finished file is therefore this number plus 8 bytes long.
    const auto riffBytes = (off_t) header[4] | (off_t) header[5] << 8 | (off_t) header[6] << 16 | (off_t) header[7] << 24;
    // 16384 bytes are 4096 mono float frames, so the file has to hold at least that much more than
    // its header admits.
    EXPECT_GT (info.st_size, riffBytes + 8 + 16384) << "frames were written";
    EXPECT_LT (riffBytes, 100) << "the header was never finished";
    // namesIn and not onlyTheTakes, so that a folder or link left behind would count too.
    EXPECT_EQ (Editor::namesIn (editor.data), juce::String());
}

TEST (MicTakes, TakesThatGiveUpOnTheQuestionLeaveNoWaiterBehind)
{
    Editor editor;
    quorvane::test::HeldQuestion question;
    rack::voice::Mic::setConfirmation (question.confirmation());
    FakeInput::Config working;
    working.feed = true;
    Pages pages (editor.send(), editor.resolve(), FakeInput::factory (working));

    // Each start replaces the take before it while the question is still open, so pages 3 and 4
    // have to end without an answer and page 5 is left waiting.
    for (int page : { 3, 4, 5 })
        pages.handle (request (page, "start", R"({"path": "data/take.wav"})"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3) && editor.ended (4); }));
    // Polled, because the replaced takes leave the question on their own threads and the count may
    // drop a little later.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack::voice::Mic::waitersForAnswer() == 1; }));
    EXPECT_EQ (question.asked->load(), 1) << "one question for all";
    pages.handle (request (5, "cancel"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (5); }));
    // Read without polling: a take must have left the question before its page is told that it
    // ended.
    EXPECT_EQ (rack::voice::Mic::waitersForAnswer(), 0);
    // No "recording" comes before "cancelled", as none of these takes got as far as opening its
    // device.
    EXPECT_EQ (editor.names (3) + " / " + editor.names (4) + " / " + editor.names (5), "cancelled / cancelled / cancelled");
    rack::voice::Mic::setConfirmation ({});
}

TEST (MicTakes, TheTemporaryFileTakesAFreeName)
{
    TestWav wav;
    Editor editor;
    Pages pages (editor.send(), editor.resolve());
    const auto existing = editor.data.getChildFile ("take.partial");
    existing.replaceWithText ("someone else's");
    pages.handle (request (3, "start", R"({"path": "data/take.wav", "maxSeconds": 0.5})"));
    // The temporary file has to exist by the time "recording" is sent, as the next check looks for
    // it right away.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! editor.events (3, "recording").empty(); }));
    EXPECT_TRUE (editor.data.getChildFile ("take (2).partial").existsAsFile());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }, 10000));
    EXPECT_EQ (editor.names (3), "recording done");
    EXPECT_EQ (existing.loadFileAsString(), "someone else's");
    EXPECT_TRUE (editor.onlyTheTakes ({ "take.wav", "take.partial" }));
}

TEST (MicTakes, LinksPlantedInTheDataFolderLeadNowhere)
{
    // The effect's guest code can make relative links in its data folder and its page then ask for
    // takes at their names: nothing of a take is ever made through a link.
    TestWav wav;
    const struct
    {
        const char* link;
        const char* op;
        const char* data; // what the data folder holds afterwards
    } cases[] = {
        { "take.partial", "stop", "take.partial@ take.wav" }, // a dangling link is no free name
        { "take.partial", "cancel", "take.partial@" },
        { "take.wav", "stop", "take.wav" }, // the take replaces the link itself
        { "take.wav", "cancel", "take.wav@" },
    };
    // Each case gets a new Editor, so no link or take from an earlier case can change the names
    // found.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.link) + " " + c.op);
        Editor editor;
        // `outside` exists but "stolen.wav" doesn't, so opening the link for writing would create
        // that file. The check that `outside` is empty catches this.
        ASSERT_TRUE (editor.link (c.link, "../outside/stolen.wav"));
        Pages pages (editor.send(), editor.resolve());
        pages.handle (request (3, "start", R"({"path": "data/take.wav"})"));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.events (3, "level").size() >= 3; }));
        // Only a link at the temporary name pushes the take on to the next one. A link at
        // "take.wav" doesn't matter until the take is kept.
        if (juce::String (c.link) == "take.partial")
        {
            EXPECT_TRUE (editor.data.getChildFile ("take (2).partial").existsAsFile());
        }
        pages.handle (request (3, c.op));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }, 10000));
        EXPECT_EQ (editor.names (3), juce::String ("recording ") + (juce::String (c.op) == "stop" ? "done" : "cancelled"));
        EXPECT_EQ (Editor::namesIn (editor.outside), juce::String());
        EXPECT_EQ (Editor::namesIn (editor.data), juce::String (c.data));
    }
}

TEST (MicTakes, TheCheckedFolderIsWrittenEvenWhenALinkTakesItsPlaceMeanwhile)
{
    // The question to the user holds the take between the check of its path and its first file,
    // while the guest swaps the folder for a link that leads out.
    Editor editor;
    FakeInput::Config working;
    working.feed = true;
    Pages pages (editor.send(), editor.resolve(), FakeInput::factory (working));
    ASSERT_TRUE (editor.data.getChildFile ("takes").createDirectory());
    const struct
    {
        const char* path;
        std::function<bool()> swap;
        const char* events;
        const char* data;
    } cases[] = {
        // An existing folder moved aside: the take goes where the check found it.
        { "data/takes/one.wav",
          [&] { return editor.data.getChildFile ("takes").moveFileTo (editor.data.getChildFile ("moved")) && editor.link ("takes", "../outside"); },
          "recording done", "moved/ takes@" },
        // A folder still to be made: a link in its place is refused.
        { "data/fresh/two.wav", [&] { return editor.link ("fresh", "../outside"); }, "error", "fresh@ moved/ takes@" },
    };
    // Counted up before each start, so the cases run as pages 4 and 5. The error read after the
    // loop is therefore page 5's.
    int page = 3;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        // Each case needs a question of its own. The second one waits to be asked again, so
        // installing a confirmation must also drop the answer given to the first.
        quorvane::test::HeldQuestion question;
        rack::voice::Mic::setConfirmation (question.confirmation());
        pages.handle (request (++page, "start", juce::String (R"({"maxSeconds": 0.3, "path": ")") + c.path + "\"}"));
        // Once the question is asked, the path has been checked but nothing has been written. This
        // is the moment in which the swap has to happen.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return question.asked->load() == 1; }));
        ASSERT_TRUE (c.swap());
        (*question.answer) (true);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (page); }, 10000));
        EXPECT_EQ (editor.names (page), juce::String (c.events));
        EXPECT_EQ (Editor::namesIn (editor.outside), juce::String());
        // Both cases share one data folder, so the second list still has the first case's "moved/"
        // and "takes@".
        EXPECT_EQ (Editor::namesIn (editor.data), juce::String (c.data));
    }
    // The first take followed the folder itself and not its name: it lies in "moved", though the
    // page asked for "data/takes/one.wav".
    EXPECT_EQ (Editor::namesIn (editor.data.getChildFile ("moved")), "one.wav");
    EXPECT_EQ (editor.events (5, "error")[0]["message"].toString(),
               "The recording couldn't be written in " + editor.data.getChildFile ("fresh").getFullPathName() + ".");
    rack::voice::Mic::setConfirmation ({});
}

TEST (MicTakes, StartIsRefusedForPathsThatAreNoWavFileInTheDataFolder)
{
    TestWav wav;
    Editor editor;
    Pages pages (editor.send(), editor.resolve());
    // In turn: another file type, a path that climbs out of the data folder, the effect's other
    // folder, no path, and a name without an extension.
    for (auto* path : { "data/take.mp3", "data/../take.wav", "presets/take.wav", "", "data/take" })
    {
        auto* extra = new juce::DynamicObject();
        extra->setProperty ("path", path);
        pages.handle (request (3, "start", juce::JSON::toString (juce::var (extra))));
        // The refusal is in the reply itself, so the page needn't wait for an event and no take is
        // made.
        EXPECT_EQ (editor.lastReply(), R"({"type": "reply", "req": 1, "ok": false, "error": "not a WAV file in its data folder"})")
            << path;
    }
    // An operation that Pages doesn't know gets an error reply of its own instead of being
    // dropped, so a page can tell that it isn't supported.
    pages.handle (request (3, "record"));
    EXPECT_EQ (editor.lastReply(), R"({"type": "reply", "req": 1, "ok": false, "error": "this version of Orlix can't mic record"})");
    EXPECT_EQ (pages.getTake(), 0);
}

TEST (MicTakes, LimitsAndLevelsAsThePageSeesThem)
{
    // Pairs of what is asked and what is given: zero and below mean the default of 300 s, 0.05 is
    // raised to the least length of 0.1, 9000 is cut to 600, and 12.5 passes unchanged.
    const std::pair<double, double> seconds[] = { { -5, 300 }, { 0, 300 }, { 0.05, 0.1 }, { 9000, 600 }, { 12.5, 12.5 } };
    for (auto [asked, got] : seconds)
        EXPECT_EQ (Pages::clampSeconds (asked), got) << asked;

    Event level;
    level.kind = Event::Kind::level;
    level.take = 4;
    level.level = 0.123456f;
    // These round to the ends of the scale at three decimals: 0.0004 becomes 0.0 and 0.9996
    // becomes 1.0.
    level.peaks = { 0.0004f, 0.9996f };
    level.seconds = 1.5;
    // A path is passed in but not sent: a level event leaves it out.
    EXPECT_EQ (juce::JSON::toString (Pages::eventObject (level, "data/x.wav"), true),
               R"({"type": "mic", "event": "level", "take": 4, "level": 0.123, "peaks": [0.0, 1.0], "seconds": 1.5})");
    Event error;
    error.kind = Event::Kind::error;
    error.take = 4;
    error.message = "Nothing came from the microphone.";
    EXPECT_EQ (juce::JSON::toString (Pages::eventObject (error, {}), true),
               R"({"type": "mic", "event": "error", "take": 4, "message": "Nothing came from the microphone."})");
}

TEST (MicTakes, TheMicrophoneIsAskedForOnceAndARefusalSticks)
{
    Editor editor;
    auto asked = std::make_shared<std::atomic<int>> (0);
    rack::voice::Mic::setConfirmation (quorvane::test::answering (false, asked));
    FakeInput::Config working;
    working.feed = true;
    Pages pages (editor.send(), editor.resolve(), FakeInput::factory (working));

    pages.handle (request (3, "status"));
    // Asking for the status doesn't bring up the question. Until the user has answered, the
    // microphone counts as available.
    EXPECT_EQ (editor.lastReply(), R"({"type": "reply", "req": 1, "ok": true, "error": "", "available": true, "why": ""})");
    pages.handle (request (3, "start", R"({"path": "data/take.wav"})"));
    // The first start is accepted, since the answer isn't known yet, so its refusal comes later as
    // an event. The second start finds the refusal on record and gets it in its reply.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }));
    const juce::String denied = "This app isn't allowed to use the microphone. Turn it on in System Settings > Privacy & Security > Microphone.";
    EXPECT_EQ (editor.names (3), "error");
    EXPECT_EQ (editor.events (3)[0]["message"].toString(), denied);

    pages.handle (request (3, "status"));
    EXPECT_EQ (editor.lastReply(), R"({"type": "reply", "req": 1, "ok": true, "error": "", "available": false, "why": ")" + denied + "\"}");
    pages.handle (request (3, "start", R"({"path": "data/take.wav"})"));
    EXPECT_EQ (editor.lastReply(),
               R"({"type": "reply", "req": 1, "ok": false, "error": ")" + denied + R"(", "available": false, "why": ")" + denied + "\"}");
    // Two starts and two status requests, but the user was asked once.
    EXPECT_EQ (asked->load(), 1);
    EXPECT_TRUE (editor.onlyTheTakes ({}));
    rack::voice::Mic::setConfirmation ({});
}

TEST (MicTakes, ACancelWhileTheUserIsAskedEndsTheTake)
{
    Editor editor;
    quorvane::test::HeldQuestion question;
    rack::voice::Mic::setConfirmation (question.confirmation());
    FakeInput::Config working;
    working.feed = true;
    Pages pages (editor.send(), editor.resolve(), FakeInput::factory (working));

    pages.handle (request (3, "start", R"({"path": "data/take.wav"})"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return question.asked->load() == 1; }));
    pages.handle (request (3, "cancel"));
    // The question stays open all along: a take that waited for its answer would never end.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }, 20000));
    EXPECT_EQ (editor.names (3), "cancelled");

    (*question.answer) (true); // the answer comes late: it is kept for the next take, this one stays ended
    quorvane::test::runMessageLoopFor (200);
    EXPECT_EQ (editor.names (3), "cancelled");
    // The late answer is stored though no take was waiting for it any more, so the next start
    // needn't ask again.
    EXPECT_EQ (rack::voice::Mic::permission(), rack::voice::Mic::Permission::granted);
    EXPECT_TRUE (editor.onlyTheTakes ({}));
    rack::voice::Mic::setConfirmation ({});
}

TEST (MicTakes, MicrophoneFailuresEndTheTakeWithTheirSentence)
{
    // `mute` keeps the defaults: it opens without failure and, with `feed` left off, delivers no
    // audio.
    FakeInput::Config missing, mute, working;
    missing.openFailure = FakeInput::Failure::noDevice;
    working.feed = true;
    // `mute` opens but never calls back: after 2 s the take ends with what it has (nothing).
    struct Case
    {
        FakeInput::Config device;
        juce::String events, message;
    };
    const Case cases[] = {
        { missing, "error", "No microphone is chosen as this Mac's input (System Settings > Sound > Input)." },
        { mute, "recording error", "The microphone stopped sending audio." },
    };
    for (const auto& c : cases)
    {
        rack::voice::Mic::setConfirmation (quorvane::test::answering (true));
        Editor editor;
        Pages pages (editor.send(), editor.resolve(), FakeInput::factory (c.device));
        pages.handle (request (3, "start", R"({"path": "data/take.wav"})"));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }, 15000));
        EXPECT_EQ (editor.names (3), c.events);
        // The error is the last event in both cases but the first in only one, hence back().
        EXPECT_EQ (editor.events (3).back()["message"].toString(), c.message);
        EXPECT_TRUE (editor.onlyTheTakes ({}));
    }

    // A working microphone records its device's name and samples.
    Editor editor;
    // The microphone is still allowed here: the confirmation from the last round of the loop stays
    // in place until the end of the test.
    Pages pages (editor.send(), editor.resolve(), FakeInput::factory (working));
    pages.handle (request (3, "start", R"({"path": "data/take.wav", "maxSeconds": 0.5})"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }, 15000));
    EXPECT_EQ (editor.names (3), "recording done");
    EXPECT_EQ (editor.events (3, "recording")[0]["device"].toString(), "Fake input");
    // 0.5 s make 24000 frames at the fake input's 48 kHz.
    EXPECT_EQ (readWav (editor.data.getChildFile ("take.wav")).frames, 24000);
    rack::voice::Mic::setConfirmation ({});
}

TEST (MicTakes, AFolderThatCannotBeMadeIsReported)
{
    TestWav wav;
    Editor editor;
    // A plain file where the path needs a folder, so making that folder must fail.
    editor.data.getChildFile ("file").replaceWithText ("in the way");
    // A resolver of its own returns the path without the editor's path rules, so what the test
    // sees is the failure to make the folder and not a refusal of the path.
    Pages pages (editor.send(), [&] (int, const juce::String&) { return Pages::Resolved { editor.data.getChildFile ("file/take.wav"), editor.data }; });
    pages.handle (request (3, "start", R"({"path": "data/file/take.wav"})"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }));
    EXPECT_EQ (editor.names (3), "error");
    EXPECT_EQ (editor.events (3)[0]["message"].toString(),
               "The recording couldn't be written in " + editor.data.getChildFile ("file").getFullPathName() + ".");
}

TEST (MicTakes, AWriteThatFailsLeavesNoHalfFile)
{
    // A file size limit stands in for a full disk: the take's writes past 64 KiB fail.
    TestWav wav;
    Editor editor;
    const auto target = editor.data.getChildFile ("take.wav");
    target.replaceWithText ("an older take");
    struct rlimit saved {};
    ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &saved), 0);
    // Going past the limit raises SIGXFSZ, which by default ends the whole process. When it is
    // ignored, the write fails with an error that the take can report.
    const auto oldHandler = std::signal (SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Two seconds need 96000 * 4 = 384000 bytes, so the limit is met after about a third of a
    // second. Only the soft limit is lowered, because an ordinary process may raise it again up to
    // the hard one.
    small.rlim_cur = 65536;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &small), 0);
    {
        Pages pages (editor.send(), editor.resolve());
        pages.handle (request (3, "start", R"({"path": "data/take.wav", "maxSeconds": 2})"));
        // Not an ASSERT, which would leave the test here on a timeout and keep the small limit for
        // every later test in the process. The checks wait until the limit and the signal handler
        // are back.
        runMessageLoopUntil ([&] { return editor.ended (3); }, 20000);
    }
    ::setrlimit (RLIMIT_FSIZE, &saved);
    std::signal (SIGXFSZ, oldHandler);

    EXPECT_EQ (editor.names (3), "recording error");
    EXPECT_EQ (editor.events (3).back()["message"].toString(), "The recording couldn't be written (is the disk full?).");
    // The failed take was still under its temporary name, so the older file was never touched.
    EXPECT_EQ (target.loadFileAsString(), "an older take");
    EXPECT_TRUE (editor.onlyTheTakes ({ "take.wav" }));
}

TEST (MicTakes, PagesOfTheEditorSteerAndOutliveNothing)
{
    TestWav wav;
    Editor editor;
    {
        Pages pages (editor.send(), editor.resolve());
        // Showing another page stops the take and keeps it.
        pages.handle (request (3, "start", R"({"path": "data/kept.wav"})"));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.events (3, "level").size() >= 3; }));
        // Showing the page that already owns the take changes nothing. Only another page stops it.
        pages.pageShown (3);
        quorvane::test::runMessageLoopFor (100);
        EXPECT_FALSE (editor.ended (3));
        pages.pageShown (6);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (3); }));
        EXPECT_EQ (editor.names (3), "recording done");

        // Removing the recording effect cancels it.
        pages.handle (request (4, "start", R"({"path": "data/gone.wav"})"));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.events (4, "level").size() >= 3; }));
        // Unlike a change of page, this throws the audio away: "gone.wav" is missing from the
        // files at the end.
        pages.effectRemoved (4);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return editor.ended (4); }));
        EXPECT_EQ (editor.names (4), "recording cancelled");

        // An editor that closes mid-take: the take is cancelled and the page hears nothing more.
        pages.handle (request (5, "start", R"({"path": "data/closing.wav"})"));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! editor.events (5, "recording").empty(); }));
    }
    // Counted after Pages is destroyed and before the loop runs again, so any message still on its
    // way to the page would raise the number.
    const auto heard = editor.events (5).size();
    quorvane::test::runMessageLoopFor (500);
    EXPECT_EQ (editor.events (5).size(), heard);
    // Only the take stopped by the change of page is kept. The other two leave neither their file
    // nor a temporary one.
    EXPECT_TRUE (editor.onlyTheTakes ({ "kept.wav" }));
}
