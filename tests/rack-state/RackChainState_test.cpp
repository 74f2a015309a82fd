// The saved rack with real hosted effects (the demo effects, from a catalog on the local server):
// a rack saved, destroyed and restored sounds the same; host slots follow the chain's edits;
// documents written by hand load as they say, a missing plug-in included; an effect whose save
// fails is saved with its last good state.
#include "../chain/ChainFixture.h"

#include "HeadlessHost.h"
#include "hosting/WclapParameter.h"
#include "rack/RackDocument.h"

#include <sstream>
#include <thread>

using namespace rack::test;
using quorvane::test::runMessageLoopFor;
using quorvane::test::runMessageLoopUntil;

namespace
{
class RackChainState : public ChainFixture
{
protected:
    RackChainState()
    {
        offers = { { "demo.gainpan", "Quorvane Gain Pan", "demo_gainpan.wasm" },
                   { "demo.filter", "Quorvane Filter", "demo_filter.wasm" },
                   { "demo.delay", "Quorvane Delay", "demo_delay.wasm" } };
        serveCatalog (1);
    }

    /** The chain's effect names with their slot runs: "Gain Pan 0+2". */
    std::vector<std::string> runs() const
    {
        std::vector<std::string> result;
        for (auto& e : rack->effects)
            result.push_back ((PluginCatalog::getDisplayName (e->description) + " " + juce::String (e->slotBase.load()) + "+"
                               + juce::String (e->slotCount.load()))
                                  .toStdString());
        return result;
    }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock chunk;
        rack->getStateInformation (chunk);
        return chunk;
    }

    /** The headless host playing `input` through the rack restored from `chunk`. */
    juce::AudioBuffer<float> play (const juce::MemoryBlock& chunk, const juce::AudioBuffer<float>& input, const char* name)
    {
        const auto folder = home.getFolder();
        const auto state = folder.getChildFile (juce::String (name) + ".bin"), in = folder.getChildFile ("in.wav"),
                   out = folder.getChildFile (juce::String (name) + ".wav");
        state.replaceWithData (chunk.getData(), chunk.getSize());
        if (! in.existsAsFile())
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (in), 48000, 2, 32, {}, 0));
            writer->writeFromAudioSampleBuffer (input, 0, input.getNumSamples());
        }
        rack::host::Options options;
        options.input = in;
        options.output = out;
        options.stateIn = state;
        options.blockSize = 128;
        options.progress = false;
        std::ostringstream text;
        const auto outcome = rack::host::run (options, text);
        EXPECT_EQ (outcome.status, 0) << outcome.error << "\n" << text.str();
        EXPECT_NE (text.str().find ("effects in chain: 3"), std::string::npos) << text.str();

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (out), true));
        juce::AudioBuffer<float> audio;
        if (reader != nullptr)
        {
            audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
            reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        }
        return audio;
    }

    static bool same (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
            return false;
        for (int c = 0; c < a.getNumChannels(); ++c)
            if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
                return false;
        return true;
    }
};

juce::String singleLine (const juce::XmlElement& e)
{
    return e.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}
} // namespace

