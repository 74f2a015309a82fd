// The headless host, run as a user runs it: its command line, what it prints, the audio it
// writes, and the state it saves and restores.
#include "HeadlessHost.h"
#include "JuceTestSupport.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

using quorvane::test::ScopedTemporaryHome;
using quorvane::test::TestResponse;
using quorvane::test::TestServer;

namespace
{
/** A temporary home with files to play, and the catalog on a local server. */
struct HostFixture : ::testing::Test
{
    // The address goes into this process's environment because the child that host() starts
    // inherits it. The server member already exists when this body runs, so its address is known
    // here.
    HostFixture()
    {
        server.route ("/wasm/catalog.json", TestResponse::ok (R"({"plugins":[]})", "application/json"));
        setenv ("QUORVANE_WASM_CATALOG", server.url ("/wasm/catalog.json").c_str(), 1);
    }
    // Unset before the server member is destroyed, so no later test in this process inherits the
    // address of a server that has ended.
    ~HostFixture() override { unsetenv ("QUORVANE_WASM_CATALOG"); }

    // Resolves a name inside the home folder without creating anything; tests use it for the files
    // they write and for the ones they expect the program to write.
    juce::File file (const char* name) const { return home.getFolder().getChildFile (name); }

    /** A stereo 16-bit WAV of `frames` frames: two different ramps. */
    juce::File writeWav (const char* name, int frames, double rate = 44100.0)
    {
        // The samples are sines peaking at 0.5 and 0.25, that is -6.0 and -12.0 dBFS. Different
        // levels and frequencies let a test notice swapped or mixed channels. The left channel
        // needs about 157 frames to reach its peak.
        const auto f = file (name);
        juce::AudioBuffer<float> b (2, frames);
        for (int i = 0; i < frames; ++i)
        {
            b.setSample (0, i, 0.5f * (float) std::sin (i * 0.01));
            b.setSample (1, i, -0.25f * (float) std::sin (i * 0.02));
        }
        auto stream = f.createOutputStream();
        juce::WavAudioFormat wav;
        // The writer takes over the released stream. Its destructor, run on return, completes the
        // WAV header, so the file is whole by the time the caller has it.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.release(), rate, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (b, 0, frames);
        return f;
    }

    static std::unique_ptr<juce::AudioFormatReader> read (const juce::File& f)
    {
        juce::WavAudioFormat wav;
        // With `true` the stream is deleted even when it holds no readable WAV; the result is then
        // null, so callers check it before use.
        return std::unique_ptr<juce::AudioFormatReader> (wav.createReaderFor (f.createInputStream().release(), true));
    }

    struct Run
    {
        // Stays -1 when the program could not be started, which matches neither 0 nor 2, the
        // statuses the tests expect.
        int status = -1;
        juce::String text;
    };

    /** Runs the program with these arguments (in the home folder) and waits for it. */
    Run host (const juce::StringArray& arguments)
    {
        juce::StringArray command { HOST_PROGRAM, "--no-progress" };
        command.addArray (arguments);
        juce::ChildProcess child;
        // The child inherits the working directory, which is why tests can pass bare names such as
        // "in.wav". The change applies to the whole test process and is not undone here.
        home.getFolder().setAsCurrentWorkingDirectory();
        if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return {};
        Run run;
        // Output is drained before waiting: a child that filled the pipe while nobody read it
        // would block and never exit. This read lasts until the output ends, so the 60 s limit
        // below covers only the exit after it.
        run.text = child.readAllProcessOutput();
        child.waitForProcessToFinish (60000);
        run.status = (int) child.getExitCode();
        return run;
    }

    // Declared before the server, so it is destroyed after it.
    ScopedTemporaryHome home;
    TestServer server;
};
} // namespace

