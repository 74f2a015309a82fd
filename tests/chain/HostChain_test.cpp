/*
 * Runs the headless host from its options to its outcome, with effects added by catalog id from
 * the fixture's server. One test compares the rendered WAV file with its input sample by sample,
 * the other checks the status and error text of runs that can't add an effect.
 */
#include "ChainFixture.h"

#include "HeadlessHost.h"

#include <sstream>

using namespace rack::test;

namespace
{
void writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate)
{
    // A juce::FileOutputStream on an existing file starts at its end, so an old file has to go
    // first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer takes over the stream. At 32 bits JUCE writes floats, so the samples survive the
    // file unchanged.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                          (unsigned) audio.getNumChannels(), 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

juce::AudioBuffer<float> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    juce::AudioBuffer<float> audio;
    if (reader == nullptr)
        return audio;
    audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}
} // namespace

using HostChain = ChainFixture;

TEST_F (HostChain, effectsAddedFromTheCatalogSoundInChainOrder)
{
    // 12000 frames make 93 blocks of 128 and a last one of 96, and the output must still have the
    // exact length.
    constexpr int frames = 48000 / 4;
    const auto input = testSignal (2, frames);
    const auto in = home.getFolder().getChildFile ("in.wav"), out = home.getFolder().getChildFile ("out.wav");
    writeWav (in, input, 48000);

    rack::host::Options options;
    options.input = in;
    options.output = out;
    options.blockSize = 128;
    options.progress = false;
    options.add = { "fx.half", "fx.delay", "fx.swap" }; // the delay waits for its content
    std::ostringstream text;
    const auto outcome = rack::host::run (options, text);
    ASSERT_EQ (outcome.status, 0) << outcome.error << "\n" << text.str();
    EXPECT_NE (text.str().find ("effects in chain: 3"), std::string::npos) << text.str();
    EXPECT_EQ (server.countRequests ("/c/fx.delay/impulse.bin"), 1);

    // half, then a delay of 3 samples, then swap with a gain of 2.
    const auto output = readWav (out);
    ASSERT_EQ (output.getNumChannels(), 2);
    ASSERT_EQ (output.getNumSamples(), frames);
    // The gains cancel out, 0.5 * 2 = 1, so equality can be exact. Sample 3 of channel 0 is sample
    // 0 of input channel 1: (311 - 500) / 1024.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ (output.getSample (c, i), i < 3 ? 0.0f : input.getSample (1 - c, i - 3)) << c << " " << i;
}

TEST_F (HostChain, anEffectThatCannotBeAddedEndsTheRunWithItsReason)
{
    rack::host::Options options;
    options.seconds = 0.1;
    options.progress = false;
    options.add = { "fx.pass", "fx.missing" };
    std::ostringstream text;
    const auto outcome = rack::host::run (options, text);
    EXPECT_EQ (outcome.status, 1);
    EXPECT_EQ (outcome.error, "Couldn't add Missing: Couldn't download the plug-in (HTTP 404)");

    // An id that the catalog lacks is reported without the "Couldn't add" prefix.
    options.add = { "fx.nothing" };
    EXPECT_EQ (rack::host::run (options, text).error, "The catalog has no effect \"fx.nothing\".");
}