TEST_F (RackChainState, ARackWithALearnedMacroSavedDestroyedAndRestoredIsTheSameDocumentAndSoundsTheSame)
{
    open();
    rack->prepareToPlay (48000.0, 128); // active effects take their new values at once
    ASSERT_TRUE (addReady ("demo.gainpan"));
    ASSERT_TRUE (addReady ("demo.filter"));
    ASSERT_TRUE (addReady ("demo.delay"));
    const auto before = save();

    // Learn: the filter's own gesture on its cutoff while macro 3 learns.
    rack->setMacrosOpen (true);
    rack->learningMacro = 2;
    auto* cutoff = rack->effects[1]->instance->getParameters()[0];
    const float cutoffBefore = cutoff->getValue();
    cutoff->beginChangeGesture();
    cutoff->endChangeGesture();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! rack->effects[1]->links.empty(); }));
    rack->setMacrosOpen (false);
    EXPECT_EQ (rack->macros[2]->getName (0), "Cutoff");

    // Move it as the host would, and more: a second link with a range, names, the panel, a move.
    rack->macros[2]->setValueNotifyingHost (0.25f);
    const float cutoffMoved = cutoff->getValue();
    EXPECT_NE (cutoffMoved, cutoffBefore);
    rack->linkMacro (0, 1, 5);
    rack->setMacroRange (0, 1, 0.1f, 0.9f);
    rack->macros[5]->setValueNotifyingHost (0.75f);
    rack->setMacroName (5, "Width");
    rack->setMacrosShown (16);
    rack->setEffectBypassed (2, true);
    rack->moveEffect (2, 0);
    EXPECT_EQ (runs(), (std::vector<std::string> { "Delay 5+3", "Gain Pan 0+2", "Filter 2+3" }));
    runMessageLoopFor (300); // the effects take their new values

    const auto chunk = save();
    // The framework's binary form: the mark, the text's length, the text on one line, a zero.
    ASSERT_GT (chunk.getSize(), 9u);
    const auto* bytes = static_cast<const char*> (chunk.getData());
    EXPECT_EQ (std::memcmp (bytes, "VC2!", 4), 0);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) chunk.getSize() - 9);
    EXPECT_EQ (bytes[chunk.getSize() - 1], 0);
    const auto text = juce::String::fromUTF8 (bytes + 8, (int) chunk.getSize() - 9);
    EXPECT_TRUE (text.startsWith ("<?xml")) << text;
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    juce::String error;
    const auto document = rack::document::readChunk (chunk.getData(), chunk.getSize(), error);
    ASSERT_NE (document, nullptr) << error;
    rack.reset();

    // A new rack restores it from a host thread: until the message thread applies it, a save
    // returns it unchanged; then the same document, so the same effects, states, slots, links and
    // macros.
    open();
    juce::MemoryBlock pending;
    std::thread host ([&] {
        rack->setStateInformation (chunk.getData(), (int) chunk.getSize());
        rack->getStateInformation (pending);
    });
    host.join();
    EXPECT_EQ (pending, chunk);
    EXPECT_TRUE (rack->effects.empty());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack->effects.size() == 3; }, 30000));
    for (auto& e : rack->effects)
        ASSERT_NE (e->instance, nullptr);
    const auto restored = rack->createStateXml();
    EXPECT_TRUE (restored->isEquivalentTo (document.get(), false)) << singleLine (*restored) << "\n" << singleLine (*document);
    EXPECT_EQ (rack->macros[2]->getName (0), "Cutoff");
    EXPECT_EQ (rack->macros[5]->getName (0), "Width");
    EXPECT_EQ (rack->slots[2]->getName (0), "Filter: Cutoff");
    EXPECT_FLOAT_EQ (rack->effects[2]->instance->getParameters()[0]->getValue(), cutoffMoved); // from the filter's own state
    EXPECT_FLOAT_EQ (rack->slots[2]->getValue(), cutoffMoved);
    ASSERT_EQ (rack->routes.size(), 2u);
    const auto again = save();
    rack.reset();

    // The headless host plays the saved rack and the restored one alike, to the bit; the rack
    // before the macros moved sounds different.
    const auto input = testSignal (2, 48000 / 2);
    const auto first = play (chunk, input, "first");
    const auto second = play (again, input, "second");
    const auto earlier = play (before, input, "earlier");
    ASSERT_EQ (first.getNumSamples(), input.getNumSamples());
    EXPECT_TRUE (same (first, second));
    EXPECT_FALSE (same (first, earlier));
}

