// The demo content in the rack, as the main job uses it: the demo site (catalog, modules) served
// from a local server as tools/run.sh serves it, a macro learning from a demo effect's page, and the
// instrument role playing the demo song through the synthesizer and the demo effects.
#include "HeadlessHost.h"
#include "hosting/WclapNode.h"
#include "JuceTestSupport.h"
#include "rack/PluginProcessor.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using quorvane::test::runMessageLoopUntil;
using quorvane::test::TestResponse;

namespace
{
const juce::File demoFolder { DEMO_DIR };

/** The built demo site on a local server, named as the content origin and the catalog, in a
    temporary home. */
struct DemoSite : ::testing::Test
{
    DemoSite()
    {
        const auto site = demoFolder.getChildFile ("site");
        for (const auto& f : site.findChildFiles (juce::File::findFiles, true))
        {
            juce::MemoryBlock bytes;
            f.loadFileAsData (bytes);
            server.route ("/" + f.getRelativePathFrom (site).toStdString(),
                          TestResponse::ok (std::string ((const char*) bytes.getData(), bytes.getSize())));
        }
        setenv ("QUORVANE_CONTENT_ORIGIN", server.origin().c_str(), 1);
        setenv ("QUORVANE_WASM_CATALOG", server.url ("/wasm/catalog.json").c_str(), 1);
    }

    ~DemoSite() override
    {
        unsetenv ("QUORVANE_WASM_CATALOG");
        unsetenv ("QUORVANE_CONTENT_ORIGIN");
    }

    /** A chain file of the demo, "@ORIGIN@" made this server's origin, written into the home. */
    juce::File chainFile (const char* name)
    {
        const auto text = demoFolder.getChildFile (juce::String (name) + ".in").loadFileAsString();
        const auto file = home.getFolder().getChildFile (name);
        file.replaceWithText (text.replace ("@ORIGIN@", server.origin()));
        return file;
    }

    quorvane::test::ScopedTemporaryHome home;
    quorvane::test::TestServer server;
};

float rms (const juce::AudioBuffer<float>& b, int channel, int from, int count)
{
    double sum = 0.0;
    for (int i = from; i < from + count; ++i)
        sum += (double) b.getSample (channel, i) * b.getSample (channel, i);
    return (float) std::sqrt (sum / count);
}
} // namespace

TEST_F (DemoSite, AMacroLearnsADemoEffectsParameterMovedFromItsPageAndThenMovesIt)
{
    const auto rack = createRackProcessor ("aufx");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! rack->catalog->fetching && rack->catalog->entries.size() == 4; }, 30000));
    rack->prepareToPlay (48000.0, 256); // the effect is active, so the host flushes its values
    const auto* delay = std::find_if (rack->catalog->entries.begin(), rack->catalog->entries.end(),
                                      [] (const juce::PluginDescription& d) { return d.descriptiveName == "demo.delay"; });
    ASSERT_NE (delay, rack->catalog->entries.end());
    bool added = false;
    rack->addWhenReady (*delay, -1, [&added] { added = true; });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack->adding.isEmpty(); }, 60000));
    ASSERT_TRUE (added) << rack->lastError;
    auto* node = rack->effects[0]->node;
    ASSERT_NE (node, nullptr);

    // The page, as the rack serves it: what the plug-in sends it, and what it sends the plug-in.
    juce::StringArray shown;
    node->openPage ([&shown] (const void* data, size_t size) { shown.add (juce::String::fromUTF8 ((const char*) data, (int) size)); });
    const auto fromPage = [node] (const char* text) { node->receiveFromPage (text, std::strlen (text)); };
    fromPage ("get");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return shown.size() > 0; }));
    EXPECT_TRUE (shown[0].startsWith ("params {\"name\":\"Quorvane Delay\"")) << shown[0];

    // The user opens the macro panel, sets macro 5 learning and drags the delay's Mix slider.
    rack->setMacrosOpen (true);
    rack->learningMacro = 4;
    fromPage ("begin 2");
    fromPage ("set 2 0.7");
    fromPage ("set 2 0.8");
    fromPage ("end 2");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! rack->effects[0]->links.empty(); }, 5000))
        << "the page's gesture never reached the macro";
    const auto& link = rack->effects[0]->links[0];
    EXPECT_EQ (link.param, 2);
    EXPECT_EQ (link.macro, 4);
    EXPECT_NEAR (link.start, 0.8f, 1e-4f); // where the slider left it, with the macro at 0
    EXPECT_EQ (link.end, 1.0f);
    EXPECT_EQ (rack->macros[4]->getName (0), "Mix");
    rack->setMacrosOpen (false);

    // The host moves the macro: the plug-in takes the value and shows it on its page.
    shown.clear();
    rack->macros[4]->setValueNotifyingHost (0.5f);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return shown.contains ("value 2 0.9"); }, 5000)) << shown.joinIntoString (" | ");
    double mix = 0.0;
    auto* params = static_cast<const clap_plugin_params_t*> (node->plugin->get_extension (node->plugin, CLAP_EXT_PARAMS));
    ASSERT_TRUE (params->get_value (node->plugin, 2, &mix));
    EXPECT_NEAR (mix, 0.9, 1e-6);
    node->closePage();
    rack->releaseResources();
}

TEST_F (DemoSite, TheInstrumentPlaysTheDemoSongThroughTheSynthAndTheDemoEffects)
{
    rack::host::Options options;
    options.type = "aumu";
    options.midi = demoFolder.getChildFile ("demo-song.mid");
    options.chainIn = chainFile ("demo-instrument-chain.xml");
    options.output = home.getFolder().getChildFile ("song.wav");
    options.progress = false;
    std::ostringstream printed;
    const auto outcome = rack::host::run (options, printed);
    const auto text = printed.str();
    ASSERT_EQ (outcome.status, 0) << outcome.error << "\n" << text;
    EXPECT_NE (text.find ("effects in chain: 4\n  1. Synth\n  2. Gain Pan\n  3. Filter\n  4. Delay\n"), std::string::npos) << text;
    EXPECT_EQ (text.find ("peak in"), std::string::npos) << "an instrument has no input:\n" << text;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (options.output.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> song ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&song, 0, song.getNumSamples(), 0, true, true);
    // Eight bars at 120 a minute and a held chord: 20 s, then a second for the tails.
    ASSERT_EQ (song.getNumSamples(), 21 * 48000);
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_GT (song.getMagnitude (c, 0, song.getNumSamples()), 0.05f) << c;
        for (int second = 0; second < 20; ++second) // sound all through the song, not a note here and there
            EXPECT_GT (rms (song, c, second * 48000, 48000), 0.005f) << "channel " << c << ", second " << second;
        EXPECT_LT (rms (song, c, 20 * 48000 + 47000, 1000), rms (song, c, 19 * 48000, 48000) / 10) << "it dies away";
    }
}
