// A bridged plug-in's processing at every guest width: audio through the guest, events translated
// both ways (dropped, echoed, cookies, SysEx sizes), transport, output sanitising, pushes outside
// process, moved output arrays, several plug-ins of one module, and a trapping guest.
#include "BridgedPlugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace
{
using quorvane::test::BridgedPlugin;
using quorvane::test::OutputEventRecorder;

// The test plug-in's parameters (guests/gain/gain.c).
enum : clap_id
{
    // Parameter ids outside this list, such as 98, 99 or 501, come back from the guest as echoed
    // events, which tests use to follow an event through.
    paramGain = 1,
    // Makes the guest write limit-testing values into the first eight output frames of each
    // channel. expectSanitised lists what must become of them.
    paramPoison = 2,
    // The value is the number of SysEx bytes the guest is to push.
    paramSysexOut = 3,
    // Sent by the guest, not by the tests: its value is what try_push answered, 1.0 for accepted
    // and 0.0 for refused.
    paramResult = 4,
    paramMoveOutputs = 5,
    // Asks the guest to report, as a paramResult event, the answer to the push it tried during
    // activate.
    paramReportActivate = 6,
    paramTrap = 7,
    // Asks for the host's strings, which come back as the bytes of one SysEx event.
    paramReportHost = 8,
};

struct Width
{
    const char* file;
    // The guest's pointer width, which decides its event sizes and how much of a cookie survives.
    // The shared-memory guest counts as 32-bit.
    bool is64;
    const char* name;
};

class Processing : public ::testing::TestWithParam<Width>
{
protected:
    // After this the plug-in is already activated and processing: tests call process at once, and
    // those that activate again stop and deactivate first.
    void SetUp() override
    {
        ASSERT_TRUE (wclap_global_init (2000));
        gain = std::make_unique<BridgedPlugin> (GetParam().file, "test.gain");
        ASSERT_TRUE (gain->ok()) << gain->error();
    }

    /** Fills the inputs with a ramp that differs per channel. */
    void ramp (BridgedPlugin& p)
    {
        // The values are short binary fractions, so products with the tests' gains are exact and
        // can be compared with ==. Tests also have to keep the gained ramp below 100, where
        // samples are replaced by zero: frame 127 of channel 1 is 32, and a gain of 3 makes it 96.
        for (uint32_t c = 0; c < BridgedPlugin::channels; ++c)
            for (uint32_t i = 0; i < p.frames; ++i)
            {
                p.in32[c][i] = static_cast<float> ((i + 1) * 0.125 * (c + 1));
                p.in64[c][i] = (i + 1) * 0.0625 * (c + 1);
            }
    }

    /** The values of the PARAM_RESULT reports, in order. */
    static std::vector<double> results (const OutputEventRecorder& out)
    {
        // Filters by id as well as type, because echoed parameter events have the same type as the
        // guest's reports.
        std::vector<double> values;
        for (const auto* e : out.ofType (CLAP_EVENT_PARAM_VALUE))
            if (e->as<clap_event_param_value_t>().param_id == paramResult)
                values.push_back (e->as<clap_event_param_value_t>().value);
        return values;
    }

    // A pointer, so that the plug-in is built in SetUp after wclap_global_init and not together
    // with the fixture.
    std::unique_ptr<BridgedPlugin> gain;
};

TEST_P (Processing, MultipliesEveryChannelByTheGain)
{
    for (const bool use64 : { false, true })
    {
        for (const double g : { 0.5, -1.25 })
        {
            ramp (*gain);
            // Leaves this round's gain as the only event, with nothing carried over from the round
            // before.
            gain->in.clear();
            gain->in.addParam (paramGain, g);
            ASSERT_EQ (gain->process (64, use64), CLAP_PROCESS_CONTINUE);
            for (uint32_t c = 0; c < BridgedPlugin::channels; ++c)
                for (uint32_t i = 0; i < 64; ++i)
                {
                    // The 32-bit expectation multiplies in double and narrows once. With these
                    // values the narrowing loses nothing.
                    if (use64)
                        ASSERT_EQ (gain->out64[c][i], gain->in64[c][i] * g) << c << "/" << i;
                    else
                        ASSERT_EQ (gain->out32[c][i], static_cast<float> (gain->in32[c][i] * g)) << c << "/" << i;
                }
        }
    }
}

TEST_P (Processing, EchoesCoreEventsInOrderAndDropsForeignOnes)
{
    clap_event_note_t note {};
    // The fields are size, time, space, type and flags. The live flag is set so that the
    // comparison below also covers a non-zero flags field.
    note.header = { sizeof (note), 3, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, CLAP_EVENT_IS_LIVE };
    note.note_id = 42;
    note.port_index = 1;
    note.channel = 2;
    note.key = 60;
    note.velocity = 0.75;
    gain->in.add (note);

    clap_event_note_t foreign = note; // another event space: the guest never sees it
    // Nothing but the space differs from the note that is echoed, so the space alone must cause
    // the drop.
    foreign.header.space_id = 1;
    gain->in.add (foreign);

    clap_event_midi_t midi {};
    midi.header = { sizeof (midi), 5, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0 };
    midi.port_index = 3;
    midi.data[0] = 0x90;
    midi.data[1] = 64;
    midi.data[2] = 100;
    gain->in.add (midi);

    clap_event_note_t unknown = note; // past the last core type
    // CLAP_EVENT_MIDI2 is 12, so 13 is the first type beyond the core ones. The other fields are
    // those of the valid note.
    unknown.header.type = 13;
    gain->in.add (unknown);

    clap_event_note_expression_t expression {};
    expression.header = { sizeof (expression), 7, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_EXPRESSION, 0 };
    expression.expression_id = CLAP_NOTE_EXPRESSION_TUNING;
    expression.note_id = 42;
    expression.key = 60;
    expression.value = -0.5;
    gain->in.add (expression);

    clap_event_param_gesture_t gesture {};
    gesture.header = { sizeof (gesture), 8, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_GESTURE_BEGIN, 0 };
    gesture.param_id = 99;
    gain->in.add (gesture);

    clap_event_midi2_t midi2 {};
    midi2.header = { sizeof (midi2), 9, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI2, 0 };
    midi2.port_index = 4;
    // The first and last of the four words are set, so a payload cut short would show.
    midi2.data[0] = 0x40903c00;
    midi2.data[3] = 0xdeadbeef;
    gain->in.add (midi2);

    ASSERT_EQ (gain->process (32), CLAP_PROCESS_CONTINUE);

    const auto& out = gain->out.events;
    // Seven events went in and two were dropped. Checking the size first also keeps the indexing
    // below within the vector.
    ASSERT_EQ (out.size(), 5u);
    // Comparing whole structs covers the header too: size, time and flags must return as they were
    // sent, although the guest worked on its own translated copy.
    EXPECT_EQ (std::memcmp (&out[0].as<clap_event_note_t>(), &note, sizeof (note)), 0);
    EXPECT_EQ (std::memcmp (&out[1].as<clap_event_midi_t>(), &midi, sizeof (midi)), 0);
    EXPECT_EQ (std::memcmp (&out[2].as<clap_event_note_expression_t>(), &expression, sizeof (expression)), 0);
    EXPECT_EQ (std::memcmp (&out[3].as<clap_event_param_gesture_t>(), &gesture, sizeof (gesture)), 0);
    EXPECT_EQ (std::memcmp (&out[4].as<clap_event_midi2_t>(), &midi2, sizeof (midi2)), 0);
}

TEST_P (Processing, PassesMoreEventsThanTheListReservesInOrder)
{
    constexpr int count = 1500;
    for (int i = 0; i < count; ++i)
    {
        clap_event_note_t note {};
        // Times wrap to stay inside the 512-frame block (event 600 gets time 88), so they repeat.
        // `note_id` holds the position and is what the order is checked by.
        note.header = { sizeof (note), static_cast<uint32_t> (i % 512), CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0 };
        note.note_id = i;
        gain->in.add (note);
    }
    // Growth is expected here, so the text is captured to keep the log quiet and then thrown away.
    testing::internal::CaptureStderr(); // the arena grows for them
    ASSERT_EQ (gain->process (512), CLAP_PROCESS_CONTINUE);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ (gain->out.events.size(), size_t (count));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ (gain->out.events[i].as<clap_event_note_t>().note_id, i);
}

TEST_P (Processing, AFullBlockAfterActivateNeedsNoLargerArena)
{
    // activate made room for the largest block it announced: the audio thread neither calls the
    // guest's allocator nor prints to grow the arena, even for 64-bit samples and 512 events.
    for (uint32_t i = 0; i < 512; ++i)
    {
        clap_event_note_t note {};
        // The modulo keeps event times within the block, whatever its length.
        note.header = { sizeof (note), i % gain->frames, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0 };
        note.note_id = static_cast<int32_t> (i);
        gain->in.add (note);
    }
    // This has to be the test's first process call. An earlier, larger one could have grown the
    // arena and hidden too small a reservation by activate.
    testing::internal::CaptureStderr();
    ASSERT_EQ (gain->process (gain->frames, true), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ (gain->out.events.size(), 512u);
}

TEST_P (Processing, ActivateMakesRoomQuietlyAndWithoutItTheModuleStillWorks)
{
    // Room for the largest block is made before any call is in progress: nothing is said about
    // growing mid-call.
    testing::internal::CaptureStderr();
    {
        // Built in an inner scope so that creation, activation and destruction all happen while
        // stderr is captured.
        BridgedPlugin fresh (GetParam().file, "test.gain", 4096);
        EXPECT_TRUE (fresh.ok()) << fresh.error();
    }
    EXPECT_EQ (testing::internal::GetCapturedStderr(), "");

    // A max_frames whose room the guest can't spare (past its memory's maximum, or past the
    // address space) activates all the same and latches nothing: the plug-in and its module keep
    // working, its blocks growing on demand.
    for (const uint32_t maxFrames : { 1u << 20, std::numeric_limits<uint32_t>::max() })
    {
        SCOPED_TRACE (maxFrames);
        // CLAP allows activate only on a deactivated plug-in, and deactivate only once processing
        // has stopped.
        gain->plugin->stop_processing (gain->plugin);
        gain->plugin->deactivate (gain->plugin);
        ASSERT_TRUE (gain->plugin->activate (gain->plugin, 48000.0, 1, maxFrames));
        // Checked before and again after the block: a failed reservation must not be recorded as a
        // module error, since an error makes later calls fail.
        EXPECT_EQ (gain->error(), "");
        ASSERT_TRUE (gain->plugin->start_processing (gain->plugin));
        ramp (*gain);
        gain->in.clear();
        gain->in.addParam (paramGain, 0.5);
        testing::internal::CaptureStderr();
        // The block keeps its usual length. Only the announced maximum was huge.
        ASSERT_EQ (gain->process (gain->frames), CLAP_PROCESS_CONTINUE);
        testing::internal::GetCapturedStderr();
        // The last frame of channel 1 lies far into the block's audio, so it would go wrong if the
        // space grown on demand were too short.
        EXPECT_EQ (gain->out32[1][gain->frames - 1], static_cast<float> (gain->in32[1][gain->frames - 1] * 0.5));
        EXPECT_EQ (gain->error(), "");
    }
}

TEST_P (Processing, TranslatesParamEventsAndTheirCookiesAtTheGuestsWidth)
{
    // The two 32-bit halves differ, so a truncated cookie can be told from a whole one and from
    // one that kept the wrong half.
    void* const cookie = reinterpret_cast<void*> (uintptr_t (0x1234567890abcdefull));
    // addParam returns the stored event, so the remaining fields are filled in place before
    // another event is added.
    auto& value = gain->in.addParam (99, 0.25, cookie);
    value.header.time = 11;
    value.note_id = 7;
    value.port_index = 1;
    value.channel = 2;
    value.key = 64;
    clap_event_param_mod_t mod {};
    mod.header = { sizeof (mod), 12, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_MOD, 0 };
    mod.param_id = 98;
    mod.cookie = cookie;
    // In CLAP -1 is the wildcard for note, port, channel and key. It has to stay -1 through the
    // translation, not turn into a large positive number.
    mod.note_id = -1;
    mod.port_index = -1;
    mod.channel = -1;
    mod.key = -1;
    mod.amount = -3.5;
    gain->in.add (mod);

    ASSERT_EQ (gain->process (16), CLAP_PROCESS_CONTINUE);
    ASSERT_EQ (gain->out.events.size(), 2u);

    // The guest reports the header size it saw in the echo's flags; the cookie made the round trip
    // through a guest pointer (32 bits on wasm32).
    const uint32_t guestSize = GetParam().is64 ? 56 : 48;
    const uintptr_t expectedCookie = GetParam().is64 ? 0x1234567890abcdefull : 0x90abcdefull;

    const auto& v = gain->out.events[0].as<clap_event_param_value_t>();
    // On the way back the size is the native one again, whatever size the guest used.
    EXPECT_EQ (v.header.size, sizeof (clap_event_param_value_t));
    EXPECT_EQ (v.header.type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ (v.header.time, 11u);
    EXPECT_EQ (v.header.flags, guestSize);
    EXPECT_EQ (v.param_id, 99u);
    EXPECT_EQ (reinterpret_cast<uintptr_t> (v.cookie), expectedCookie);
    EXPECT_EQ (v.note_id, 7);
    EXPECT_EQ (v.port_index, 1);
    EXPECT_EQ (v.channel, 2);
    EXPECT_EQ (v.key, 64);
    EXPECT_EQ (v.value, 0.25);

    const auto& m = gain->out.events[1].as<clap_event_param_mod_t>();
    EXPECT_EQ (m.header.size, sizeof (clap_event_param_mod_t));
    EXPECT_EQ (m.header.type, CLAP_EVENT_PARAM_MOD);
    EXPECT_EQ (m.header.flags, guestSize);
    EXPECT_EQ (m.param_id, 98u);
    EXPECT_EQ (reinterpret_cast<uintptr_t> (m.cookie), expectedCookie);
    EXPECT_EQ (m.note_id, -1);
    EXPECT_EQ (m.key, -1);
    EXPECT_EQ (m.amount, -3.5);
}

TEST_P (Processing, HandsTheTransportToTheGuestUnchanged)
{
    clap_event_transport_t transport {};
    transport.header = { sizeof (transport), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0 };
    transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_IS_PLAYING
                      | CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
    // Song positions are fixed-point: beats and seconds are multiplied by their factor. The small
    // loop values below are raw, and distinct so that swapped fields would show.
    transport.song_pos_beats = 7 * CLAP_BEATTIME_FACTOR;
    transport.song_pos_seconds = 3 * CLAP_SECTIME_FACTOR;
    transport.tempo = 123.5;
    transport.tempo_inc = 0.001;
    transport.loop_start_beats = 1;
    transport.loop_end_beats = 2;
    transport.loop_start_seconds = 3;
    transport.loop_end_seconds = 4;
    transport.bar_start = 4 * CLAP_BEATTIME_FACTOR;
    transport.bar_number = 2;
    transport.tsig_num = 7;
    transport.tsig_denom = 8;

    ASSERT_EQ (gain->process (16, false, &transport), CLAP_PROCESS_CONTINUE);
    // The guest answers the block's transport by pushing it as an ordinary output event, which is
    // how the test gets to see it.
    ASSERT_EQ (gain->out.events.size(), 1u);
    EXPECT_EQ (std::memcmp (&gain->out.events[0].as<clap_event_transport_t>(), &transport, sizeof (transport)), 0);

    // The recorder keeps events from block to block, so the first transport has to be removed
    // before checking that none follows.
    gain->out.events.clear();
    ASSERT_EQ (gain->process (16), CLAP_PROCESS_CONTINUE);
    EXPECT_TRUE (gain->out.events.empty()) << "no transport, none seen";
}

TEST_P (Processing, PassesSysExOfUpTo1024BytesToTheHostAndRefusesLarger)
{
    struct Case
    {
        uint32_t size;
        bool delivered;
    };
    // 1024 and 1025 sit on either side of the limit. Zero checks that an empty message is still
    // delivered as an event.
    const Case cases[] = { { 0, true }, { 1, true }, { 1024, true }, { 1025, false }, { 5000, false } };

    for (const auto& c : cases)
    {
        // Made by the guest.
        gain->in.clear();
        gain->out.events.clear();
        gain->in.addParam (paramSysexOut, c.size);
        ASSERT_EQ (gain->process (8), CLAP_PROCESS_CONTINUE);
        const auto sysex = gain->out.ofType (CLAP_EVENT_MIDI_SYSEX);
        // The guest must learn the outcome too: its try_push has to answer false for 1025 bytes,
        // not have the message vanish unnoticed.
        EXPECT_EQ (results (gain->out), std::vector<double> { c.delivered ? 1.0 : 0.0 }) << c.size;
        ASSERT_EQ (sysex.size(), c.delivered ? 1u : 0u) << c.size;
        if (c.delivered)
        {
            const auto& e = sysex[0]->as<clap_event_midi_sysex_t>();
            EXPECT_EQ (e.header.size, sizeof (clap_event_midi_sysex_t));
            // Reads the recorder's own copy, taken during the push, and doesn't rely on the
            // event's buffer pointer still being valid after process.
            ASSERT_EQ (sysex[0]->sysex.size(), c.size);
            for (uint32_t i = 0; i < c.size; ++i)
                ASSERT_EQ (sysex[0]->sysex[i], i & 0x7f) << c.size << " byte " << i;
        }

        // Sent by the host and echoed: any size reaches the guest, the echo obeys the same limit.
        gain->in.clear();
        gain->out.events.clear();
        std::vector<uint8_t> data (c.size);
        // A different pattern from the guest's own, so an echo can't be mistaken for a generated
        // message: byte 20 is 143 & 0x7f, or 15, where the guest would write 20.
        for (uint32_t i = 0; i < c.size; ++i)
            data[i] = static_cast<uint8_t> ((i * 7 + 3) & 0x7f);
        // The arguments are time 2 and port 5, both checked on the echo below.
        gain->in.addSysex (2, 5, data);
        ASSERT_EQ (gain->process (8), CLAP_PROCESS_CONTINUE);
        EXPECT_EQ (results (gain->out), std::vector<double> { c.delivered ? 1.0 : 0.0 }) << "echo " << c.size;
        const auto echo = gain->out.ofType (CLAP_EVENT_MIDI_SYSEX);
        ASSERT_EQ (echo.size(), c.delivered ? 1u : 0u) << "echo " << c.size;
        if (c.delivered)
        {
            EXPECT_EQ (echo[0]->sysex, data);
            EXPECT_EQ (echo[0]->as<clap_event_midi_sysex_t>().port_index, 5);
            EXPECT_EQ (echo[0]->header().time, 2u);
        }
    }
}

/** One output channel after the poisoned block: 99.99 and -99.99 kept, 100, -100, inf, -inf, NaN
    and 1e30 replaced by +0, then the gained input. */
template <class Sample>
void expectSanitised (const std::vector<Sample>& out, const std::vector<Sample>& in, double gain, uint32_t frames)
{
    // Narrowed to the sample type first, because 99.99 as a float isn't the same number as 99.99
    // as a double.
    const Sample kept[2] = { static_cast<Sample> (99.99), static_cast<Sample> (-99.99) };
    // With 7 frames the eighth value, 1e30, falls outside the block and isn't checked.
    for (uint32_t i = 0; i < 8 && i < frames; ++i)
    {
        const Sample expected = i < 2 ? kept[i] : Sample (0);
        EXPECT_EQ (out[i], expected) << i;
        // Needed because -0.0 == 0.0 passes the comparison above. Only -99.99 at index 1 may have
        // its sign bit set, so -100 and -inf must not leave a negative zero.
        EXPECT_EQ (std::signbit (out[i]), i == 1) << "sign at " << i;
    }
    for (uint32_t i = 8; i < frames; ++i)
        EXPECT_EQ (out[i], static_cast<Sample> (in[i] * gain)) << i;
}

TEST_P (Processing, ReplacesOutOfRangeSamplesByZero)
{
    // 7 frames: the out-of-range samples straddle the end of the last whole 16-byte group.
    for (const uint32_t frames : { 32u, 7u })
        for (const bool use64 : { false, true })
        {
            ramp (*gain);
            gain->in.clear();
            gain->in.addParam (paramGain, 2.0);
            gain->in.addParam (paramPoison, 1.0);
            // With 7 frames, floats form one group of four and leave frames 4 to 6 (inf, -inf,
            // NaN) as the tail. Doubles go in pairs and leave frame 6 alone.
            ASSERT_EQ (gain->process (frames, use64), CLAP_PROCESS_CONTINUE);
            for (uint32_t c = 0; c < BridgedPlugin::channels; ++c)
            {
                if (use64)
                    expectSanitised (gain->out64[c], gain->in64[c], 2.0, frames);
                else
                    expectSanitised (gain->out32[c], gain->in32[c], 2.0, frames);
            }
        }
}

TEST_P (Processing, GivesTheGuestCopiesOfTheHostsStrings)
{
    gain->in.addParam (paramReportHost, 1.0);
    ASSERT_EQ (gain->process (8), CLAP_PROCESS_CONTINUE);
    const auto sysex = gain->out.ofType (CLAP_EVENT_MIDI_SYSEX);
    ASSERT_EQ (sysex.size(), 1u);
    // Name, vendor, URL and version joined by '|'. The SysEx length marks the end of the text, so
    // the string is built from the byte range and needs no terminator.
    EXPECT_EQ (std::string (sysex[0]->sysex.begin(), sysex[0]->sysex.end()),
               "Quorvane Test Host|Quorvane|https://quorvane.invalid/|0.1.0");
}

TEST_P (Processing, RefusesAPushMadeOutsideProcess)
{
    ASSERT_EQ (gain->process (8), CLAP_PROCESS_CONTINUE); // the guest keeps this block's output list
    gain->plugin->stop_processing (gain->plugin);
    gain->plugin->deactivate (gain->plugin);
    // pushCalls also counts refused pushes, so an unchanged count proves the call never reached
    // the host's list, which a look at the recorded events alone could not.
    const int pushesBefore = gain->out.pushCalls;
    ASSERT_TRUE (gain->plugin->activate (gain->plugin, 48000.0, 1, 512)); // pushes through the old list
    EXPECT_EQ (gain->out.pushCalls, pushesBefore) << "the host saw nothing";
    ASSERT_TRUE (gain->plugin->start_processing (gain->plugin));

    // The answer from activate can only be reported from within a process call, where pushes are
    // accepted again.
    gain->in.addParam (paramReportActivate, 1.0);
    ASSERT_EQ (gain->process (8), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (results (gain->out), std::vector<double> { 0.0 }) << "try_push answered false in activate";
}

TEST_P (Processing, ReadsTheOutputFromWhereTheGuestMovedIt)
{
    ramp (*gain);
    gain->in.addParam (paramGain, 3.0);
    gain->in.addParam (paramMoveOutputs, 1.0);
    // Fills the host's buffers with a value that can't be a correct result: the expected samples
    // are multiples of 0.375, and 55 isn't one. An output left unwritten would therefore fail.
    for (auto& channel : gain->out32)
        std::fill (channel.begin(), channel.end(), 55.0f);
    ASSERT_EQ (gain->process (128), CLAP_PROCESS_CONTINUE);
    for (uint32_t c = 0; c < BridgedPlugin::channels; ++c)
        for (uint32_t i = 0; i < 128; ++i)
            ASSERT_EQ (gain->out32[c][i], static_cast<float> (gain->in32[c][i] * 3.0)) << c << "/" << i;
}

TEST_P (Processing, KeepsTheEventsOfPluginsOfOneModuleApart)
{
    // A second and third plug-in of the same module; the first one destroyed frees index 0 for the
    // third, whose guest lists must then name the third and no other.
    auto* factory = gain->factory;
    quorvane::test::RecordingHost host;
    // Goes through the full start-up by hand, since the fixture only drives its own plug-in.
    const clap_plugin_t* second = factory->create_plugin (factory, host.host(), "test.gain");
    ASSERT_NE (second, nullptr);
    ASSERT_TRUE (second->init (second));
    ASSERT_TRUE (second->activate (second, 48000.0, 1, 512));
    ASSERT_TRUE (second->start_processing (second));

    gain->plugin->stop_processing (gain->plugin);
    gain->plugin->deactivate (gain->plugin);
    gain->plugin->destroy (gain->plugin);
    // Stored in the fixture's pointer, so that gain->process below drives the third plug-in with
    // the fixture's own lists.
    gain->plugin = factory->create_plugin (factory, gain->host.host(), "test.gain");
    ASSERT_NE (gain->plugin, nullptr);
    ASSERT_TRUE (gain->plugin->init (gain->plugin));
    ASSERT_TRUE (gain->plugin->activate (gain->plugin, 48000.0, 1, 512));
    ASSERT_TRUE (gain->plugin->start_processing (gain->plugin));

    // The ids 501 to 503 serve as labels: they show whose output list an echo ended up in.
    gain->in.addParam (501, 1.0);
    ASSERT_EQ (gain->process (8), CLAP_PROCESS_CONTINUE);

    quorvane::test::InputEventList secondIn;
    OutputEventRecorder secondOut;
    secondIn.addParam (502, 2.0);
    secondIn.addParam (503, 3.0);
    // The zeroed struct has no audio buffers and no transport, so this block carries events only.
    clap_process_t p {};
    p.frames_count = 8;
    p.in_events = secondIn.clapEvents();
    p.out_events = secondOut.clapEvents();
    ASSERT_EQ (second->process (second, &p), CLAP_PROCESS_CONTINUE);

    // Checked after both blocks have run, so an event of the second plug-in that strayed into the
    // first one's list would raise this count.
    ASSERT_EQ (gain->out.events.size(), 1u);
    EXPECT_EQ (gain->out.events[0].as<clap_event_param_value_t>().param_id, 501u);
    ASSERT_EQ (secondOut.events.size(), 2u);
    EXPECT_EQ (secondOut.events[0].as<clap_event_param_value_t>().param_id, 502u);
    EXPECT_EQ (secondOut.events[1].as<clap_event_param_value_t>().param_id, 503u);

    // Has to come before the fixture goes away, because closing a module that still has a living
    // plug-in aborts.
    second->stop_processing (second);
    second->deactivate (second);
    second->destroy (second);
}

TEST_P (Processing, ATrappingGuestFailsTheBlockAndEveryLaterCall)
{
    ramp (*gain);
    gain->in.addParam (paramGain, 0.5);
    gain->in.addParam (paramPoison, 1.0);
    // Placed last so that gain and poison are in effect before the trap. The partial output
    // checked below depends on that.
    gain->in.addParam (paramTrap, 1.0);
    // Captured only to keep the test log clean. The checks use the return value and the recorded
    // error.
    testing::internal::CaptureStdout(); // the runtime's trap message
    EXPECT_EQ (gain->process (16), CLAP_PROCESS_ERROR);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ (gain->error(), "WCLAP function call threw (trapped)");

    // What the guest left in its copies comes back, sanitised.
    EXPECT_EQ (gain->out32[0][0], 99.99f);
    EXPECT_EQ (gain->out32[0][2], 0.0f);
    EXPECT_EQ (gain->out32[0][4], 0.0f);
    // Frame 10 lies past the eight poisoned ones and holds plain gained input: 11 * 0.125 * 2 is
    // 2.75, and half of that is 1.375.
    EXPECT_EQ (gain->out32[1][10], static_cast<float> (gain->in32[1][10] * 0.5));

    // Removes the trap request, so the second failure comes from the recorded error and not from
    // another trap.
    gain->in.clear();
    gain->out.events.clear();
    EXPECT_EQ (gain->process (16), CLAP_PROCESS_ERROR);
    EXPECT_TRUE (gain->out.events.empty());
    EXPECT_FALSE (gain->plugin->start_processing (gain->plugin));
}

TEST (PluginLifecycle, ClosingAModuleWhosePluginWasNeverDestroyedAborts)
{
    // This style runs the test binary again for the child instead of continuing in a bare fork,
    // which matters if the process already has other threads.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // The statement runs in a child process, so the abort and the undestroyed plug-in don't affect
    // the other tests. The string is matched against the child's stderr.
    EXPECT_DEATH (
        {
            wclap_global_init (2000);
            wclap_module* module = wclap_open ((std::string (WASM_GUEST_DIR) + "/gain32.wasm").c_str());
            const clap_plugin_factory_t* factory = wclap_get_factory (module, CLAP_PLUGIN_FACTORY_ID);
            quorvane::test::RecordingHost host;
            factory->create_plugin (factory, host.host(), "test.gain");
            wclap_close (module);
        },
        "plug-in deleted without clap_plugin.destroy");
}

// The same tests run on three guests, which have to behave alike apart from what `is64` selects.
INSTANTIATE_TEST_SUITE_P (Widths, Processing,
                          ::testing::Values (Width { "gain32.wasm", false, "wasm32" }, Width { "gain64.wasm", true, "memory64" },
                                             Width { "gain_shared32.wasm", false, "shared32" }),
                          [] (const auto& info) { return std::string (info.param.name); });

} // namespace