TEST_F (RackChainState, HostSlotsFollowTheirEffectsThroughAddMoveReplaceAndRemove)
{
    open();
    rack->prepareToPlay (48000.0, 128);
    ASSERT_TRUE (addReady ("demo.gainpan"));
    ASSERT_TRUE (addReady ("demo.filter"));
    ASSERT_TRUE (addReady ("demo.delay"));
    EXPECT_EQ (runs(), (std::vector<std::string> { "Gain Pan 0+2", "Filter 2+3", "Delay 5+3" }));
    EXPECT_EQ (rack->slots[0]->getName (0), "Gain Pan: Gain");
    EXPECT_EQ (rack->slots[4]->getName (0), "Filter: Mode");
    EXPECT_EQ (rack->slots[7]->getName (0), "Delay: Mix");
    EXPECT_EQ (rack->slots[8]->getName (0), "-");

    rack->moveEffect (2, 0);
    EXPECT_EQ (runs(), (std::vector<std::string> { "Delay 5+3", "Gain Pan 0+2", "Filter 2+3" }));
    rack->slots[3]->setValueNotifyingHost (0.4f); // the host writes the filter's resonance
    EXPECT_FLOAT_EQ (rack->effects[2]->instance->getParameters()[1]->getValue(), 0.4f);
    rack->slots[6]->setValueNotifyingHost (0.8f); // and the delay's feedback
    runMessageLoopFor (200);

    rack->removeEffect (2);
    for (int i = 2; i < 5; ++i)
    {
        EXPECT_EQ (rack->slots[(size_t) i]->getName (0), "-");
        EXPECT_EQ (rack->slots[(size_t) i]->target.load(), nullptr);
    }
    ASSERT_TRUE (addReady ("demo.gainpan")); // the first free run long enough
    EXPECT_EQ (runs(), (std::vector<std::string> { "Delay 5+3", "Gain Pan 0+2", "Gain Pan 2+2" }));

    // A newer module of the delay keeps its run, its state and its bypass switch.
    rack->setEffectBypassed (0, true);
    serveCatalog (2);
    auto newer = entry ("demo.delay");
    newer.fileOrIdentifier = moduleUrl (offers[2], 2);
    ASSERT_TRUE (rack->replaceEffect (0, newer));
    EXPECT_EQ (rack->effects[0]->description.fileOrIdentifier, newer.fileOrIdentifier);
    EXPECT_EQ (runs()[0], "Delay 5+3");
    EXPECT_TRUE (rack->effects[0]->bypassed.load());
    EXPECT_NEAR (rack->effects[0]->instance->getParameters()[1]->getValue(), 0.8f, 1e-6);
    EXPECT_NEAR (rack->slots[6]->getValue(), 0.8f, 1e-6);

    // Another effect in place of the second gain/pan gets the run it leaves, grown into the free slot after it.
    ASSERT_TRUE (rack->replaceEffect (2, entry ("demo.filter")));
    EXPECT_EQ (runs(), (std::vector<std::string> { "Delay 5+3", "Gain Pan 0+2", "Filter 2+3" }));
    EXPECT_EQ (rack->slots[2]->getName (0), "Filter: Cutoff");

    rack->removeEffect (0);
    rack->removeEffect (0);
    rack->removeEffect (0);
    for (auto* slot : rack->slots)
        ASSERT_EQ (slot->target.load(), nullptr);
}

