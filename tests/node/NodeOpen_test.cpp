// Opening a bundle as a hosted effect: what the node learns of its plug-in, and each failure.
#include "NodeFixture.h"

namespace
{
using namespace quorvane::test;

// Opens guest bundles and compares what the node then exposes (fields, buses, parameters, plug-in
// description) with what each guest declares; no audio block runs here. The fixture repeats one
// full check for two guests, while the remaining tests walk tables of guests or open one or two by
// hand. Successful opens go through openNode, and the failing ones call WclapNode::open and
// compare its error text. Each test holds a ScopedTemporaryHome that is made before its nodes and
// so outlives them. Page ids run on from one open to the next, so the tests compare them relative
// to an earlier node and not with fixed numbers.
class NodeOpen : public ::testing::TestWithParam<std::string>
{
protected:
    ScopedTemporaryHome home;
};

TEST_P (NodeOpen, OpensTheFirstPluginWithItsDescriptorBusesAndParameters)
{
    // The marker text shows that a successful open leaves the error string alone: writing to it or
    // even clearing it would fail the comparison below.
    juce::String error = "untouched";
    auto node = openNode (GetParam(), &error);
    ASSERT_NE (node, nullptr) << error;
    EXPECT_EQ (error, "untouched");

    // The factory's second plug-in traps when it is made: the node never asks for it.
    EXPECT_EQ (node->getName(), "Node Recorder");
    EXPECT_EQ (node->vendor, "Quorvane Tests");
    EXPECT_EQ (node->version, "1.2.3");
    EXPECT_EQ (node->pluginId, "test.node.recorder");
    EXPECT_EQ (node->bundle, guestBundle (GetParam()));
    // Only the end of the URL is compared, so the check does not depend on the base address put
    // before the module name.
    EXPECT_TRUE (node->moduleUrl.endsWith (juce::String (GetParam()) + ".wasm"));
    EXPECT_GT (node->pageId, 0);

    ASSERT_EQ (node->getBusCount (true), 2);
    EXPECT_EQ (node->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (node->getBus (true, 1)->getName(), "Sidechain");
    EXPECT_FALSE (node->getBus (true, 1)->isEnabled()) << "the sidechain waits for the host";
    EXPECT_EQ (node->getBus (false, 0)->getName(), "Output");
    // The main bus is counted alone: the sidechain adds nothing to these 2 channels.
    EXPECT_EQ (node->getMainBusNumInputChannels(), 2);
    EXPECT_TRUE (node->hasSidechain);
    EXPECT_FALSE (node->noAudioInput);
    EXPECT_TRUE (node->acceptsMidi());
    EXPECT_FALSE (node->midiDialect);

    const auto& list = node->getParameters();
    ASSERT_EQ (list.size(), 12);
    EXPECT_EQ (list[0]->getName (0), "Gain");
    EXPECT_EQ (node->paramById.size(), 12u);
    // The host's parameter ID is the CLAP id as decimal text and not the list index: index 1 holds
    // id 2.
    EXPECT_EQ (dynamic_cast<juce::HostedAudioProcessorParameter*> (list[1])->getParameterID(), "2");

    juce::PluginDescription d;
    node->fillInPluginDescription (d);
    EXPECT_EQ (d.name, "Node Recorder");
    EXPECT_EQ (d.pluginFormatName, "WCLAP");
    EXPECT_EQ (d.category, "Effect");
    EXPECT_EQ (d.manufacturerName, "Quorvane Tests");
    EXPECT_EQ (d.fileOrIdentifier, node->moduleUrl);
    // The unique id is the hash of the CLAP plug-in id, so it is the same for both guests of this
    // suite and does not change with the bundle's path.
    EXPECT_EQ (d.uniqueId, juce::String ("test.node.recorder").hashCode());
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 2);
    EXPECT_EQ (d.numOutputChannels, 2);
}

// substr (5) cuts "node_" off, so "node_recorder32" becomes the test suffix "recorder32". A guest
// name without a five-character prefix would lose part of its real name.
INSTANTIATE_TEST_SUITE_P (Widths, NodeOpen, ::testing::Values ("node_recorder32", "node_recorder64"),
                          [] (const auto& info) { return std::string (info.param).substr (5); });

// One guest with the flags expected of its node. The instrument flag stands for several results at
// once: no audio input, the description's role and category, and its input channel count.
struct PortCase
{
    const char* guest;
    bool sidechain, instrument, acceptsMidi, midiDialect;
};

TEST (NodeOpenPorts, PortsDecideSidechainRoleAndNoteDialect)
{
    ScopedTemporaryHome home;
    const PortCase cases[] = {
        { "node_recorder32", true, false, true, false },          // CLAP and MIDI, prefers CLAP
        { "node_mono_sidechain32", false, false, true, false },   // a 1-channel second input is no sidechain
        { "node_no_ports32", false, false, false, false },        // no audio ports: an effect; no note ports
        { "node_instrument32", false, true, true, false },
        { "node_midi_only32", true, false, true, true },
        { "node_prefers_midi32", true, false, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.guest);
        juce::String error;
        auto node = openNode (c.guest, &error);
        ASSERT_NE (node, nullptr) << error;
        EXPECT_EQ (node->hasSidechain, c.sidechain);
        // The main input bus exists even for guests without an input port, so the count falls to 1
        // and not to 0.
        EXPECT_EQ (node->getBusCount (true), c.sidechain ? 2 : 1);
        EXPECT_EQ (node->noAudioInput, c.instrument);
        EXPECT_EQ (node->acceptsMidi(), c.acceptsMidi);
        EXPECT_EQ (node->midiDialect, c.midiDialect);
        EXPECT_EQ (node->getMainBusNumInputChannels(), 2) << "an effect or not, the main input stays stereo";
        juce::PluginDescription d;
        node->fillInPluginDescription (d);
        EXPECT_EQ (d.isInstrument, c.instrument);
        EXPECT_EQ (d.category, c.instrument ? "Instrument" : "Effect");
        // The description and the bus differ on purpose for an instrument: it reports 0 inputs
        // here while its main input bus above still has 2 channels.
        EXPECT_EQ (d.numInputChannels, c.instrument ? 0 : 2);
    }
}

TEST (NodeOpenFailures, EachFailureHasItsTextAndPageIdsAreTakenOnlyOnceABundleOpened)
{
    ScopedTemporaryHome home;
    // This node gives the starting page id. A fixed number would depend on how many bundles the
    // same process had opened before.
    auto first = openNode ("node_recorder32");
    ASSERT_NE (first, nullptr);

    struct Failure
    {
        std::string bundle;
        const char* text;
        bool takesPageId;
    };
    const Failure failures[] = {
        { "missing", "could not open WCLAP: Couldn't open ?.wclap/module.wasm or ?.wclap (No such file or directory)", false },
        { "../hostcalls_initfail32", "could not open WCLAP: clap_entry::init() returned false", false }, // a latched error
        { "node_no_plugins32", "WCLAP has no plugins", true },
        { "node_init_fails32", "WCLAP plugin failed to start", true },
    };
    // With a first id of 7, the two rows that fail while the bundle is opening take none, the two
    // later failures use up 8 and 9, and the last node must get 10.
    int expectedNext = first->pageId + 1;
    for (const auto& f : failures)
    {
        SCOPED_TRACE (f.bundle);
        juce::String error;
        // A leading "../" is a marker and not a path to follow: "../hostcalls_initfail32" becomes
        // the bare module hostcalls_initfail32.wasm in WASM_GUEST_DIR. The other names go through
        // guestBundle.
        juce::File path = f.bundle.rfind ("../", 0) == 0
                              ? juce::File (WASM_GUEST_DIR).getChildFile (f.bundle.substr (3) + ".wasm")
                              : guestBundle (f.bundle);
        // The failing opens may print to stderr; the captured text is dropped and only the error
        // string is compared.
        testing::internal::CaptureStderr();
        auto node = WclapNode::open (path, "https://example.invalid/x.wasm", error, {});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ (node, nullptr);
        EXPECT_EQ (error, f.text);
        if (f.takesPageId)
            ++expectedNext;
    }
    auto next = openNode ("node_recorder32");
    ASSERT_NE (next, nullptr);
    EXPECT_EQ (next->pageId, expectedNext);
}

// A guest that declares no parameters still opens, and the list and the lookup by id must agree
// that there are none.
TEST (NodeOpenParameters, TheBareDescriptorHasEmptyVendorAndVersionAndNoParameters)
{
    ScopedTemporaryHome home;
    auto node = openNode ("node_no_params32");
    ASSERT_NE (node, nullptr);
    EXPECT_EQ (node->vendor, "");
    EXPECT_EQ (node->version, "");
    EXPECT_TRUE (node->getParameters().isEmpty());
    EXPECT_TRUE (node->paramById.empty());
}
} // namespace

namespace
{
TEST (NodeOpenPage, ThePageExtensionIsKeptAndTheGuiOnlyWhenItEmbeds)
{
    ScopedTemporaryHome home;
    auto recorder = openNode ("node_recorder32");
    ASSERT_NE (recorder, nullptr);
    EXPECT_NE (recorder->webview, nullptr);
    EXPECT_EQ (recorder->gui, nullptr) << "the recorder answers no clap.gui";
    EXPECT_FALSE (recorder->pageOpen);

    // The second guest shows the other side: it has both extensions, so the null gui above comes
    // from the recorder and not from the node dropping every gui.
    auto withGui = openNode ("webview32");
    ASSERT_NE (withGui, nullptr);
    EXPECT_NE (withGui->webview, nullptr);
    ASSERT_NE (withGui->gui, nullptr);
    // The last argument asks about a window that is not floating, which is the embedded case.
    EXPECT_TRUE (withGui->gui->is_api_supported (withGui->plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_EQ (withGui->pageId, recorder->pageId + 1);
}
} // namespace