TEST_F (HostFixture, MistakesOnTheCommandLineGetOneSentenceAndStatus2)
{
    writeWav ("in.wav", 100);
    file ("garbage.bin").replaceWithText ("not a chunk");
    // The chain files fail at different depths: one breaks off inside its first tag, one inside an
    // element, and one is well-formed XML with the wrong root.
    file ("notxml.xml").replaceWithText ("<QuorvaneRack");
    file ("cut.xml").replaceWithText ("<QuorvaneRack version=\"2\"><EFFECT bypassed=\"0\"><PLUGIN name=\"G\"/>");
    file ("other.xml").replaceWithText ("<SomethingElse/>");
    file ("notaudio.wav").replaceWithText ("RIFF but not really");
    // Unlike garbage.bin, this chunk has the framework's valid binary wrapping, so only its root
    // tag can tell that it isn't a rack state.
    juce::MemoryBlock foreign;
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("OtherPlugin"), foreign);
    file ("foreign.bin").replaceWithData (foreign.getData(), foreign.getSize());

    // `says` is a fragment, since a message may also carry a name or path. In the case with both
    // --state-in and --chain-in each file is bad too, yet the conflict between the options must be
    // what is reported.
    const struct
    {
        juce::StringArray arguments;
        const char* says;
    } cases[] = {
        { { "--frobnicate" }, "Unknown option \"--frobnicate\"" },
        { { "--in" }, "The option --in needs a value." },
        { { "--in", "missing.wav" }, "does not exist" },
        { { "--midi", "missing.mid" }, "does not exist" },
        { { "--block", "0" }, "--block takes a whole number" },
        { { "--block", "12x" }, "--block takes a whole number" },
        { { "--tempo", "fast" }, "--tempo takes beats per minute" },
        { { "--time-sig", "4/3" }, "--time-sig takes a time signature" },
        { { "--type", "fx" }, "is not four letters" },
        { { "--state-in", "garbage.bin" }, "is not a rack state" },
        { { "--state-in", "foreign.bin" }, "is not a rack state" },
        { { "--chain-in", "notxml.xml" }, "is not a rack chain" },
        { { "--chain-in", "cut.xml" }, "is not a rack chain" },
        { { "--chain-in", "other.xml" }, "is not a rack chain" },
        { { "--state-in", "garbage.bin", "--chain-in", "other.xml" }, "not both" },
        { { "--in", "notaudio.wav" }, "is not audio" },
        { { "--in", "in.wav", "--rate", "48000" }, "does not resample" },
    };
    for (const auto& c : cases)
    {
        const auto run = host (c.arguments);
        EXPECT_EQ (run.status, 2) << c.arguments.joinIntoString (" ") << "\n" << run.text;
        EXPECT_TRUE (run.text.contains (c.says)) << run.text;
        // Trimming drops the final line break, so a newline found here means a second line of
        // text.
        EXPECT_EQ (run.text.trim().indexOfChar ('\n'), -1) << "one line: " << run.text;
    }
}

TEST_F (HostFixture, TheEffectPassesTheInputThroughBlockByBlockAndSaysWhatItDid)
{
    // The 7 extra frames force a short last block: 44107 frames in blocks of 1000 make 44 full
    // ones and one of 107, hence the 45 expected below.
    const auto in = writeWav ("in.wav", 44100 + 7);
    // The test doesn't create the "out" folder; the program has to.
    const auto run = host ({ "--type", "aufx", "--in", "in.wav", "--out", "out/processed.wav", "--block", "1000" });
    ASSERT_EQ (run.status, 0) << run.text;
    EXPECT_TRUE (run.text.contains ("Quorvane Orlix FX (effect role")) << run.text;
    EXPECT_TRUE (run.text.contains ("buses: in Input (stereo), Sidechain (stereo, off); out Output (stereo); 2064 host parameters"))
        << run.text;
    EXPECT_TRUE (run.text.contains ("effects in chain: 0")) << run.text;
    EXPECT_TRUE (run.text.contains ("blocks processed: 45 (44107 frames")) << run.text;
    EXPECT_TRUE (run.text.contains ("peak in:  -6.0 dBFS left, -12.0 dBFS right")) << run.text;
    EXPECT_TRUE (run.text.contains ("peak out: -6.0 dBFS left, -12.0 dBFS right")) << run.text;
    EXPECT_TRUE (run.text.contains ("time taken: ")) << run.text;
    // The path was given relative but is printed in full.
    EXPECT_TRUE (run.text.contains ("output: " + file ("out/processed.wav").getFullPathName())) << run.text;

    const auto original = read (in);
    const auto processed = read (file ("out/processed.wav"));
    ASSERT_NE (processed, nullptr);
    EXPECT_EQ (processed->sampleRate, 44100.0);
    EXPECT_EQ (processed->bitsPerSample, 32u);
    ASSERT_EQ (processed->lengthInSamples, original->lengthInSamples);
    juce::AudioBuffer<float> a (2, 44107), b (2, 44107);
    original->read (&a, 0, 44107, 0, true, true);
    processed->read (&b, 0, 44107, 0, true, true);
    // Exact equality is fair here: a 16-bit sample fits a float without rounding, and the 32-bit
    // output keeps it.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 44107; ++i)
            ASSERT_EQ (a.getSample (c, i), b.getSample (c, i)) << c << " " << i;
}

TEST_F (HostFixture, TheInstrumentPlaysAMidiFileForItsLengthFromSilence)
{
    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 0.0);
    track.addEvent (juce::MidiMessage::noteOff (1, 60), 960.0); // two beats at 480 ticks a beat
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote (480);
    midi.addTrack (track);
    {
        // The scope closes the stream, so the file is completely written before the program reads
        // it.
        auto stream = file ("notes.mid").createOutputStream();
        ASSERT_TRUE (midi.writeTo (*stream));
    }
    writeWav ("ignored.wav", 10);

    // The tempo of 90 must not change the length. If it did, two beats would last 1.33 s and the
    // total would be about 74667 frames instead of 64000.
    const auto run = host ({ "--type", "aumu", "--midi", "notes.mid", "--rate", "32000", "--out", "out.wav", "--tempo", "90",
                             "--time-sig", "6/8" });
    ASSERT_EQ (run.status, 0) << run.text;
    EXPECT_TRUE (run.text.contains ("Quorvane Orlix (instrument role")) << run.text;
    EXPECT_TRUE (run.text.contains ("buses: in none; out Output (stereo); 2064 host parameters")) << run.text;
    // Two beats at the file's default 120 bpm, then one second.
    EXPECT_TRUE (run.text.contains ("(64000 frames, 2.00 s of audio)")) << run.text;
    // No chain is loaded, so nothing sounds the note: the peak is exactly 0, which is minus
    // infinity in decibels.
    EXPECT_TRUE (run.text.contains ("peak out: -inf dBFS left, -inf dBFS right")) << run.text;
    EXPECT_FALSE (run.text.contains ("peak in")) << "the instrument has no input: " << run.text;
    const auto out = read (file ("out.wav"));
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (out->lengthInSamples, 64000);
    EXPECT_EQ (out->sampleRate, 32000.0);
}