TEST_F (RackChainState, AHandWrittenDocumentLoadsAsItSaysAndAMissingPlugInIsKeptAsItWas)
{
    open();
    const auto gainpan = entry ("demo.gainpan");
    // Written as a user's project of an earlier day keeps it; the missing effect carries an
    // element and attributes this rack does not know.
    const juce::String missing = R"(<EFFECT bypassed="0" slotBase="40" slotCount="2" future="yes">)"
                                 R"(<PLUGIN name="Quorvane Gone" descriptiveName="demo.gone" format="WCLAP" category="FX")"
                                 R"( manufacturer="Quorvane" version="3" file=")" + juce::String (server.url ("/m/demo.gone-3.wasm"))
                                 + R"(" uniqueId="0" isInstrument="0" fileTime="0" infoUpdateTime="0" numInputs="2")"
                                 R"( numOutputs="2" isShell="0" hasARAExtension="0" uid="0"/>)"
                                 R"(<MACROLINK param="1" macro="4" start="0.125" end="0.5"/><STATE>3.AAAA</STATE>)"
                                 R"(<SOMETHINGNEW a="1">kept</SOMETHINGNEW></EFFECT>)";
    const juce::String text = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                              "\r\n<QuorvaneRack version=\"2\" selected=\"1\">\r\n"
                              "  <EFFECT bypassed=\"1\" slotBase=\"100\" slotCount=\"2\">\r\n"
                              "    <PLUGIN name=\"Quorvane Gain Pan\" descriptiveName=\"demo.gainpan\" format=\"WCLAP\" file=\""
                              + gainpan.fileOrIdentifier
                              + "\"/>\r\n"
                                "    <MACROLINK param=\"0\" macro=\"3\" start=\"0.25\" end=\"0.75\"/>\r\n"
                                "    <MACROLINK param=\"1\" macro=\"16\"/>\r\n" // no macro 16: dropped
                                "  </EFFECT>\r\n  "
                              + missing
                              + "\r\n  <MACROS shown=\"16\" open=\"1\">\r\n"
                                "    <MACRO index=\"3\" name=\"Wide\" value=\"0.5\"/>\r\n"
                                "    <MACRO index=\"0\" value=\"1.5\"/>\r\n"
                                "  </MACROS>\r\n</QuorvaneRack>\r\n";
    juce::String error;
    const auto document = rack::document::readText (text, error);
    ASSERT_NE (document, nullptr) << error;
    rack->applyState (*document, RackProcessor::Origin::user);

    ASSERT_EQ (rack->effects.size(), 2u);
    auto& loaded = *rack->effects[0];
    ASSERT_NE (loaded.instance, nullptr);
    EXPECT_TRUE (loaded.bypassed.load());
    EXPECT_EQ (loaded.slotBase.load(), 100);
    EXPECT_EQ (rack->slots[100]->getName (0), "Gain Pan: Gain");
    ASSERT_EQ (loaded.links.size(), 1u);
    EXPECT_EQ (rack->effects[1]->instance, nullptr);
    EXPECT_EQ (rack->selected, 1);
    EXPECT_EQ (rack->macrosShown, 16);
    EXPECT_TRUE (rack->macrosOpen);
    EXPECT_EQ (rack->macros[3]->getName (0), "Wide");
    EXPECT_FLOAT_EQ (rack->macros[3]->getValue(), 0.5f);
    EXPECT_FLOAT_EQ (rack->macros[0]->getValue(), 1.0f);
    EXPECT_EQ (rack->lastError, "");

    // Written back in the document's exact form; the missing plug-in's element as it came, only
    // its switch updated.
    rack->setEffectBypassed (1, true);
    const auto saved = singleLine (*rack->createStateXml());
    EXPECT_TRUE (saved.startsWith (R"(<QuorvaneRack version="2" selected="1"><EFFECT bypassed="1" slotBase="100" slotCount="2">)"
                                   R"(<PLUGIN name="Quorvane Gain Pan" descriptiveName="demo.gainpan" format="WCLAP" category=)"))
        << saved;
    EXPECT_TRUE (saved.contains (R"(<MACROLINK param="0" macro="3" start="0.25" end="0.75"/><STATE>)")) << saved;
    EXPECT_TRUE (saved.contains (missing.replace (R"(bypassed="0")", R"(bypassed="1")"))) << saved;
    EXPECT_TRUE (saved.contains (R"(<MACROS shown="16" open="1"><MACRO index="0" name="" value="1.0"/>)")) << saved;
    EXPECT_TRUE (saved.endsWith (R"(<MACRO index="3" name="Wide" value="0.5"/>)"
                                 R"(<MACRO index="4" name="" value="0.0"/>)"
                                 R"(<MACRO index="5" name="" value="0.0"/><MACRO index="6" name="" value="0.0"/>)"
                                 R"(<MACRO index="7" name="" value="0.0"/><MACRO index="8" name="" value="0.0"/>)"
                                 R"(<MACRO index="9" name="" value="0.0"/><MACRO index="10" name="" value="0.0"/>)"
                                 R"(<MACRO index="11" name="" value="0.0"/><MACRO index="12" name="" value="0.0"/>)"
                                 R"(<MACRO index="13" name="" value="0.0"/><MACRO index="14" name="" value="0.0"/>)"
                                 R"(<MACRO index="15" name="" value="0.0"/></MACROS></QuorvaneRack>)"))
        << saved;
}

