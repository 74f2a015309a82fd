// Parameters, state and state context, latency, tail and render of a bridged plug-in.

#include "BridgedExtensions.h"

#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/render.h>
#include <clap/ext/state-context.h>
#include <clap/ext/state.h>
#include <clap/ext/tail.h>
#include <clap/ext/timer-support.h>

namespace quorvane::test
{
namespace
{
using BridgedParams = BridgedExtensions;

TEST_P (BridgedParams, get_info_copies_every_field_and_the_guest_cookie)
{
    auto* params = ext<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    ASSERT_NE (params, nullptr);
    EXPECT_EQ (params->count (plugin), 2u);

    clap_param_info_t info;
    // The 0xAA fill stands in every byte beforehand, so a field that the call fails to write keeps
    // a value that none of the checks below accept.
    std::memset (&info, 0xAA, sizeof (info));
    ASSERT_TRUE (params->get_info (plugin, 0, &info));
    EXPECT_EQ (info.id, 10u);
    EXPECT_EQ (info.flags, uint32_t (CLAP_PARAM_IS_AUTOMATABLE));
    // The guest's cookie crosses as a plain number in a host pointer. It is not an address the
    // host can follow; its one use is to be handed back, as the flush test does.
    EXPECT_EQ (info.cookie, reinterpret_cast<void*> (uintptr_t (0x1234)));
    EXPECT_STREQ (info.name, "Gain");
    EXPECT_STREQ (info.module, "Main/Out");
    EXPECT_EQ (info.min_value, -1.0);
    EXPECT_EQ (info.max_value, 2.0);
    EXPECT_EQ (info.default_value, 0.5);
}

TEST_P (BridgedParams, get_info_that_the_guest_refuses_leaves_zeros)
{
    auto* params = ext<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    clap_param_info_t info;
    std::memset (&info, 0xAA, sizeof (info));
    // The guest has two parameters, so index 5 is past its end and the refusal comes back as
    // false.
    EXPECT_FALSE (params->get_info (plugin, 5, &info));
    const clap_param_info_t zero {};
    // Comparing the whole struct also covers the bytes of name and module behind their first NUL.
    // Clearing just the first character of each text would still fail here.
    EXPECT_EQ (std::memcmp (&info, &zero, sizeof (info)), 0);
}

TEST_P (BridgedParams, texts_filled_to_the_brim_reach_the_host_terminated_within_their_size)
{
    auto* params = ext<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    clap_param_info_t info {};
    ASSERT_TRUE (params->get_info (plugin, 1, &info));
    // Building a std::string from the array stops at the first NUL. The comparison therefore shows
    // that 255 characters arrived and that the 256th byte is the terminator; without it the text
    // would run on into module.
    EXPECT_EQ (std::string (info.name), std::string (CLAP_NAME_SIZE - 1, 'N'));
    EXPECT_EQ (std::string (info.module), std::string (CLAP_PATH_SIZE - 1, 'M'));

    char text[8];
    // With '?' in all eight bytes there is no NUL to begin with, so the one that ends the seven
    // x's must have been written by the call.
    std::memset (text, '?', sizeof (text));
    ASSERT_TRUE (params->value_to_text (plugin, 11, 0.5, text, sizeof (text)));
    EXPECT_EQ (std::string (text), "xxxxxxx");
}

TEST_P (BridgedParams, values_and_their_text_cross_both_ways)
{
    auto* params = ext<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    double value = -1;
    EXPECT_TRUE (params->get_value (plugin, 10, &value));
    EXPECT_EQ (value, 0.25);
    value = -1;
    EXPECT_FALSE (params->get_value (plugin, 99, &value));
    // A refused id still overwrites the caller's variable: the -1 set just before becomes 0. A
    // host that ignores the returned false reads zero rather than its own old value.
    EXPECT_EQ (value, 0.0);

    char text[64];
    ASSERT_TRUE (params->value_to_text (plugin, 10, 0.5, text, sizeof (text)));
    EXPECT_STREQ (text, "0.25 dB");
    // The report gives the id, the value in hundredths and the capacity, so 0.5 with a 64-byte
    // buffer reads as 10 50 64. The guest is told the host's real capacity.
    EXPECT_EQ (lastReport ("params.value_to_text"), "params.value_to_text 10 50 64");

    EXPECT_TRUE (params->text_to_value (plugin, 10, "half", &value));
    EXPECT_EQ (value, 0.5);
    // Reset to -1, because the 0.5 left by the successful parse would otherwise be the starting
    // value and the check for 0 should show a fresh write.
    value = -1;
    EXPECT_FALSE (params->text_to_value (plugin, 10, "nope", &value));
    EXPECT_EQ (value, 0.0);
    EXPECT_EQ (lastReport ("params.text_to_value"), "params.text_to_value 10 nope");
}

TEST_P (BridgedParams, value_to_text_with_capacity_zero_copies_nothing_back)
{
    auto* params = ext<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    char text[4] = { 'a', 'b', 'c', 'd' };
    // Zero capacity does not cut the call short: the guest still runs, sees capacity 0, and its
    // true is passed on. Only the copy back is left out.
    EXPECT_TRUE (params->value_to_text (plugin, 10, 0.5, text, 0));
    // The array holds no NUL, so the string is built with an explicit length of four.
    EXPECT_EQ (std::string (text, 4), "abcd");
    EXPECT_EQ (lastReport ("params.value_to_text"), "params.value_to_text 10 50 0");
}

TEST_P (BridgedParams, flush_hands_the_guest_translated_input_events_and_returns_its_output_events)
{
    auto* params = ext<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    InputEvents in;
    clap_event_note_t note {};
    // The note goes in ahead of the parameter value, so the guest has to step over an event of
    // another type and size to find the second one. Both have time 0, which keeps the list in
    // order.
    note.header = { sizeof (note), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0 };
    note.key = 60;
    in.add (note);
    clap_event_param_value_t value {};
    value.header = { sizeof (value), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
    value.param_id = 10;
    value.cookie = reinterpret_cast<void*> (uintptr_t (0x1234));
    value.value = 0.75;
    in.add (value);
    OutputParamValues out;

    params->flush (plugin, &in.list, &out.list);

    // The guest saw two events: type 0 is the note-on, and 5:10=750 is a parameter value event
    // (type 5) for id 10 with 0.75 shown in thousandths. The last word says that the guest's own
    // push was accepted.
    EXPECT_EQ (lastReport ("params.flush"), "params.flush 2 0 5:10=750 pushed");
    ASSERT_EQ (out.pushed.size(), 1u);
    // The size must be that of the host's struct. With a 4-byte cookie pointer the event takes 48
    // bytes in a 32-bit guest but 56 on a 64-bit host, so a header copied as it stands would be
    // wrong.
    EXPECT_EQ (out.pushed[0].header.size, sizeof (clap_event_param_value_t));
    // The output differs from the input in both id and value (110 and 1.5 against 10 and 0.75), so
    // an input event that was merely echoed could not pass.
    EXPECT_EQ (out.pushed[0].param_id, 110u);
    EXPECT_EQ (out.pushed[0].value, 1.5);
    EXPECT_EQ (out.pushed[0].cookie, reinterpret_cast<void*> (uintptr_t (0x1234)));
}

// TEST_P bodies run only for a suite that has been given parameters. The suites here go by their
// alias names, so each alias needs a line of its own like this one.
WCLAP_EXTENSION_WIDTHS (BridgedParams);

//==================================================================================================
using BridgedState = BridgedExtensions;

TEST_P (BridgedState, a_3000_byte_state_reaches_the_host_in_1024_byte_chunks_and_round_trips_byte_for_byte)
{
    auto* state = ext<clap_plugin_state_t> (CLAP_EXT_STATE);
    ASSERT_NE (state, nullptr);
    RecordingOstream saved;
    ASSERT_TRUE (state->save (plugin, &saved.stream));
    // One call moves at most 1024 bytes to the host, so 3000 bytes take 1024 + 1024 + 952. The
    // guest has to go on from the count it is given instead of expecting one write to take
    // everything.
    EXPECT_EQ (saved.writes, (std::vector<uint64_t> { 1024, 1024, 952 }));
    EXPECT_EQ (saved.bytes, initialGuestState());
    // The guest asked for all that was left each time and was told what the host took.
    EXPECT_EQ (lastReport ("state.save"), "state.save 1024 1024 952");

    // The pattern repeats every 251 bytes, which does not divide 1024. Byte 0 is 255 while byte
    // 1024 is 235, so a chunk that was repeated or swapped would change the content.
    std::vector<uint8_t> other (3000);
    for (size_t i = 0; i < other.size(); ++i)
        other[i] = static_cast<uint8_t> (255 - i % 251);
    MemoryIstream source (other);
    ASSERT_TRUE (state->load (plugin, &source.stream));
    // The host is asked for a full 1024 each time, even when only 952 bytes are left. The fourth
    // request is the one that returns 0, which is how the guest learns that the data has ended.
    EXPECT_EQ (source.requests, (std::vector<uint64_t> { 1024, 1024, 1024, 1024 }));
    EXPECT_EQ (lastReport ("state.load"), "state.load 1024 1024 952 0");

    // A true from load says only that the guest accepted the call. Saving once more shows that the
    // bytes really became its state.
    RecordingOstream again;
    ASSERT_TRUE (state->save (plugin, &again.stream));
    EXPECT_EQ (again.bytes, other);
}

TEST_P (BridgedState, a_short_load_gets_what_the_host_holds_then_the_end)
{
    auto* state = ext<clap_plugin_state_t> (CLAP_EXT_STATE);
    MemoryIstream source (std::vector<uint8_t> (10, 0x5A));
    ASSERT_TRUE (state->load (plugin, &source.stream));
    // A read shorter than the request is not the end of the stream. The guest takes the 10 bytes,
    // asks again and stops at 0.
    EXPECT_EQ (lastReport ("state.load"), "state.load 10 0");
    RecordingOstream saved;
    ASSERT_TRUE (state->save (plugin, &saved.stream));
    // The saved state is now 10 bytes and no longer 3000, so a load replaces the old state and
    // leaves no tail of it behind.
    EXPECT_EQ (saved.bytes, std::vector<uint8_t> (10, 0x5A));
}

TEST_P (BridgedState, a_host_that_claims_more_than_it_was_asked_for_is_reported_as_an_error)
{
    auto* state = ext<clap_plugin_state_t> (CLAP_EXT_STATE);
    MemoryIstream source (std::vector<uint8_t> (10, 1));
    // The claimed count now goes far beyond the 1024 bytes a single read asks for. If it were
    // passed on, the guest would count bytes as read that were never put into its buffer, so it
    // gets -1 and its load fails.
    source.extra = 5000;
    EXPECT_FALSE (state->load (plugin, &source.stream));
    EXPECT_EQ (lastReport ("state.load"), "state.load -1");
}

TEST_P (BridgedState, state_context_passes_its_context_type_and_streams_like_state)
{
    auto* context = ext<clap_plugin_state_context_t> (CLAP_EXT_STATE_CONTEXT);
    ASSERT_NE (context, nullptr);
    RecordingOstream saved;
    ASSERT_TRUE (context->save (plugin, &saved.stream, CLAP_STATE_CONTEXT_FOR_PRESET));
    EXPECT_EQ (saved.writes, (std::vector<uint64_t> { 1024, 1024, 952 }));
    EXPECT_EQ (saved.bytes, initialGuestState());

    RecordingOstream refused;
    // The guest turns this context down before it writes anything. That the two saves end
    // differently shows that the context value reaches it.
    EXPECT_FALSE (context->save (plugin, &refused.stream, CLAP_STATE_CONTEXT_FOR_DUPLICATE));
    EXPECT_TRUE (refused.writes.empty());

    MemoryIstream source (std::vector<uint8_t> (100, 7));
    ASSERT_TRUE (context->load (plugin, &source.stream, CLAP_STATE_CONTEXT_FOR_PRESET));
    EXPECT_EQ (lastReport ("state_context.load"), "state_context.load 100 0");
}

TEST_P (BridgedState, streams_used_after_their_save_or_load_answer_minus_one)
{
    auto* state = ext<clap_plugin_state_t> (CLAP_EXT_STATE);
    auto* timers = ext<clap_plugin_timer_support_t> (CLAP_EXT_TIMER_SUPPORT);
    ASSERT_TRUE (state && timers);
    MemoryIstream source (std::vector<uint8_t> (10, 1));
    ASSERT_TRUE (state->load (plugin, &source.stream));
    RecordingOstream saved;
    ASSERT_TRUE (state->save (plugin, &saved.stream));
    // Copies of both logs, taken before the guest touches the streams again. The host objects stay
    // alive for the whole test, so a call that slipped through would be recorded here and found by
    // the comparison.
    const auto writes = saved.writes;
    const auto requests = source.requests;

    // The order matters: load and save must both have returned, so that the stream pointers the
    // guest kept belong to finished calls. The two -1 in the report are its late write and its
    // late read.
    timers->on_timer (plugin, 7); // the guest writes and reads through the ended streams
    EXPECT_EQ (lastReport ("timer_support.on_timer"), "timer_support.on_timer 7 -1 -1");
    EXPECT_EQ (saved.writes, writes);
    EXPECT_EQ (source.requests, requests);
}

WCLAP_EXTENSION_WIDTHS (BridgedState);

/** The bare guest's state context hands the streams buffers that lie outside its memory. */
class BridgedBrokenStreams : public BridgedExtensions
{
    // Only the id differs from the base fixture; ext, lastReport and the stream helpers work as
    // they do in the suites above.
    std::string pluginId() const override { return "test.ext.bare"; }
};

TEST_P (BridgedBrokenStreams, a_guest_buffer_outside_memory_moves_no_byte_and_answers_minus_one)
{
    auto* context = ext<clap_plugin_state_context_t> (CLAP_EXT_STATE_CONTEXT);
    ASSERT_NE (context, nullptr);
    RecordingOstream saved;
    // The save itself returns true because the bridge passes on the guest's own answer. That the
    // write failed can be seen only in the guest's report and in the host's empty write log.
    EXPECT_TRUE (context->save (plugin, &saved.stream, CLAP_STATE_CONTEXT_FOR_PRESET));
    EXPECT_EQ (lastReport ("bad_stream.write"), "bad_stream.write -1");
    EXPECT_TRUE (saved.writes.empty());

    MemoryIstream source (std::vector<uint8_t> (600, 3));
    EXPECT_TRUE (context->load (plugin, &source.stream, CLAP_STATE_CONTEXT_FOR_PRESET));
    EXPECT_EQ (lastReport ("bad_stream.read"), "bad_stream.read -1");
    EXPECT_TRUE (source.requests.empty()); // nothing was taken from the host's stream
}

WCLAP_EXTENSION_WIDTHS (BridgedBrokenStreams);

//==================================================================================================
using BridgedTiming = BridgedExtensions;

TEST_P (BridgedTiming, latency_tail_and_render_answer_the_guest)
{
    auto* latency = ext<clap_plugin_latency_t> (CLAP_EXT_LATENCY);
    auto* tail = ext<clap_plugin_tail_t> (CLAP_EXT_TAIL);
    auto* render = ext<clap_plugin_render_t> (CLAP_EXT_RENDER);
    ASSERT_TRUE (latency && tail && render);
    EXPECT_EQ (latency->get (plugin), 128u);
    EXPECT_EQ (tail->get (plugin), 4410u);
    EXPECT_TRUE (render->has_hard_realtime_requirement (plugin));
    EXPECT_TRUE (render->set (plugin, CLAP_RENDER_OFFLINE));
    // Mode 5 is neither realtime nor offline, and the guest refuses it with a plain false. Mode 99
    // makes the same guest trap, which the tests for trapped guests rely on, so the two numbers
    // are not interchangeable.
    EXPECT_FALSE (render->set (plugin, 5));
}

WCLAP_EXTENSION_WIDTHS (BridgedTiming);
} // namespace
} // namespace quorvane::test