TEST_F (HostFixture, AChainFileAndTheStateItSavesComeBackTheSame)
{
    // Nothing is expected to answer at port 1 of this machine, so neither effect can be downloaded
    // and both must survive as saved data. Their slots, 0 to 1 and 2 to 4, don't overlap.
    file ("demo.xml").replaceWithText (R"(<?xml version="1.0" encoding="UTF-8"?>
<QuorvaneRack version="2" selected="1">
  <EFFECT bypassed="0" slotBase="0" slotCount="2">
    <PLUGIN name="Quorvane Gain Pan" descriptiveName="demo.gainpan" format="WCLAP" file="http://127.0.0.1:1/gainpan.wasm"/>
    <STATE>0.</STATE>
  </EFFECT>
  <EFFECT bypassed="1" slotBase="2" slotCount="3">
    <PLUGIN name="Quorvane Filter" descriptiveName="demo.filter" format="WCLAP" file="http://127.0.0.1:1/filter.wasm"/>
    <STATE>0.</STATE>
  </EFFECT>
  <MACROS shown="16" open="1"><MACRO index="2" name="Tone" value="0.5"/></MACROS>
</QuorvaneRack>)");

    const auto first = host ({ "--chain-in", "demo.xml", "--seconds", "0.1", "--state-out", "state.bin" });
    ASSERT_EQ (first.status, 0) << first.text;
    // The list keeps the chain's order and the bypass mark, and shows the names without their
    // "Quorvane " prefix.
    EXPECT_TRUE (first.text.contains ("effects in chain: 2\n  1. Gain Pan (not opened: kept as saved)\n"
                                      "  2. Filter (not opened: kept as saved) (bypassed)\n")) << first.text;
    EXPECT_TRUE (first.text.contains ("state saved: ")) << first.text;

    const auto second = host ({ "--state-in", "state.bin", "--seconds", "0.1", "--state-out", "again.bin" });
    ASSERT_EQ (second.status, 0) << second.text;
    EXPECT_TRUE (second.text.contains ("effects in chain: 2\n  1. Gain Pan (not opened: kept as saved)\n"
                                       "  2. Filter (not opened: kept as saved) (bypassed)\n")) << second.text;

    juce::MemoryBlock a, b;
    ASSERT_TRUE (file ("state.bin").loadFileAsData (a));
    ASSERT_TRUE (file ("again.bin").loadFileAsData (b));
    // Restoring a state and saving it again must give the same bytes, even with effects that never
    // opened.
    EXPECT_EQ (a, b);
    const auto saved = juce::AudioProcessor::getXmlFromBinary (a.getData(), (int) a.getSize());
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getIntAttribute ("selected"), 1);
    // Macro indexes count from 0, so index 2 is the third child. The chain file listed that macro
    // alone; the saved state must hold entries for the two before it as well.
    EXPECT_EQ (saved->getChildByName ("MACROS")->getChildElement (2)->getStringAttribute ("name"), "Tone");
}

TEST (HostArguments, DefaultsAndEveryOptionRead)
{
    // Calls the parser directly, without starting the program. An empty result means success. The
    // defaults are checked first, so the values after the second call, such as `playing` turning
    // false, can only come from the options.
    rack::host::Options o;
    EXPECT_EQ (rack::host::parseArguments ({}, o), "");
    EXPECT_EQ (o.type, "aufx");
    EXPECT_EQ (o.blockSize, 512);
    EXPECT_TRUE (o.playing);

    EXPECT_EQ (rack::host::parseArguments ({ "--type", "aumu", "--tempo", "97.5", "--time-sig", "7/8", "--stopped",
                                             "--block", "64", "--seconds", "2.5", "--rate", "96000" },
                                           o),
               "");
    EXPECT_EQ (o.type, "aumu");
    EXPECT_EQ (o.tempo, 97.5);
    EXPECT_EQ (o.timeSigNumerator, 7);
    EXPECT_EQ (o.timeSigDenominator, 8);
    EXPECT_FALSE (o.playing);
    EXPECT_EQ (o.blockSize, 64);
    EXPECT_EQ (o.seconds, 2.5);
    EXPECT_EQ (o.sampleRate, 96000.0);
}