TEST_F (RackChainState, AMissingPlugInKeepsItsSlotsForWhenItIsBack)
{
    // The host automates slots 0 and 1 for a plug-in that is missing today: an effect added
    // meanwhile must not take them, or tomorrow the automation drives the wrong effect.
    open();
    const auto gone = R"(<EFFECT bypassed="0" slotBase="0" slotCount="2"><PLUGIN name="Quorvane Gone" descriptiveName="demo.gone")"
                      R"( format="WCLAP" file=")" + juce::String (server.url ("/m/demo.gone-1.wasm")) + R"("/></EFFECT>)";
    juce::String error;
    auto document = rack::document::readText ("<QuorvaneRack>" + gone + "</QuorvaneRack>", error);
    ASSERT_NE (document, nullptr) << error;
    rack->applyState (*document, RackProcessor::Origin::host);
    ASSERT_TRUE (addReady ("demo.gainpan"));
    EXPECT_EQ (runs(), (std::vector<std::string> { "Gone 0+2", "Gain Pan 2+2" }));
    EXPECT_EQ (rack->slots[0]->getName (0), "-");

    // Removed, the placeholder gives its run back.
    rack->removeEffect (0);
    EXPECT_EQ (rack->allocateSlots (rack->effects, 2, -1, nullptr), (std::pair<int, int> { 0, 2 }));

    // A saved run that is not whole, or that another entry holds, reserves nothing.
    for (const char* run : { R"(slotBase="2047" slotCount="2")", R"(slotBase="-1" slotCount="2")", R"(slotBase="0" slotCount="0")",
                             R"(slotBase="0" slotCount="99999999999")", R"(slotBase="1" slotCount="2")" })
    {
        SCOPED_TRACE (run);
        auto twice = juce::String ("<QuorvaneRack>") + gone + gone.replace (R"(slotBase="0" slotCount="2")", run) + "</QuorvaneRack>";
        document = rack::document::readText (twice, error);
        ASSERT_NE (document, nullptr) << error;
        rack->applyState (*document, RackProcessor::Origin::host);
        EXPECT_EQ (runs(), (std::vector<std::string> { "Gone 0+2", "Gone -1+0" }));
    }
}

