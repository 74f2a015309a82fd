// Ports (with port-type translation), notes, controls, surround and ambisonic, the host services'
// callbacks, and what every extension answers once the guest has trapped.

#include "BridgedExtensions.h"

#include "PortTypes.h"

#include <clap/all.h>

#include <thread>

namespace quorvane::test
{
namespace
{
using wclap_bridge::PortTypes;

// Gives a struct in which every byte, padding included, has a known value, so that later writes
// stand out. T must be a plain C struct, since memset writes straight over the object.
template <class T>
T filled (uint8_t byte)
{
    T value;
    std::memset (&value, byte, sizeof (value));
    return value;
}

// Compares raw bytes, padding too, which is stricter than comparing fields: a struct passes as
// untouched only if nothing at all was written into it. T must hold no owned data, as with filled.
template <class T>
bool sameBytes (const T& a, const T& b)
{
    return std::memcmp (&a, &b, sizeof (T)) == 0;
}

using BridgedPorts = BridgedExtensions;

TEST_P (BridgedPorts, guest_port_types_reach_the_host_as_the_bridges_constants)
{
    // The guest chooses its type string by port index, so index ties a row to the guest's own
    // table. guestType never takes part in a comparison; it only names the row when a check fails.
    struct Case
    {
        uint32_t index;
        const char* guestType;
        const char* expected;
    };
    // The first four rows are the exact names. The others must all end as unknown: matching
    // respects letter case and covers the whole string, so a name that merely begins with stereo
    // does not count, and null or unreachable addresses are answered without failing the call.
    const Case cases[] = {
        { 0, "stereo", PortTypes::stereo },
        { 1, "mono", PortTypes::mono },
        { 2, "surround", PortTypes::surround },
        { 3, "ambisonic", PortTypes::ambisonic },
        { 4, "Stereo (other letter case)", PortTypes::unknown },
        { 5, "stereox (characters added)", PortTypes::unknown },
        { 6, "empty", PortTypes::unknown },
        { 7, "null", PortTypes::unknown },
        { 8, "address outside guest memory", PortTypes::unknown },
        { 9, "more than 16 bytes", PortTypes::unknown },
    };
    auto* ports = ext<clap_plugin_audio_ports_t> (CLAP_EXT_AUDIO_PORTS);
    ASSERT_NE (ports, nullptr);
    // An assertion, because with any other count the rows would no longer line up with the guest's
    // ports.
    ASSERT_EQ (ports->count (plugin, true), std::size (cases));
    for (const auto& c : cases)
    {
        clap_audio_port_info_t info {};
        ASSERT_TRUE (ports->get (plugin, c.index, true, &info)) << c.guestType;
        // With two char pointers this compares addresses and not text. The host gets a bare
        // pointer that nobody frees, so it has to point at a constant that outlives the call.
        EXPECT_EQ (info.port_type, c.expected) << c.guestType; // the same pointer, never a copy
        EXPECT_EQ (info.id, 100 + c.index);
        EXPECT_STREQ (info.name, "In");
        EXPECT_EQ (info.channel_count, 2u);
        EXPECT_EQ (info.in_place_pair, 200u);
    }
    // The loop compared only pointers, so the text behind the constants is checked here against
    // CLAP's own names.
    EXPECT_STREQ (PortTypes::stereo, CLAP_PORT_STEREO);
    EXPECT_STREQ (PortTypes::ambisonic, CLAP_PORT_AMBISONIC);
    EXPECT_STREQ (PortTypes::unknown, "(unknown WCLAP port type)");
}

TEST_P (BridgedPorts, a_refused_port_info_leaves_zeros_and_the_unknown_type)
{
    auto* ports = ext<clap_plugin_audio_ports_t> (CLAP_EXT_AUDIO_PORTS);
    auto info = filled<clap_audio_port_info_t> (0xAA);
    EXPECT_FALSE (ports->get (plugin, 99, true, &info));
    EXPECT_EQ (info.id, 0u);
    EXPECT_STREQ (info.name, "");
    EXPECT_EQ (info.flags, 0u);
    EXPECT_EQ (info.channel_count, 0u);
    // Everything else is cleared, but the type is not left null: a host that compares the string
    // without looking at the result still has a valid one to read.
    EXPECT_EQ (info.port_type, PortTypes::unknown);
    EXPECT_EQ (info.in_place_pair, 0u);

    // An output name filled to the brim arrives terminated.
    ASSERT_TRUE (ports->get (plugin, 0, false, &info));
    // The same struct is used again after the refusal, so the name has to replace the empty one:
    // 255 characters and then the terminator.
    EXPECT_EQ (std::string (info.name), std::string (CLAP_NAME_SIZE - 1, 'P'));
}

TEST_P (BridgedPorts, configs_are_written_only_when_the_guest_answers_true)
{
    auto* configs = ext<clap_plugin_audio_ports_config_t> (CLAP_EXT_AUDIO_PORTS_CONFIG);
    auto* info = ext<clap_plugin_audio_ports_config_info_t> (CLAP_EXT_AUDIO_PORTS_CONFIG_INFO);
    ASSERT_TRUE (configs && info);
    EXPECT_EQ (configs->count (plugin), 2u);

    clap_audio_ports_config_t config {};
    ASSERT_TRUE (configs->get (plugin, 0, &config));
    EXPECT_EQ (config.id, 5u);
    EXPECT_EQ (std::string (config.name), std::string (CLAP_NAME_SIZE - 1, 'C'));
    EXPECT_EQ (config.input_port_count, 1u);
    EXPECT_EQ (config.output_port_count, 2u);
    EXPECT_TRUE (config.has_main_input);
    EXPECT_EQ (config.main_input_channel_count, 1u);
    EXPECT_EQ (config.main_input_port_type, PortTypes::mono);
    EXPECT_TRUE (config.has_main_output);
    EXPECT_EQ (config.main_output_channel_count, 6u);
    EXPECT_EQ (config.main_output_port_type, PortTypes::surround);

    // Unlike a refused port info, which is cleared, a refused config must leave the host's struct
    // alone. A fill of 0xAA tells the two apart, where a zeroed struct would look the same either
    // way.
    const auto untouched = filled<clap_audio_ports_config_t> (0xAA);
    auto refused = untouched;
    EXPECT_FALSE (configs->get (plugin, 1, &refused));
    EXPECT_TRUE (sameBytes (refused, untouched));

    // select takes a config id and not an index: 5 is the id of the config at index 0, and no
    // config is found under 4.
    EXPECT_TRUE (configs->select (plugin, 5));
    EXPECT_FALSE (configs->select (plugin, 4));

    EXPECT_EQ (info->current_config (plugin), 5u);
    clap_audio_port_info_t port {};
    // The arguments are config id 5, port index 1 and the input side. The name and the surround
    // type come from the guest's config info and show that port types are translated on this path
    // too.
    ASSERT_TRUE (info->get (plugin, 5, 1, true, &port));
    EXPECT_EQ (port.id, 1u);
    EXPECT_STREQ (port.name, "Config in");
    EXPECT_EQ (port.port_type, PortTypes::surround);
    const auto untouchedPort = filled<clap_audio_port_info_t> (0xAA);
    auto refusedPort = untouchedPort;
    EXPECT_FALSE (info->get (plugin, 4, 1, true, &refusedPort));
    // Port infos fetched by config follow the rule for configs, so even port_type keeps its old
    // bytes. After a false the caller must not read that pointer.
    EXPECT_TRUE (sameBytes (refusedPort, untouchedPort));
}

TEST_P (BridgedPorts, configuration_requests_reach_the_guest_with_guest_port_types_and_details)
{
    auto* configurable = ext<clap_plugin_configurable_audio_ports_t> (CLAP_EXT_CONFIGURABLE_AUDIO_PORTS);
    ASSERT_NE (configurable, nullptr);
    // Eight bytes for ports of six channels. The map's length is taken from the channel count, so
    // one byte too many would bring 0xEE into the guest's report.
    const uint8_t map[8] = { 9, 8, 7, 6, 5, 4, 0xEE, 0xEE };
    const clap_ambisonic_config_t ambisonic { CLAP_AMBISONIC_ORDERING_ACN, CLAP_AMBISONIC_NORMALIZATION_SN3D };
    // What the details pointer means depends on the port type: a map of one byte per channel for
    // surround, a config struct for ambisonic. The stereo row passes a map on purpose; its type
    // gives no meaning to the pointer, so the guest must see null. The last two rows have a type
    // that is misspelt and one that is null.
    const clap_audio_port_configuration_request_t requests[] = {
        { true, 0, 6, CLAP_PORT_SURROUND, map },
        { true, 1, 6, CLAP_PORT_SURROUND, nullptr },
        { false, 0, 4, CLAP_PORT_AMBISONIC, &ambisonic },
        { false, 1, 2, CLAP_PORT_STEREO, map },
        { false, 2, 2, "Stereo", nullptr },
        { false, 3, 1, nullptr, nullptr },
    };
    EXPECT_TRUE (configurable->apply_configuration (plugin, requests, std::size (requests)));
    // Each bracket lists input flag, port index, channel count, type and details. The two unusable
    // types arrive as the same placeholder text, and the requests around them keep their order and
    // content.
    EXPECT_EQ (lastReport ("configurable.apply"),
               "configurable.apply 6 [1 0 6 surround map 9 8 7 6 5 4] [1 1 6 surround null]"
               " [0 0 4 ambisonic ambisonic 1 1] [0 1 2 stereo null] [0 2 2 (unknown host port type) null]"
               " [0 3 1 (unknown host port type) null]");

    // With a count of zero the array is not looked at, although the pointer is valid: the guest is
    // called with no requests, and the false is its own answer.
    EXPECT_FALSE (configurable->can_apply_configuration (plugin, requests, 0));
    EXPECT_EQ (lastReport ("configurable.can_apply"), "configurable.can_apply 0");
}

TEST_P (BridgedPorts, port_activation_and_note_ports_cross_unchanged)
{
    auto* activation = ext<clap_plugin_audio_ports_activation_t> (CLAP_EXT_AUDIO_PORTS_ACTIVATION);
    ASSERT_NE (activation, nullptr);
    EXPECT_TRUE (activation->can_activate_while_processing (plugin));
    // Input side, port 1, inactive, 64-bit samples. Values that differ from their neighbours make
    // swapped arguments show up in the report as something other than 1 1 0 64.
    EXPECT_TRUE (activation->set_active (plugin, true, 1, false, 64));
    EXPECT_EQ (lastReport ("activation.set_active"), "activation.set_active 1 1 0 64");

    auto* notePorts = ext<clap_plugin_note_ports_t> (CLAP_EXT_NOTE_PORTS);
    ASSERT_NE (notePorts, nullptr);
    EXPECT_EQ (notePorts->count (plugin, true), 1u);
    EXPECT_EQ (notePorts->count (plugin, false), 0u);
    clap_note_port_info_t info {};
    ASSERT_TRUE (notePorts->get (plugin, 0, true, &info));
    EXPECT_EQ (info.id, 3u);
    EXPECT_EQ (info.supported_dialects, uint32_t (CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI));
    EXPECT_EQ (info.preferred_dialect, uint32_t (CLAP_NOTE_DIALECT_MIDI));
    EXPECT_EQ (std::string (info.name), std::string (CLAP_NAME_SIZE - 1, 'Q'));
    auto refused = filled<clap_note_port_info_t> (0xAA);
    EXPECT_FALSE (notePorts->get (plugin, 0, false, &refused));
    // A refused note port is cleared, while the refused note name further down keeps its bytes.
    // The two calls differ on purpose in these checks, so shared code for both would break one of
    // them.
    EXPECT_TRUE (sameBytes (refused, clap_note_port_info_t {}));

    auto* noteName = ext<clap_plugin_note_name_t> (CLAP_EXT_NOTE_NAME);
    ASSERT_NE (noteName, nullptr);
    EXPECT_EQ (noteName->count (plugin), 1u);
    clap_note_name_t name {};
    ASSERT_TRUE (noteName->get (plugin, 0, &name));
    EXPECT_EQ (std::string (name.name), std::string (CLAP_NAME_SIZE - 1, 'K'));
    EXPECT_EQ (name.key, 60);
    // The field is a signed 16-bit number in which -1 stands for all channels. Widened without its
    // sign it would come out as 65535.
    EXPECT_EQ (name.channel, -1);
    const auto untouched = filled<clap_note_name_t> (0xAA);
    auto refusedName = untouched;
    EXPECT_FALSE (noteName->get (plugin, 1, &refusedName));
    EXPECT_TRUE (sameBytes (refusedName, untouched));
}

WCLAP_EXTENSION_WIDTHS (BridgedPorts);

//==================================================================================================
using BridgedControls = BridgedExtensions;

TEST_P (BridgedControls, colours_and_strings_pass_as_copies_and_null_ones_as_null)
{
    auto* indication = ext<clap_plugin_param_indication_t> (CLAP_EXT_PARAM_INDICATION);
    auto* presets = ext<clap_plugin_preset_load_t> (CLAP_EXT_PRESET_LOAD);
    ASSERT_TRUE (indication && presets);
    // The order is alpha, red, green, blue. Four different values show a mix-up that a grey would
    // hide.
    const clap_color_t color { 255, 1, 2, 3 };
    // The guest cannot follow host pointers, so the colour and both strings have to be copied into
    // its memory for the call.
    indication->set_mapping (plugin, 10, true, &color, "Knob 1", "Controller");
    EXPECT_EQ (lastReport ("indication.set_mapping"), "indication.set_mapping 10 1 255 1 2 3 Knob 1 Controller");
    // Null has to stay null: a missing colour is not the same as black, and a missing label is not
    // the same as an empty one.
    indication->set_mapping (plugin, 11, false, nullptr, nullptr, nullptr);
    EXPECT_EQ (lastReport ("indication.set_mapping"), "indication.set_mapping 11 0 nocolor (null) (null)");
    indication->set_automation (plugin, 10, CLAP_PARAM_INDICATION_AUTOMATION_RECORDING, &color);
    EXPECT_EQ (lastReport ("indication.set_automation"), "indication.set_automation 10 3 255 1 2 3");

    EXPECT_TRUE (presets->from_location (plugin, CLAP_PRESET_DISCOVERY_LOCATION_FILE, "/presets/a.preset", "key"));
    EXPECT_EQ (lastReport ("preset_load.from_location"), "preset_load.from_location 0 /presets/a.preset key");
    // A preset inside the plug-in has no path, so null strings are ordinary input here. The guest
    // sees them as null and gives its own refusal.
    EXPECT_FALSE (presets->from_location (plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, nullptr));
    EXPECT_EQ (lastReport ("preset_load.from_location"), "preset_load.from_location 1 (null) (null)");
}

TEST_P (BridgedControls, remote_control_pages_are_copied_field_by_field)
{
    auto* remote = ext<clap_plugin_remote_controls_t> (CLAP_EXT_REMOTE_CONTROLS);
    ASSERT_NE (remote, nullptr);
    EXPECT_EQ (remote->count (plugin), 1u);
    clap_remote_controls_page_t page {};
    ASSERT_TRUE (remote->get (plugin, 0, &page));
    EXPECT_STREQ (page.section_name, "Main");
    EXPECT_EQ (page.page_id, 7u);
    EXPECT_EQ (std::string (page.page_name), std::string (CLAP_NAME_SIZE - 1, 'R'));
    // The ids run from 10 to 17, so a page whose slots were shifted or copied in the wrong order
    // fails at the first wrong slot.
    for (uint32_t i = 0; i < CLAP_REMOTE_CONTROLS_COUNT; ++i)
        EXPECT_EQ (page.param_ids[i], 10 + i);
    EXPECT_TRUE (page.is_for_preset);
    const auto untouched = filled<clap_remote_controls_page_t> (0xAA);
    auto refused = untouched;
    EXPECT_FALSE (remote->get (plugin, 1, &refused));
    EXPECT_TRUE (sameBytes (refused, untouched));
}

TEST_P (BridgedControls, surround_masks_pass_whole_and_channel_maps_come_back)
{
    auto* surround = ext<clap_plugin_surround_t> (CLAP_EXT_SURROUND);
    ASSERT_NE (surround, nullptr);
    // The mask has bit 40 set as well as bits 0 and 1. Passed through a 32-bit number it would
    // shrink to 3, which is exactly the mask that the guest refuses on the next line.
    EXPECT_TRUE (surround->is_channel_mask_supported (plugin, (uint64_t (1) << 40) | 3));
    EXPECT_FALSE (surround->is_channel_mask_supported (plugin, 3));
    uint8_t map[6];
    std::memset (map, 0xEE, sizeof (map));
    EXPECT_EQ (surround->get_channel_map (plugin, true, 0, map, sizeof (map)), 6u);
    EXPECT_EQ (std::vector<uint8_t> (map, map + 6), (std::vector<uint8_t> { 1, 2, 3, 4, 5, 6 }));
    uint8_t none = 0xEE;
    // The returned 6 is the size of the guest's map and not the number of bytes copied. With
    // capacity 0 it is still 6 while nothing is written, so a caller must not take the result as
    // the filled length.
    EXPECT_EQ (surround->get_channel_map (plugin, true, 0, &none, 0), 6u);
    EXPECT_EQ (none, 0xEE);

    auto* ambisonic = ext<clap_plugin_ambisonic_t> (CLAP_EXT_AMBISONIC);
    ASSERT_NE (ambisonic, nullptr);
    const clap_ambisonic_config_t sn3d { CLAP_AMBISONIC_ORDERING_ACN, CLAP_AMBISONIC_NORMALIZATION_SN3D };
    const clap_ambisonic_config_t n3d { CLAP_AMBISONIC_ORDERING_ACN, CLAP_AMBISONIC_NORMALIZATION_N3D };
    EXPECT_TRUE (ambisonic->is_config_supported (plugin, &sn3d));
    EXPECT_FALSE (ambisonic->is_config_supported (plugin, &n3d));
    clap_ambisonic_config_t config { 77, 77 };
    ASSERT_TRUE (ambisonic->get_config (plugin, true, 0, &config));
    EXPECT_EQ (config.ordering, uint32_t (CLAP_AMBISONIC_ORDERING_ACN));
    EXPECT_EQ (config.normalization, uint32_t (CLAP_AMBISONIC_NORMALIZATION_N3D));
    // Set again, since the successful call replaced the first 77s. A refused config must leave
    // them as they are.
    config = { 77, 77 };
    EXPECT_FALSE (ambisonic->get_config (plugin, false, 0, &config));
    EXPECT_EQ (config.ordering, 77u);
}

TEST_P (BridgedControls, host_service_callbacks_reach_the_guest)
{
    auto* pool = ext<clap_plugin_thread_pool_t> (CLAP_EXT_THREAD_POOL);
    auto* timers = ext<clap_plugin_timer_support_t> (CLAP_EXT_TIMER_SUPPORT);
    auto* track = ext<clap_plugin_track_info_t> (CLAP_EXT_TRACK_INFO);
    auto* voices = ext<clap_plugin_voice_info_t> (CLAP_EXT_VOICE_INFO);
    ASSERT_TRUE (pool && timers && track && voices);
    pool->exec (plugin, 3);
    timers->on_timer (plugin, 42);
    track->changed (plugin);
    // The whole list is compared and not just the last report, so a callback delivered twice fails
    // as well.
    EXPECT_EQ (reports ("thread_pool.exec"), (std::vector<std::string> { "thread_pool.exec 3" }));
    EXPECT_EQ (reports ("timer_support.on_timer"), (std::vector<std::string> { "timer_support.on_timer 42" }));
    EXPECT_EQ (reports ("track_info.changed").size(), 1u);
    clap_voice_info_t info {};
    ASSERT_TRUE (voices->get (plugin, &info));
    EXPECT_EQ (info.voice_count, 4u);
    EXPECT_EQ (info.voice_capacity, 8u);
    EXPECT_EQ (info.flags, uint64_t (CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES));
}

TEST_P (BridgedControls, thread_pool_tasks_from_several_host_threads_all_reach_the_guest)
{
    auto* pool = ext<clap_plugin_thread_pool_t> (CLAP_EXT_THREAD_POOL);
    ASSERT_NE (pool, nullptr);
    constexpr uint32_t threads = 4, tasksPerThread = 50;
    std::vector<std::thread> workers;
    // t is captured by value because the loop changes it while the workers run. The other names
    // are captured by reference and stay valid because all workers are joined in this scope. Each
    // task number occurs once: worker 3 ends with 3 * 50 + 49 = 199.
    for (uint32_t t = 0; t < threads; ++t)
        workers.emplace_back ([&, t] {
            for (uint32_t i = 0; i < tasksPerThread; ++i)
                pool->exec (plugin, t * tasksPerThread + i);
        });
    // The join has to come before the reports are read, or tasks still under way would be missing
    // from the list.
    for (auto& w : workers)
        w.join();
    auto seen = reports ("thread_pool.exec");
    // The threads interleave in no fixed order, so only the set of tasks can be compared. Sorting
    // keeps duplicates, and a task that ran twice still shows.
    std::sort (seen.begin(), seen.end());
    std::vector<std::string> expected;
    for (uint32_t task = 0; task < threads * tasksPerThread; ++task)
        expected.push_back ("thread_pool.exec " + std::to_string (task));
    // The numbers were added in rising order, but as text 10 sorts before 2, so this list needs
    // the same sort as the other.
    std::sort (expected.begin(), expected.end());
    EXPECT_EQ (seen, expected);
}

WCLAP_EXTENSION_WIDTHS (BridgedControls);

//==================================================================================================
using ExtensionsAfterTrap = BridgedExtensions;

TEST_P (ExtensionsAfterTrap, every_extension_answers_its_default_once_the_guest_has_trapped)
{
    // All tables are fetched before the trap because get_extension returns null afterwards, as the
    // last check shows. A host that already holds them may go on calling them and has to get
    // answers.
    auto* params = ext<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    auto* state = ext<clap_plugin_state_t> (CLAP_EXT_STATE);
    auto* latency = ext<clap_plugin_latency_t> (CLAP_EXT_LATENCY);
    auto* tail = ext<clap_plugin_tail_t> (CLAP_EXT_TAIL);
    auto* render = ext<clap_plugin_render_t> (CLAP_EXT_RENDER);
    auto* ports = ext<clap_plugin_audio_ports_t> (CLAP_EXT_AUDIO_PORTS);
    auto* configs = ext<clap_plugin_audio_ports_config_t> (CLAP_EXT_AUDIO_PORTS_CONFIG);
    auto* notePorts = ext<clap_plugin_note_ports_t> (CLAP_EXT_NOTE_PORTS);
    auto* surround = ext<clap_plugin_surround_t> (CLAP_EXT_SURROUND);
    auto* voices = ext<clap_plugin_voice_info_t> (CLAP_EXT_VOICE_INFO);
    ASSERT_TRUE (params && state && latency && tail && render && ports && configs && notePorts && surround && voices);

    EXPECT_FALSE (render->set (plugin, 99)); // traps inside the guest
    // The error belongs to the module and not to the one call that trapped, which is why unrelated
    // extensions are affected from here on.
    EXPECT_NE (moduleError (guest->module), "");

    EXPECT_EQ (params->count (plugin), 0u);
    auto info = filled<clap_param_info_t> (0xAA);
    EXPECT_FALSE (params->get_info (plugin, 0, &info));
    // The defaults match what each call does when a healthy guest refuses: parameter infos and
    // values become zero, port infos get the unknown type, and configs keep the host's bytes.
    EXPECT_TRUE (sameBytes (info, clap_param_info_t {}));
    double value = 3;
    EXPECT_FALSE (params->get_value (plugin, 10, &value));
    EXPECT_EQ (value, 0.0);
    EXPECT_EQ (latency->get (plugin), 0u);
    EXPECT_EQ (tail->get (plugin), 0u);
    EXPECT_FALSE (render->has_hard_realtime_requirement (plugin));
    RecordingOstream saved;
    EXPECT_FALSE (state->save (plugin, &saved.stream));
    // The save fails before anything reaches the stream, so the host does not end up with part of
    // a state.
    EXPECT_TRUE (saved.writes.empty());
    EXPECT_EQ (ports->count (plugin, true), 0u);
    clap_audio_port_info_t port {};
    EXPECT_FALSE (ports->get (plugin, 0, true, &port));
    EXPECT_EQ (port.port_type, PortTypes::unknown);
    const auto untouched = filled<clap_audio_ports_config_t> (0xAA);
    auto config = untouched;
    EXPECT_FALSE (configs->get (plugin, 0, &config));
    EXPECT_TRUE (sameBytes (config, untouched));
    EXPECT_EQ (notePorts->count (plugin, true), 0u);
    uint8_t map[4] = { 1, 1, 1, 1 };
    EXPECT_EQ (surround->get_channel_map (plugin, true, 0, map, sizeof (map)), 0u);
    clap_voice_info_t voiceInfo { 9, 9, 9 };
    EXPECT_FALSE (voices->get (plugin, &voiceInfo));
    // The voice info is another struct that keeps its contents on failure, so its 9s must survive.
    EXPECT_EQ (voiceInfo.voice_count, 9u);
    EXPECT_EQ (plugin->get_extension (plugin, CLAP_EXT_PARAMS), nullptr);
}

WCLAP_EXTENSION_WIDTHS (ExtensionsAfterTrap);
} // namespace
} // namespace quorvane::test
