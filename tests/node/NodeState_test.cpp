// A hosted effect's state: exactly the plug-in's bytes, both ways.
#include "NodeFixture.h"

namespace
{
using namespace quorvane::test;

// The parameter is the guest's name. The temporary home is a fixture member, so it outlives the
// nodes that a test body holds in its own local variables.
class NodeState : public ::testing::TestWithParam<std::string>
{
protected:
    ScopedTemporaryHome home;
};

TEST_P (NodeState, SavedBytesLoadIntoAFreshNodeExactly)
{
    auto first = openNode (GetParam());
    ASSERT_NE (first, nullptr);
    first->prepareToPlay (48000.0, 64);
    // A fresh recorder has nothing to save and its state grows as blocks are processed, so this
    // loop is what takes the save past the 2048 bytes asserted below. With fewer blocks the round
    // trip might fit in one or two pieces of the stream.
    for (int i = 0; i < 40; ++i)
        processOnce (*first, 64);
    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    ASSERT_GT (saved.getSize(), 2048u) << "several pieces of the bridge's 1024-byte stream";

    auto second = openNode (GetParam());
    ASSERT_NE (second, nullptr);
    juce::MemoryBlock empty ("old", 3);
    second->getStateInformation (empty);
    EXPECT_EQ (empty.getSize(), 0u) << "a fresh recorder saves no byte, replacing what the block held";

    // This test processes no block on the second node, before or after the load. A block could add
    // to the recorded state, and the bytes would no longer match.
    second->setStateInformation (saved.getData(), (int) saved.getSize());
    juce::MemoryBlock again;
    second->getStateInformation (again);
    EXPECT_EQ (again, saved);
}

// substr (5) drops "node_", so the instances are named "recorder32" and "recorder64".
INSTANTIATE_TEST_SUITE_P (Widths, NodeState, ::testing::Values ("node_recorder32", "node_recorder64"),
                          [] (const auto& info) { return std::string (info.param).substr (5); });
} // namespace

namespace
{
class NodeStateFaults : public ::testing::Test
{
protected:
    // Leaves a node that has recorded one block and saved once. That save, kept in "before", is
    // also what a failed save falls back on until another save or load succeeds.
    void SetUp() override
    {
        node = openNode ("node_recorder32");
        ASSERT_NE (node, nullptr);
        node->prepareToPlay (48000.0, 64);
        processOnce (*node, 64);
        node->getStateInformation (before);
        ASSERT_GT (before.getSize(), 0u);
    }
    juce::MemoryBlock saved()
    {
        juce::MemoryBlock block;
        node->getStateInformation (block);
        return block;
    }
    // Declared before the node, so it is destroyed after it.
    ScopedTemporaryHome home;
    std::unique_ptr<WclapNode> node;
    juce::MemoryBlock before;
};

TEST_F (NodeStateFaults, ASaveThePluginReportsAsFailedGivesTheLastStateItSavedOrLoaded)
{
    // The parameter change reaches the plug-in with the processed block, so the block has to come
    // before the save. The old content of the memory block shows that the fallback replaces it and
    // isn't appended.
    const auto failedSave = [this] {
        parameter (*node, 100).setValue (0.09f); // the next save writes "partial" and fails
        processOnce (*node, 64);
        juce::MemoryBlock block ("old", 3);
        node->getStateInformation (block);
        return block.toString().toStdString();
    };
    EXPECT_EQ (failedSave(), before.toString().toStdString()) << "the last save";
    // The failure lasts for one save, with the parameter left as it is. The state is larger than
    // "before" because the failed round also processed a block.
    EXPECT_GT (saved().getSize(), before.getSize()) << "the next save works again";

    const std::string text = "p f=1 loaded\n";
    node->setStateInformation (text.data(), (int) text.size());
    EXPECT_EQ (failedSave(), text) << "the last load";
    node->setStateInformation ("reject this", 11);
    // Falling back on the refused bytes would give "reject this", and falling back on the last
    // good save would give the recorder's longer text from before the load.
    EXPECT_EQ (failedSave(), text) << "a refused load is no state";
}

TEST_F (NodeStateFaults, ALoadReadsExactlyItsBytesAndARefusedOneChangesNothing)
{
    // The bytes sit inside a larger block: a read past them would pick up the rest.
    const std::string text = "p f=1 line one\np f=2 line two\n";
    // The text is 30 bytes and the block 51; only the 30 are passed as the size. The save must
    // then equal the text alone, which also shows that a load replaces what SetUp recorded.
    const std::string around = text + "NOT PART OF THE STATE";
    node->setStateInformation (around.data(), (int) text.size());
    EXPECT_EQ (saved().toString().toStdString(), text);

    node->setStateInformation ("reject this", 11);
    EXPECT_EQ (saved().toString().toStdString(), text) << "the plug-in refused the load";

    node->setStateInformation (around.data(), -1); // a size past INT_MAX as an int
    // A null pointer with a positive size is ignored like the negative size above. Neither counts
    // as an empty state, which would have cleared the text.
    node->setStateInformation (nullptr, 10);
    EXPECT_EQ (saved().toString().toStdString(), text);

    node->setStateInformation ("", 0);
    EXPECT_EQ (saved().getSize(), 0u) << "an empty state loads as empty";
}

TEST (NodeLayouts, MainBusesStereoAndASidechainMonoStereoOrDisabled)
{
    ScopedTemporaryHome home;
    auto node = openNode ("node_recorder32");
    ASSERT_NE (node, nullptr);
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set mainIn, side, mainOut;
        bool supported;
    };
    // JUCE refuses a layout whose number of buses differs from the processor's, so each case gives
    // two inputs and one output and writes an absent bus as disabled. That way a refusal comes
    // from the channel sets: the sidechain may have up to two channels, while the main buses must
    // both be stereo.
    const Case cases[] = {
        { Set::stereo(), Set::disabled(), Set::stereo(), true },
        { Set::stereo(), Set::mono(), Set::stereo(), true },
        { Set::stereo(), Set::stereo(), Set::stereo(), true },
        { Set::stereo(), Set::createLCR(), Set::stereo(), false },
        { Set::mono(), Set::disabled(), Set::stereo(), false },
        { Set::stereo(), Set::disabled(), Set::mono(), false },
        { Set::disabled(), Set::disabled(), Set::stereo(), false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses = { c.mainIn, c.side };
        layout.outputBuses = { c.mainOut };
        EXPECT_EQ (node->checkBusesLayoutSupported (layout), c.supported)
            << c.mainIn.getDescription() << " + " << c.side.getDescription() << " -> " << c.mainOut.getDescription();
    }
    // true asks about input buses and false about output buses.
    EXPECT_FALSE (node->canAddBus (true)) << "the one sidechain is there already";
    EXPECT_FALSE (node->addBus (true));
    EXPECT_FALSE (node->canAddBus (false));
    EXPECT_EQ (node->getNumPrograms(), 1);
    EXPECT_EQ (node->getProgramName (0), "");
}
} // namespace