TEST_F (RackChainState, HostileDocumentsLoadWithoutACrashAndWithTheirBadValuesMended)
{
    open();
    const auto file = entry ("demo.gainpan").fileOrIdentifier;
    const auto effect = [&] (const juce::String& attributes, const juce::String& children) {
        return "<EFFECT " + attributes + "><PLUGIN name=\"Quorvane Gain Pan\" descriptiveName=\"demo.gainpan\" format=\"WCLAP\" file=\""
               + file + "\"/>" + children + "</EFFECT>";
    };
    const struct
    {
        const char* what;
        juce::String body;
        int effects, slotBase;
        float start, end, macro0;
        int links = -1; // -1: not checked
    } cases[] = {
        { "a slot base past the end", effect ("slotBase=\"2047\"", ""), 1, 0, 0, 1, 0 },
        { "a slot base that overflows", effect ("slotBase=\"2147483647\"", ""), 1, 0, 0, 1, 0 },
        { "a slot base out of int range", effect ("slotBase=\"99999999999\"", ""), 1, 0, 0, 1, 0 },
        { "a negative slot base", effect ("slotBase=\"-2147483648\"", ""), 1, 0, 0, 1, 0 },
        { "a good slot base", effect ("slotBase=\"2046\"", ""), 1, 2046, 0, 1, 0 },
        { "link ends that are no numbers", effect ("", R"(<MACROLINK param="0" macro="0" start="nan" end="-inf"/>)"), 1, 0, 0, 1, 0 },
        { "link ends out of range", effect ("", R"(<MACROLINK param="0" macro="0" start="1.5" end="-0.2"/>)"), 1, 0, 1, 0, 0 },
        { "a STATE with a negative count", effect ("", "<STATE>-5.AAAA</STATE>"), 1, 0, 0, 1, 0 },
        { "a STATE with a huge count", effect ("", "<STATE>2000000000.AAAA</STATE>"), 1, 0, 0, 1, 0 },
        { "a STATE that is garbage", effect ("", "<STATE>\x01zzz</STATE>"), 1, 0, 0, 1, 0 },
        { "a macro value that is no number", R"(<MACROS><MACRO index="0" value="nan"/></MACROS>)", 0, 0, 0, 1, 0 },
        { "a macro value that overflows", R"(<MACROS><MACRO index="0" value="1e999"/></MACROS>)", 0, 0, 0, 1, 0 },
        { "macro indexes outside 0 to 15", R"(<MACROS><MACRO index="-1" value="1"/><MACRO index="16" value="1"/><MACRO value="1"/></MACROS>)", 0, 0, 0, 1, 0 },
        // The framework's integer reader wraps "4294967296" to 0 and reads "0.5" or " 0" as 0.
        { "macro indexes that are not plain digits within range",
          R"(<MACROS><MACRO index="4294967296" value="1"/><MACRO index="0.5" value="1"/><MACRO index=" 0" value="1"/>)"
          R"(<MACRO index="+0" value="1"/><MACRO index="0x0" value="1"/><MACRO index="" value="1"/></MACROS>)",
          0, 0, 0, 1, 0 },
        { "link indexes that are not plain digits within range",
          effect ("", R"(<MACROLINK param="4294967296" macro="0"/><MACROLINK param="0" macro="4294967296"/>)"
                      R"(<MACROLINK param="0" macro="-0"/><MACROLINK param="0.0" macro="1"/>)"),
          1, 0, 0, 1, 0, 0 },
        { "a link with plain indexes", effect ("", R"(<MACROLINK param="00" macro="15"/>)"), 1, 0, 0, 1, 0, 1 },
        { "an effect without a plug-in", "<EFFECT><STATE>3.AAAA</STATE></EFFECT>", 0, 0, 0, 1, 0 },
        { "a selection far outside", "<EFFECT/>", 0, 0, 0, 1, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::String error;
        const auto document = rack::document::readText ("<QuorvaneRack selected=\"-99999\">" + c.body + "</QuorvaneRack>", error);
        ASSERT_NE (document, nullptr) << error;
        rack->applyState (*document, RackProcessor::Origin::host);
        ASSERT_EQ ((int) rack->effects.size(), c.effects);
        EXPECT_EQ (rack->selected, 0);
        EXPECT_EQ (rack->macros[0]->getValue(), c.macro0);
        if (c.effects == 0)
            continue;
        auto& e = *rack->effects[0];
        ASSERT_NE (e.instance, nullptr) << "the effect still loads";
        EXPECT_EQ (e.slotBase.load(), c.slotBase);
        EXPECT_EQ (e.slotCount.load(), 2);
        if (c.links >= 0)
        {
            EXPECT_EQ ((int) e.links.size(), c.links);
        }
        if (! e.links.empty())
        {
            EXPECT_EQ (e.links[0].start, c.start);
            EXPECT_EQ (e.links[0].end, c.end);
        }
        const auto saved = rack->createStateXml();
        for (auto* l : saved->getChildByName ("EFFECT")->getChildWithTagNameIterator ("MACROLINK"))
            EXPECT_FALSE (l->getStringAttribute ("start").containsIgnoreCase ("n")) << singleLine (*l);
    }

    // The legacy form, one PLUGIN (and its STATE) under the root, loads one effect with free slots
    // and is saved in the current form.
    juce::String error;
    const auto legacy = rack::document::readText (
        "<QuorvaneRack><PLUGIN name=\"Quorvane Gain Pan\" descriptiveName=\"demo.gainpan\" format=\"WCLAP\" file=\"" + file
            + "\"/><STATE>0.</STATE><EFFECT bypassed=\"1\"><PLUGIN name=\"ignored\"/></EFFECT></QuorvaneRack>",
        error);
    ASSERT_NE (legacy, nullptr) << error;
    rack->applyState (*legacy, RackProcessor::Origin::host);
    ASSERT_EQ (rack->effects.size(), 1u);
    EXPECT_NE (rack->effects[0]->instance, nullptr);
    EXPECT_FALSE (rack->effects[0]->bypassed.load());
    EXPECT_EQ (rack->effects[0]->slotBase.load(), 0);
    const auto resaved = rack->createStateXml();
    EXPECT_EQ (resaved->getChildByName ("PLUGIN"), nullptr);
    ASSERT_NE (resaved->getChildByName ("EFFECT"), nullptr);
    EXPECT_EQ (resaved->getChildByName ("EFFECT")->getIntAttribute ("slotCount"), 2);

    // Seventeen effects: the first 16 load.
    juce::String seventeen = "<QuorvaneRack>";
    for (int i = 0; i < 17; ++i)
        seventeen << effect ("", "");
    seventeen << "</QuorvaneRack>";
    rack->applyState (*rack::document::readText (seventeen, error), RackProcessor::Origin::host);
    EXPECT_EQ (rack->effects.size(), 16u);
    EXPECT_EQ (rack->effects[15]->slotBase.load(), 30);
}

namespace
{
/** A rack of recorders (the hosted-effect tests' guest): the state of each is the record of its
    calls, and a value of its "Command" parameter makes its next save fail. */
class RackKeptState : public ChainFixture
{
protected:
    RackKeptState()
    {
        offers.push_back ({ "fx.recorder", "Quorvane Recorder", "node_recorder32.wclap/module.wasm" });
        serveCatalog (1);
    }

    /** 9: the next save answers false; 18: it runs past its deadline. */
    void command (size_t index, int code) { rack->effects[index]->node->paramById.at (100)->setValue ((float) code / 100.0f); }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock chunk;
        rack->getStateInformation (chunk);
        return chunk;
    }

    /** The STATE bytes of each effect of a host chunk. */
    static std::vector<juce::MemoryBlock> statesIn (const juce::MemoryBlock& chunk)
    {
        juce::String error;
        const auto document = rack::document::readChunk (chunk.getData(), chunk.getSize(), error);
        EXPECT_NE (document, nullptr) << error;
        std::vector<juce::MemoryBlock> states;
        if (document != nullptr)
            for (auto* effect : document->getChildWithTagNameIterator ("EFFECT"))
                states.push_back (rack::document::readStateBytes (effect->getChildByName ("STATE")->getAllSubText()));
        return states;
    }
};
} // namespace

