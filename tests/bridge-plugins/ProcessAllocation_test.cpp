// The audio path of a bridged plug-in allocates no native memory once warm: every C++ allocation
// made on the calling thread during a process call is counted.
#include "AllocationCounter.h"
#include "BridgedPlugin.h"

#include <gtest/gtest.h>

namespace
{
using quorvane::test::BridgedPlugin;

class ProcessAllocation : public ::testing::TestWithParam<const char*>
{
};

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

INSTANTIATE_TEST_SUITE_P (Widths, ProcessAllocation,
                          ::testing::Values ("gain32.wasm", "gain64.wasm", "gain_shared32.wasm"),
                          [] (const auto& info) {
                              const std::string f = info.param;
                              return f.find ("shared") != std::string::npos ? std::string ("shared32")
                                     : f.find ("64") != std::string::npos  ? std::string ("memory64")
                                                                           : std::string ("wasm32");
                          });

} // namespace
