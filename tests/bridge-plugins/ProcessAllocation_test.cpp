// The audio path of a bridged plug-in allocates no native memory once warm: every C++ allocation
// made on the calling thread during a process call is counted, page messages the guest sends from
// there included (to the host, or to the bridge's own window).
#include "AllocationCounter.h"
#include "BridgedPlugin.h"
#include "Plugin.h"
#include "WindowTestSupport.h"

#include <webview_gui/WebviewGui.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace
{
using quorvane::test::BridgedPlugin;

class ProcessAllocation : public ::testing::TestWithParam<const char*>
{
};

std::string widthName (const ::testing::TestParamInfo<const char*>& info)
{
    const std::string f = info.param;
    return f.find ("shared") != std::string::npos ? std::string ("shared32")
           : f.find ("64") != std::string::npos  ? std::string ("memory64")
                                                 : std::string ("wasm32");
}

TEST_P (ProcessAllocation, AllocatesNothingOnceTheArenaHasGrown)
{
    ASSERT_TRUE (wclap_global_init (2000));
    BridgedPlugin gain (GetParam(), "test.gain");
    ASSERT_TRUE (gain.ok()) << gain.error();

    // A block of every kind of event the bridge translates, echoed by the guest into a list that
    // itself allocates nothing.
    for (int i = 0; i < 200; ++i)
    {
        clap_event_note_t note {};
        note.header = { sizeof (note), static_cast<uint32_t> (i), CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0 };
        note.key = static_cast<int16_t> (i % 128);
        gain.in.add (note);
        gain.in.addParam (900 + i, 0.5, reinterpret_cast<void*> (uintptr_t (i)));
    }
    gain.in.addSysex (3, 0, std::vector<uint8_t> (300, 0x42));
    clap_event_transport_t transport {};
    transport.header = { sizeof (transport), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0 };
    transport.tempo = 120.0;

    int pushes = 0;
    clap_output_events_t sink { &pushes, [] (const clap_output_events_t* l, const clap_event_header_t*) {
                                   ++*static_cast<int*> (l->ctx);
                                   return true;
                               } };
    std::array<float*, 2> in { gain.in32[0].data(), gain.in32[1].data() }, out { gain.out32[0].data(), gain.out32[1].data() };
    clap_audio_buffer_t input {}, output {};
    input.data32 = in.data();
    output.data32 = out.data();
    input.channel_count = output.channel_count = 2;
    clap_process_t p {};
    p.frames_count = 512;
    p.transport = &transport;
    p.audio_inputs = &input;
    p.audio_outputs = &output;
    p.audio_inputs_count = p.audio_outputs_count = 1;
    p.in_events = gain.in.clapEvents();
    p.out_events = &sink;

    testing::internal::CaptureStderr(); // the arena grows in the first block and says so
    ASSERT_EQ (gain.plugin->process (gain.plugin, &p), CLAP_PROCESS_CONTINUE);
    testing::internal::GetCapturedStderr();

    pushes = 0;
    int allocations = -1;
    clap_process_status status = CLAP_PROCESS_ERROR;
    {
        const quorvane::test::CountAllocations counter;
        status = gain.plugin->process (gain.plugin, &p);
        allocations = counter.count();
    }
    EXPECT_EQ (status, CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (pushes, 1 + 400 + 2) << "transport, every event, the SysEx echo and its report";
    EXPECT_EQ (allocations, 0);
}

TEST_P (ProcessAllocation, AFullBlockAllocatesNothingRightAfterActivation)
{
    // As many events as the bridge reserves, of the kinds a host sends every block (parameter
    // values, notes, MIDI), in the first block that carries any: activation made all the room.
    ASSERT_TRUE (wclap_global_init (2000));
    BridgedPlugin gain (GetParam(), "test.gain");
    ASSERT_TRUE (gain.ok()) << gain.error();
    testing::internal::CaptureStderr();
    ASSERT_EQ (gain.process (gain.frames), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (testing::internal::GetCapturedStderr(), "") << "an empty block needs no more room";

    for (uint32_t i = 0; i < WCLAP_INPUT_EVENTS_RESERVED; ++i)
    {
        const uint32_t time = i * gain.frames / WCLAP_INPUT_EVENTS_RESERVED;
        if (i % 3 == 0)
            gain.in.addParam (100000 + i, 0.5).header.time = time; // ids that steer nothing
        clap_event_note_t note {};
        note.header = { sizeof (note), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0 };
        note.key = static_cast<int16_t> (i % 128);
        if (i % 3 == 1)
            gain.in.add (note);
        clap_event_midi_t midi {};
        midi.header = { sizeof (midi), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0 };
        midi.data[0] = 0xb0;
        if (i % 3 == 2)
            gain.in.add (midi);
    }
    gain.out.accept = false; // the guest's echo of each event is counted, not copied
    int allocations = -1;
    clap_process_status status = CLAP_PROCESS_ERROR;
    testing::internal::CaptureStderr();
    {
        const quorvane::test::CountAllocations counter;
        status = gain.process (gain.frames);
        allocations = counter.count();
    }
    const auto printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ (status, CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (gain.out.pushCalls, WCLAP_INPUT_EVENTS_RESERVED) << "every event reached the guest";
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (printed, "") << "the arena did not grow either";
}

INSTANTIATE_TEST_SUITE_P (Widths, ProcessAllocation,
                          ::testing::Values ("gain32.wasm", "gain64.wasm", "gain_shared32.wasm"),
                          widthName);

//==================================================================================================
/** The node guest's pass-through build sending page messages from process: its command 16 sends
    "from process" (12 bytes), its command 17 300 messages of 1024 bytes. */
class ProcessSendAllocation : public ::testing::TestWithParam<const char*>
{
protected:
    static constexpr clap_id commandParam = 100;

    void SetUp() override { ASSERT_TRUE (wclap_global_init (2000)); }

    /** A node whose host offers "clap.webview/3" and only counts the sends, after one block that
        grew the plug-in's arena. */
    std::unique_ptr<BridgedPlugin> warmNode()
    {
        auto node = std::make_unique<BridgedPlugin> (GetParam(), "test.node.recorder", 512, [] (auto& host) {
            host.offeredExtensions.insert (CLAP_EXT_WEBVIEW);
            host.countWebviewSendsOnly = true;
        });
        testing::internal::CaptureStderr(); // the arena grows in the first block and says so
        node->process (node->frames);
        testing::internal::GetCapturedStderr();
        return node;
    }

    /** Allocations on this thread while one block carrying `command` runs. */
    static int commandBlockAllocations (BridgedPlugin& node, double command)
    {
        node.in.clear();
        node.in.addParam (commandParam, command);
        int allocations = -1;
        clap_process_status status = CLAP_PROCESS_ERROR;
        {
            const quorvane::test::CountAllocations counter;
            status = node.process (node.frames);
            allocations = counter.count();
        }
        node.in.clear();
        EXPECT_EQ (status, CLAP_PROCESS_CONTINUE);
        return allocations;
    }

    static webview_gui::ClapWebviewGui& guiOf (const BridgedPlugin& node)
    {
        const std::string file = GetParam();
        return file.find ("64") != std::string::npos ? static_cast<wclap_bridge64::Plugin*> (node.plugin->plugin_data)->webviewGui
                                                     : static_cast<wclap_bridge32::Plugin*> (node.plugin->plugin_data)->webviewGui;
    }
};

TEST_P (ProcessSendAllocation, sends_to_the_host_allocate_nothing)
{
    auto node = warmNode();
    ASSERT_TRUE (node->ok()) << node->error();

    EXPECT_EQ (commandBlockAllocations (*node, 16), 0);
    EXPECT_EQ (commandBlockAllocations (*node, 17), 0);
    EXPECT_EQ (node->host.webviewSends.load(), 301u);
    EXPECT_EQ (node->host.webviewSendBytes.load(), 12u + 300u * 1024u);
    EXPECT_EQ (guiOf (*node).droppedSends(), 0u);
}

TEST_P (ProcessSendAllocation, sends_to_the_bridges_own_window_allocate_nothing_and_drop_what_does_not_fit)
{
    WEBVIEW_TEST_NEEDS_DISPLAY();
    auto node = warmNode();
    ASSERT_TRUE (node->ok()) << node->error();
    auto& gui = guiOf (*node); // the guest has no gui of its own: its page is shown by the bridge's
    ASSERT_TRUE (gui.create (CLAP_WINDOW_API_X11, false));

    // Each message takes 4 bytes more in the window's queue, which nothing empties during a block:
    // the short one and 254 of the long ones fit, 46 are dropped.
    const uint64_t perMessage = 4 + 1024, fit = (webview_gui::WebviewGui::queueBytes - (4 + 12)) / perMessage;
    ASSERT_EQ (fit, 254u);
    EXPECT_EQ (commandBlockAllocations (*node, 16), 0);
    EXPECT_EQ (commandBlockAllocations (*node, 17), 0);
    EXPECT_EQ (gui.droppedSends(), 300u - fit);
    EXPECT_EQ (node->host.webviewSends.load(), 0u) << "with the window open nothing reaches the host";

    // Once the main thread has emptied the queue (into the page), 255 of the long ones fit again.
    webview_gui::test::pumpFor (std::chrono::milliseconds (200));
    EXPECT_EQ (commandBlockAllocations (*node, 17), 0);
    const uint64_t dropped = 300u - fit + 300u - webview_gui::WebviewGui::queueBytes / perMessage;
    EXPECT_EQ (gui.droppedSends(), dropped);

    testing::internal::CaptureStderr();
    gui.destroyWindow();
    EXPECT_NE (testing::internal::GetCapturedStderr().find ("dropped " + std::to_string (dropped) + " page messages"),
               std::string::npos);
    EXPECT_EQ (commandBlockAllocations (*node, 16), 0) << "the window closed: to the host again";
    EXPECT_EQ (node->host.webviewSends.load(), 1u);
}

TEST_P (ProcessSendAllocation, a_message_of_the_largest_size_from_process_goes_whole_and_one_byte_more_is_dropped)
{
    // The guest's command 40 sends one message of exactly the largest size from process, then one
    // of a byte more: the first reaches the host, or the bridge's own window, whole.
    static_assert (wclap_bridge32::Plugin::eventCallSendBytes == 262144);
    auto node = warmNode();
    ASSERT_TRUE (node->ok()) << node->error();
    auto& gui = guiOf (*node);
    EXPECT_EQ (commandBlockAllocations (*node, 40), 0);
    EXPECT_EQ (node->host.webviewSends.load(), 1u);
    EXPECT_EQ (node->host.webviewSendBytes.load(), 262144u);
    EXPECT_EQ (gui.droppedSends(), 1u);

    WEBVIEW_TEST_NEEDS_DISPLAY();
    ASSERT_TRUE (gui.create (CLAP_WINDOW_API_X11, false));
    EXPECT_EQ (commandBlockAllocations (*node, 40), 0);
    EXPECT_EQ (gui.droppedSends(), 2u) << "the window's queue took the largest message";
    EXPECT_EQ (node->host.webviewSends.load(), 1u);
    testing::internal::CaptureStderr();
    gui.destroyWindow();
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P (Widths, ProcessSendAllocation,
                          ::testing::Values ("node_pass32.wclap", "node_pass64.wclap", "node_pass_shared32.wclap"),
                          widthName);

} // namespace