TEST_F (RackKeptState, AnEffectWhoseSaveFailsIsSavedWithItsLastGoodStateAndLoadsBackWithIt)
{
    open();
    const juce::String earlier = "p f=64 earlier settings\n";
    const juce::MemoryBlock earlierBytes (earlier.toRawUTF8(), earlier.getNumBytesAsUTF8());
    const auto recorder = [&] (const juce::String& children) {
        return "<EFFECT><PLUGIN name=\"Quorvane Recorder\" descriptiveName=\"fx.recorder\" format=\"WCLAP\" file=\""
               + entry ("fx.recorder").fileOrIdentifier + "\"/>" + children + "</EFFECT>";
    };
    juce::String error;
    const auto document = rack::document::readText (
        "<QuorvaneRack>" + recorder ("<STATE>" + earlierBytes.toBase64Encoding() + "</STATE>") + recorder ({}) + "</QuorvaneRack>", error);
    ASSERT_NE (document, nullptr) << error;
    juce::MemoryBlock restore;
    juce::AudioProcessor::copyXmlToBinary (*document, restore);
    rack->setStateInformation (restore.getData(), (int) restore.getSize());
    ASSERT_EQ (rack->effects.size(), 2u);

    // Both saves answer false: the restored effect gives the bytes it came from; the one that never
    // had a state gives none, as before.
    command (0, 9);
    command (1, 9);
    auto states = statesIn (save());
    ASSERT_EQ (states.size(), 2u);
    EXPECT_EQ (states[0].toString(), earlier);
    EXPECT_EQ (states[1].getSize(), 0u);

    // A save that works is the new good state. A save past its deadline latches the module's
    // error, so that every later save fails too: the host saving on a thread of its own, and the
    // saves after it, all get that good state.
    const auto good = statesIn (save())[0];
    ASSERT_TRUE (good.toString().startsWith (earlier) && good.getSize() > earlierBytes.getSize()) << good.toString();
    command (0, 18);
    juce::MemoryBlock fromHost;
    std::atomic<bool> done { false };
    std::thread host ([&] {
        rack->getStateInformation (fromHost);
        done = true;
    });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return done.load(); }, 20000));
    host.join();
    EXPECT_EQ (statesIn (fromHost)[0].toString(), good.toString());
    const auto chunk = save();
    EXPECT_EQ (statesIn (chunk)[0].toString(), good.toString());

    // A newer module takes the effect over with that state.
    serveCatalog (2);
    auto newer = entry ("fx.recorder");
    newer.fileOrIdentifier = moduleUrl (offers.back(), 2);
    ASSERT_TRUE (rack->replaceEffect (0, newer));
    EXPECT_EQ (statesIn (save())[0].toString(), good.toString());

    // The saved rack loads back with it.
    rack.reset();
    open();
    rack->setStateInformation (chunk.getData(), (int) chunk.getSize());
    ASSERT_EQ (rack->effects.size(), 2u);
    ASSERT_NE (rack->effects[0]->node, nullptr);
    EXPECT_EQ (statesIn (save())[0].toString(), good.toString());
}
