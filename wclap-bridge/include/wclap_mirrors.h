/*
 * Defines the CLAP structures once, as members of a template over the guest address type, and then
 * names them twice, in wclap64 and wclap32. Fields hold Pointer and Function wrappers, which carry
 * one guest number and use their template argument only as a compile-time tag. The layout table is
 * expanded three times through two macros: once in each namespace to create the aliases, then once
 * at file scope to check sizes and offsets. A change that moves a field therefore needs the
 * matching change in that table, or the build stops.
 */
#pragma once
// The guest's view of every CLAP structure that crosses the bridge ("mirrors"), at both guest
// address widths, from one definition.
//
// A WCLAP guest knows the CLAP structures only as its own compiler lays them out in its linear
// memory. Each mirror `wclapNN::wclap_x` has the fields of `clap_x`, in order, with every data
// pointer replaced by a guest address (`Pointer`) and every function pointer by a function-table
// index (`Function`), 8 bytes on memory64 and 4 on wasm32; every other field keeps its CLAP type.
// On memory64 that is exactly the native x86-64 layout; on wasm32 the structures holding
// pointers shrink. Every size and offset is pinned by wclap_mirror_layouts.h, which the guest
// build (guests/mirrors) checks against clang's own wasm32 and memory64 layouts as well.
//
// Native code never follows a guest address: it asks the instance for a native pointer to the
// range (`wclap_wasmtime::InstanceImpl::wasmMemory`), which refuses ranges outside guest memory.

#include <clap/clap.h>
#include <clap/ext/draft/webview.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace wclap
{
/**
    The mirrors for guests whose addresses are `AddressT` (uint64_t: memory64, uint32_t: wasm32).
    Plain data, no owner or thread of its own; instantiated exactly twice, as `wclap64::` and
    `wclap32::`.
*/
template <class AddressT>
struct GuestLayout
{
    static_assert (std::is_same_v<AddressT, uint32_t> || std::is_same_v<AddressT, uint64_t>);
    using Address = AddressT;
    // The assertion above leaves 4 and 8 as the possible sizes, so false means wasm32.
    static constexpr bool is64 = sizeof (Address) == 8;

    /** A guest address typed by the mirror it points to (0 is null). Holds the address only. */
    template <class T>
    struct Pointer
    {
        // The sole data member, so a Pointer has exactly the size and alignment of Address.
        // Another member here would shift the fields of every mirror that holds a Pointer.
        Address address;

        // The argument has to fit the guest width: on wasm32 the cast keeps the low 32 bits, so
        // 0x100000010 would become 0x10.
        static constexpr Pointer at (uint64_t a) noexcept { return Pointer { static_cast<Address> (a) }; }
        // Explicit, so that a guest address can be tested in a condition but does not slip into
        // integer arithmetic as 0 or 1.
        constexpr explicit operator bool() const noexcept { return address != 0; }
        // Compares the raw addresses. A Pointer to const on the left also accepts the non-const
        // Pointer on the right, through the conversion below.
        constexpr bool operator== (Pointer other) const noexcept { return address == other.address; }
        constexpr bool operator!= (Pointer other) const noexcept { return address != other.address; }
        /** The same address seen as a pointer to const (CLAP hands out const views). */
        constexpr operator Pointer<const T>() const noexcept { return Pointer<const T> { address }; }
    };

    /** A guest function-table index typed by the signature of the function it stands for (the
        signature is in mirror types). 0 means no function. */
    template <class Signature>
    struct Function
    {
        // Means something only in the guest's own function table. The signature adds no bytes; it
        // records which argument and result types a call through this index must use.
        Address index;
        constexpr explicit operator bool() const noexcept { return index != 0; }
    };

    // Declared ahead because the signatures below name mirrors that are defined later, and some
    // tables name themselves. A declaration is enough inside Pointer or Function; a mirror
    // embedded by value, such as wclap_event_header, must be fully defined before its first use.
    struct wclap_plugin_entry;
    struct wclap_plugin_factory;
    struct wclap_plugin_descriptor;
    struct wclap_host;
    struct wclap_plugin;
    struct wclap_process;
    struct wclap_audio_buffer;
    struct wclap_event_header;
    struct wclap_event_note;
    struct wclap_event_note_expression;
    struct wclap_event_param_value;
    struct wclap_event_param_mod;
    struct wclap_event_param_gesture;
    struct wclap_event_transport;
    struct wclap_event_midi;
    struct wclap_event_midi_sysex;
    struct wclap_event_midi2;
    struct wclap_input_events;
    struct wclap_output_events;
    struct wclap_istream;
    struct wclap_ostream;
    struct wclap_color;
    struct wclap_track_info;
    struct wclap_param_info;
    struct wclap_audio_port_info;
    struct wclap_audio_ports_config;
    struct wclap_audio_port_configuration_request;
    struct wclap_note_port_info;
    struct wclap_note_name;
    struct wclap_remote_controls_page;
    struct wclap_voice_info;
    struct wclap_ambisonic_config;
    struct wclap_gui_resize_hints;
    struct wclap_host_ambisonic;
    struct wclap_host_audio_ports_config;
    struct wclap_host_audio_ports;
    struct wclap_host_gui;
    struct wclap_host_latency;
    struct wclap_host_log;
    struct wclap_host_note_name;
    struct wclap_host_note_ports;
    struct wclap_host_params;
    struct wclap_host_preset_load;
    struct wclap_host_remote_controls;
    struct wclap_host_state;
    struct wclap_host_surround;
    struct wclap_host_tail;
    struct wclap_host_thread_check;
    struct wclap_host_thread_pool;
    struct wclap_host_timer_support;
    struct wclap_host_track_info;
    struct wclap_host_voice_info;
    struct wclap_host_webview;
    struct wclap_plugin_ambisonic;
    struct wclap_plugin_audio_ports_activation;
    struct wclap_plugin_audio_ports_config;
    struct wclap_plugin_audio_ports_config_info;
    struct wclap_plugin_audio_ports;
    struct wclap_plugin_configurable_audio_ports;
    struct wclap_plugin_gui;
    struct wclap_plugin_latency;
    struct wclap_plugin_note_name;
    struct wclap_plugin_note_ports;
    struct wclap_plugin_param_indication;
    struct wclap_plugin_params;
    struct wclap_plugin_preset_load;
    struct wclap_plugin_remote_controls;
    struct wclap_plugin_render;
    struct wclap_plugin_state_context;
    struct wclap_plugin_state;
    struct wclap_plugin_surround;
    struct wclap_plugin_tail;
    struct wclap_plugin_thread_pool;
    struct wclap_plugin_timer_support;
    struct wclap_plugin_track_info;
    struct wclap_plugin_voice_info;
    struct wclap_plugin_webview;

    // The version takes 12 bytes. On memory64 4 bytes of padding follow, so init sits at 16 and
    // the size is 40; on wasm32 init sits at 12 and the size is 24.
    struct wclap_plugin_entry
    {
        clap_version_t clap_version;
        Function<bool (Pointer<const char>)> init;
        Function<void ()> deinit;
        // The result is untyped because the requested id decides which mirror it points to, for
        // example wclap_plugin_factory for the plug-in factory id.
        Function<Pointer<const void> (Pointer<const char>)> get_factory;
    };

    // Each function takes the guest address of this table as its first argument, so a caller has
    // to keep that address and not just a native copy of the table.
    struct wclap_plugin_factory
    {
        Function<uint32_t (Pointer<const wclap_plugin_factory>)> get_plugin_count;
        Function<Pointer<const wclap_plugin_descriptor> (Pointer<const wclap_plugin_factory>, uint32_t)> get_plugin_descriptor;
        // The host record is passed by guest address, so a wclap_host has to stand in guest memory
        // before this call.
        Function<Pointer<const wclap_plugin> (Pointer<const wclap_plugin_factory>, Pointer<const wclap_host>, Pointer<const char>)> create_plugin;
    };

    // Nine addresses follow the version: 16 + 9 * 8 = 88 bytes on memory64, 12 + 9 * 4 = 48 on
    // wasm32.
    struct wclap_plugin_descriptor
    {
        clap_version_t clap_version;
        Pointer<const char> id;
        Pointer<const char> name;
        Pointer<const char> vendor;
        Pointer<const char> url;
        Pointer<const char> manual_url;
        Pointer<const char> support_url;
        Pointer<const char> version;
        Pointer<const char> description;
        // An array of guest addresses that ends with a null one. Its step is 8 or 4 bytes by guest
        // width, and each element is a further guest address that needs its own translation.
        Pointer<const Pointer<const char>> features;
    };

    // The guest calls through these indices, so they must refer to entries of its own function
    // table; a native function address means nothing there.
    struct wclap_host
    {
        clap_version_t clap_version;
        Pointer<void> host_data;
        Pointer<const char> name;
        Pointer<const char> vendor;
        Pointer<const char> url;
        Pointer<const char> version;
        // As with get_factory, the id passed in decides the mirror of the result, here one of the
        // wclap_host_ tables.
        Function<Pointer<const void> (Pointer<const wclap_host>, Pointer<const char>)> get_extension;
        Function<void (Pointer<const wclap_host>)> request_restart;
        Function<void (Pointer<const wclap_host>)> request_process;
        Function<void (Pointer<const wclap_host>)> request_callback;
    };

    // Twelve addresses and indices without padding: 96 bytes on memory64, 48 on wasm32.
    struct wclap_plugin
    {
        Pointer<const wclap_plugin_descriptor> desc;
        Pointer<void> plugin_data;
        Function<bool (Pointer<const wclap_plugin>)> init;
        Function<void (Pointer<const wclap_plugin>)> destroy;
        Function<bool (Pointer<const wclap_plugin>, double, uint32_t, uint32_t)> activate;
        Function<void (Pointer<const wclap_plugin>)> deactivate;
        Function<bool (Pointer<const wclap_plugin>)> start_processing;
        Function<void (Pointer<const wclap_plugin>)> stop_processing;
        Function<void (Pointer<const wclap_plugin>)> reset;
        // The process record is read by the guest, so the record and everything reachable from it
        // (buffers, channel arrays, samples, events) must lie in guest memory during the call.
        Function<clap_process_status (Pointer<const wclap_plugin>, Pointer<const wclap_process>)> process;
        Function<Pointer<const void> (Pointer<const wclap_plugin>, Pointer<const char>)> get_extension;
        Function<void (Pointer<const wclap_plugin>)> on_main_thread;
    };

    // The width moves everything after frames_count, which ends at 12: transport sits at 16 on
    // memory64 and at 12 on wasm32, and the sizes are 64 and 40. The 64-bit steady_time keeps the
    // alignment at 8 for both.
    struct wclap_process
    {
        int64_t steady_time;
        uint32_t frames_count;
        Pointer<const wclap_event_transport> transport;
        // Start of an array of audio_inputs_count records; the next record is 32 bytes further on
        // memory64 and 24 on wasm32.
        Pointer<const wclap_audio_buffer> audio_inputs;
        Pointer<wclap_audio_buffer> audio_outputs;
        uint32_t audio_inputs_count;
        uint32_t audio_outputs_count;
        Pointer<const wclap_input_events> in_events;
        Pointer<const wclap_output_events> out_events;
    };

    struct wclap_audio_buffer
    {
        // Two levels of guest addresses: first an array with one address per channel, then the
        // samples of that channel. Both levels have to be translated separately.
        Pointer<Pointer<float>> data32;
        Pointer<Pointer<double>> data64;
        uint32_t channel_count;
        uint32_t latency;
        // Stays 64 bits wide on both guests; it lies at offset 24 on memory64 and at 16 on wasm32.
        uint64_t constant_mask;
    };

    // Holds no address, so it takes 16 bytes at both widths and a header can be read before the
    // event's own layout is known.
    struct wclap_event_header
    {
        // Counts the whole event including this header, in the layout of whoever reads it. A
        // parameter value event is 56 bytes on memory64 but 48 on wasm32, so a size taken from the
        // native structure does not fit a wasm32 guest.
        uint32_t size;
        uint32_t time;
        uint16_t space_id;
        uint16_t type;
        uint32_t flags;
    };

    // The same 40 bytes at both widths: key ends at 26 and velocity starts at 32, after 6 bytes of
    // padding.
    struct wclap_event_note
    {
        wclap_event_header header;
        int32_t note_id;
        int16_t port_index;
        int16_t channel;
        int16_t key;
        double velocity;
    };

    struct wclap_event_note_expression
    {
        wclap_event_header header;
        clap_note_expression expression_id;
        int32_t note_id;
        int16_t port_index;
        int16_t channel;
        int16_t key;
        double value;
    };

    // The cookie moves what follows it. On memory64 it sits at 24, value at 48 and the size is 56;
    // on wasm32 it sits at 20, value at 40 and the size is 48.
    struct wclap_event_param_value
    {
        wclap_event_header header;
        clap_id param_id;
        // Carries the value that the guest gave as cookie in wclap_param_info, or null. On wasm32
        // it has 4 bytes, too few for a native 64-bit pointer.
        Pointer<void> cookie;
        int32_t note_id;
        int16_t port_index;
        int16_t channel;
        int16_t key;
        double value;
    };

    // Laid out like wclap_event_param_value, with amount in the place of value.
    struct wclap_event_param_mod
    {
        wclap_event_header header;
        clap_id param_id;
        Pointer<void> cookie;
        int32_t note_id;
        int16_t port_index;
        int16_t channel;
        int16_t key;
        double amount;
    };

    // Its 20 bytes are not a multiple of 8. In a buffer of packed events the next one has to be
    // moved up to offset 24 if it needs 8-byte alignment.
    struct wclap_event_param_gesture
    {
        wclap_event_header header;
        clap_id param_id;
    };

    // Holds no address, so it has the same 104 bytes at both widths. After flags ends at 20,
    // padding brings the first 64-bit position to 24.
    struct wclap_event_transport
    {
        wclap_event_header header;
        uint32_t flags;
        clap_beattime song_pos_beats;
        clap_sectime song_pos_seconds;
        double tempo;
        double tempo_inc;
        clap_beattime loop_start_beats;
        clap_beattime loop_end_beats;
        clap_sectime loop_start_seconds;
        clap_sectime loop_end_seconds;
        clap_beattime bar_start;
        int32_t bar_number;
        uint16_t tsig_num;
        uint16_t tsig_denom;
    };

    // The three data bytes follow port_index directly at 18 and end at 21; the header's 4-byte
    // alignment rounds the size up to 24.
    struct wclap_event_midi
    {
        wclap_event_header header;
        uint16_t port_index;
        uint8_t data[3];
    };

    // Not self-contained: copying the event moves the address in buffer but not the bytes behind
    // it, which must be in guest memory as well. The size is 40 bytes on memory64 and 28 on
    // wasm32.
    struct wclap_event_midi_sysex
    {
        wclap_event_header header;
        uint16_t port_index;
        Pointer<const uint8_t> buffer;
        // Length of the bytes behind buffer; header.size is the size of this record.
        uint32_t size;
    };

    // Two bytes of padding after port_index bring the 32-bit words to offset 20; the size is 36 at
    // both widths.
    struct wclap_event_midi2
    {
        wclap_event_header header;
        uint16_t port_index;
        uint32_t data[4];
    };

    struct wclap_input_events
    {
        Pointer<void> ctx;
        Function<uint32_t (Pointer<const wclap_input_events>)> size;
        // Answers the address of a header alone. The reader checks the header's space_id and type
        // before it treats the event as one of the larger mirrors.
        Function<Pointer<const wclap_event_header> (Pointer<const wclap_input_events>, uint32_t)> get;
    };

    struct wclap_output_events
    {
        Pointer<void> ctx;
        Function<bool (Pointer<const wclap_output_events>, Pointer<const wclap_event_header>)> try_push;
    };

    // The byte count and the signed result of read stay 64 bits wide on wasm32 too, since only
    // addresses and indices follow the guest width.
    struct wclap_istream
    {
        Pointer<void> ctx;
        Function<int64_t (Pointer<const wclap_istream>, Pointer<void>, uint64_t)> read;
    };

    struct wclap_ostream
    {
        Pointer<void> ctx;
        Function<int64_t (Pointer<const wclap_ostream>, Pointer<const void>, uint64_t)> write;
    };

    // Four single bytes with an alignment of 1, embedded by value in wclap_track_info.
    struct wclap_color
    {
        uint8_t alpha;
        uint8_t red;
        uint8_t green;
        uint8_t blue;
    };

    // Takes 280 bytes at both widths: audio_port_type starts at 272, and on wasm32 it ends at 276
    // and 4 bytes of tail padding follow. An equal size therefore does not mean an equal layout.
    struct wclap_track_info
    {
        uint64_t flags;
        char name[CLAP_NAME_SIZE];
        wclap_color color;
        int32_t audio_channel_count;
        Pointer<const char> audio_port_type;
    };

    // Also equal in size, 1320 bytes, but not in layout. The cookie at 8 puts name at 16 on
    // memory64 and at 12 on wasm32, where 4 bytes of padding before min_value bring it back to
    // 1296.
    struct wclap_param_info
    {
        clap_id id;
        clap_param_info_flags flags;
        Pointer<void> cookie;
        char name[CLAP_NAME_SIZE];
        char module[CLAP_PATH_SIZE];
        double min_value;
        double max_value;
        double default_value;
    };

    // channel_count ends at 268, so port_type starts at 272 on memory64 and at 268 on wasm32; the
    // sizes are 288 and 276.
    struct wclap_audio_port_info
    {
        clap_id id;
        char name[CLAP_NAME_SIZE];
        uint32_t flags;
        uint32_t channel_count;
        Pointer<const char> port_type;
        clap_id in_place_pair;
    };

    // Each bool is followed by 3 bytes of padding before its 32-bit channel count. The two port
    // type addresses make the sizes 304 and 292.
    struct wclap_audio_ports_config
    {
        clap_id id;
        char name[CLAP_NAME_SIZE];
        uint32_t input_port_count;
        uint32_t output_port_count;
        bool has_main_input;
        uint32_t main_input_channel_count;
        Pointer<const char> main_input_port_type;
        bool has_main_output;
        uint32_t main_output_channel_count;
        Pointer<const char> main_output_port_type;
    };

    // Passed as an array, so its size is also the step between requests: 32 bytes on memory64 and
    // 20 on wasm32.
    struct wclap_audio_port_configuration_request
    {
        bool is_input;
        uint32_t port_index;
        uint32_t channel_count;
        Pointer<const char> port_type;
        Pointer<const void> port_details;
    };

    struct wclap_note_port_info
    {
        clap_id id;
        uint32_t supported_dialects;
        uint32_t preferred_dialect;
        char name[CLAP_NAME_SIZE];
    };

    // Its widest fields are 16-bit, so the size is 262 bytes with no tail padding at either width.
    struct wclap_note_name
    {
        char name[CLAP_NAME_SIZE];
        int16_t port;
        int16_t key;
        int16_t channel;
    };

    // Without addresses, the same at both widths: the bool sits at 548 and tail padding rounds the
    // size up to 552.
    struct wclap_remote_controls_page
    {
        char section_name[CLAP_NAME_SIZE];
        clap_id page_id;
        char page_name[CLAP_NAME_SIZE];
        clap_id param_ids[CLAP_REMOTE_CONTROLS_COUNT];
        bool is_for_preset;
    };

    struct wclap_voice_info
    {
        uint32_t voice_count;
        uint32_t voice_capacity;
        uint64_t flags;
    };

    struct wclap_ambisonic_config
    {
        uint32_t ordering;
        uint32_t normalization;
    };

    // The three flags fill bytes 0 to 2, one byte of padding follows, and the ratio starts at 4;
    // 12 bytes in all.
    struct wclap_gui_resize_hints
    {
        bool can_resize_horizontally;
        bool can_resize_vertically;
        bool preserve_aspect_ratio;
        uint32_t aspect_ratio_width;
        uint32_t aspect_ratio_height;
    };

    // From here on come the host's extension tables, which the guest calls. Each function takes
    // the guest address of the wclap_host as its first argument, which tells the callee whose call
    // it is.
    struct wclap_host_ambisonic
    {
        Function<void (Pointer<const wclap_host>)> changed;
    };

    struct wclap_host_audio_ports_config
    {
        Function<void (Pointer<const wclap_host>)> rescan;
    };

    struct wclap_host_audio_ports
    {
        Function<bool (Pointer<const wclap_host>, uint32_t)> is_rescan_flag_supported;
        Function<void (Pointer<const wclap_host>, uint32_t)> rescan;
    };

    struct wclap_host_gui
    {
        Function<void (Pointer<const wclap_host>)> resize_hints_changed;
        Function<bool (Pointer<const wclap_host>, uint32_t, uint32_t)> request_resize;
        Function<bool (Pointer<const wclap_host>)> request_show;
        Function<bool (Pointer<const wclap_host>)> request_hide;
        Function<void (Pointer<const wclap_host>, bool)> closed;
    };

    struct wclap_host_latency
    {
        Function<void (Pointer<const wclap_host>)> changed;
    };

    // The message is a guest address, so its text has to be read out of guest memory before native
    // code can use it.
    struct wclap_host_log
    {
        Function<void (Pointer<const wclap_host>, clap_log_severity, Pointer<const char>)> log;
    };

    struct wclap_host_note_name
    {
        Function<void (Pointer<const wclap_host>)> changed;
    };

    struct wclap_host_note_ports
    {
        Function<uint32_t (Pointer<const wclap_host>)> supported_dialects;
        Function<void (Pointer<const wclap_host>, uint32_t)> rescan;
    };

    struct wclap_host_params
    {
        Function<void (Pointer<const wclap_host>, clap_param_rescan_flags)> rescan;
        Function<void (Pointer<const wclap_host>, clap_id, clap_param_clear_flags)> clear;
        Function<void (Pointer<const wclap_host>)> request_flush;
    };

    struct wclap_host_preset_load
    {
        Function<void (Pointer<const wclap_host>, uint32_t, Pointer<const char>, Pointer<const char>, int32_t, Pointer<const char>)> on_error;
        Function<void (Pointer<const wclap_host>, uint32_t, Pointer<const char>, Pointer<const char>)> loaded;
    };

    struct wclap_host_remote_controls
    {
        Function<void (Pointer<const wclap_host>)> changed;
        Function<void (Pointer<const wclap_host>, clap_id)> suggest_page;
    };

    struct wclap_host_state
    {
        Function<void (Pointer<const wclap_host>)> mark_dirty;
    };

    struct wclap_host_surround
    {
        Function<void (Pointer<const wclap_host>)> changed;
    };

    struct wclap_host_tail
    {
        Function<void (Pointer<const wclap_host>)> changed;
    };

    struct wclap_host_thread_check
    {
        Function<bool (Pointer<const wclap_host>)> is_main_thread;
        Function<bool (Pointer<const wclap_host>)> is_audio_thread;
    };

    // Works together with wclap_plugin_thread_pool: the guest asks here for a number of tasks, and
    // the host runs exec once for each task index.
    struct wclap_host_thread_pool
    {
        Function<bool (Pointer<const wclap_host>, uint32_t)> request_exec;
    };

    struct wclap_host_timer_support
    {
        // The new timer's id is written through the last argument into guest memory; the same id
        // then goes to on_timer and to unregister_timer.
        Function<bool (Pointer<const wclap_host>, uint32_t, Pointer<clap_id>)> register_timer;
        Function<bool (Pointer<const wclap_host>, clap_id)> unregister_timer;
    };

    struct wclap_host_track_info
    {
        // Fills a record in guest memory. Its audio_port_type must then be a guest address too, so
        // the string behind it has to exist in guest memory.
        Function<bool (Pointer<const wclap_host>, Pointer<wclap_track_info>)> get;
    };

    struct wclap_host_voice_info
    {
        Function<void (Pointer<const wclap_host>)> changed;
    };

    struct wclap_host_webview
    {
        // The message is an address with a byte count, so it may hold zero bytes and needs no
        // terminator.
        Function<bool (Pointer<const wclap_host>, Pointer<const void>, uint32_t)> send;
    };

    // From here on come the plug-in's extension tables, which the host calls. Structures passed by
    // address must be in guest memory, and results are read back from there after the call.
    struct wclap_plugin_ambisonic
    {
        Function<bool (Pointer<const wclap_plugin>, Pointer<const wclap_ambisonic_config>)> is_config_supported;
        Function<bool (Pointer<const wclap_plugin>, bool, uint32_t, Pointer<wclap_ambisonic_config>)> get_config;
    };

    struct wclap_plugin_audio_ports_activation
    {
        Function<bool (Pointer<const wclap_plugin>)> can_activate_while_processing;
        // The arguments are the input flag, the port index, the active flag and the sample size.
        // Since bool and uint32_t convert into each other, a wrong order at a call would still
        // compile.
        Function<bool (Pointer<const wclap_plugin>, bool, uint32_t, bool, uint32_t)> set_active;
    };

    struct wclap_plugin_audio_ports_config
    {
        Function<uint32_t (Pointer<const wclap_plugin>)> count;
        Function<bool (Pointer<const wclap_plugin>, uint32_t, Pointer<wclap_audio_ports_config>)> get;
        Function<bool (Pointer<const wclap_plugin>, clap_id)> select;
    };

    struct wclap_plugin_audio_ports_config_info
    {
        Function<clap_id (Pointer<const wclap_plugin>)> current_config;
        // Takes the configuration id before the port index and the input flag, unlike get of
        // wclap_plugin_audio_ports, which starts with the index.
        Function<bool (Pointer<const wclap_plugin>, clap_id, uint32_t, bool, Pointer<wclap_audio_port_info>)> get;
    };

    struct wclap_plugin_audio_ports
    {
        Function<uint32_t (Pointer<const wclap_plugin>, bool)> count;
        Function<bool (Pointer<const wclap_plugin>, uint32_t, bool, Pointer<wclap_audio_port_info>)> get;
    };

    struct wclap_plugin_configurable_audio_ports
    {
        // The address is the start of an array and the last argument its length. Both functions
        // take the same arguments, so one array in guest memory serves the check and the change.
        Function<bool (Pointer<const wclap_plugin>, Pointer<const wclap_audio_port_configuration_request>, uint32_t)> can_apply_configuration;
        Function<bool (Pointer<const wclap_plugin>, Pointer<const wclap_audio_port_configuration_request>, uint32_t)> apply_configuration;
    };

    struct wclap_plugin_gui
    {
        Function<bool (Pointer<const wclap_plugin>, Pointer<const char>, bool)> is_api_supported;
        // Writes two results: a guest address of 8 or 4 bytes, which still has to be followed to
        // reach the API name, and a single byte for the floating flag.
        Function<bool (Pointer<const wclap_plugin>, Pointer<Pointer<const char>>, Pointer<bool>)> get_preferred_api;
        Function<bool (Pointer<const wclap_plugin>, Pointer<const char>, bool)> create;
        Function<void (Pointer<const wclap_plugin>)> destroy;
        Function<bool (Pointer<const wclap_plugin>, double)> set_scale;
        Function<bool (Pointer<const wclap_plugin>, Pointer<uint32_t>, Pointer<uint32_t>)> get_size;
        Function<bool (Pointer<const wclap_plugin>)> can_resize;
        Function<bool (Pointer<const wclap_plugin>, Pointer<wclap_gui_resize_hints>)> get_resize_hints;
        // Width and height go both ways: the wanted size is written to guest memory before the
        // call and the adjusted one is read back after it.
        Function<bool (Pointer<const wclap_plugin>, Pointer<uint32_t>, Pointer<uint32_t>)> adjust_size;
        Function<bool (Pointer<const wclap_plugin>, uint32_t, uint32_t)> set_size;
        // The window record has no mirror among these types, so its address stays untyped here and
        // in set_transient.
        Function<bool (Pointer<const wclap_plugin>, Pointer<const void>)> set_parent;
        Function<bool (Pointer<const wclap_plugin>, Pointer<const void>)> set_transient;
        Function<void (Pointer<const wclap_plugin>, Pointer<const char>)> suggest_title;
        Function<bool (Pointer<const wclap_plugin>)> show;
        Function<bool (Pointer<const wclap_plugin>)> hide;
    };

    struct wclap_plugin_latency
    {
        Function<uint32_t (Pointer<const wclap_plugin>)> get;
    };

    struct wclap_plugin_note_name
    {
        Function<uint32_t (Pointer<const wclap_plugin>)> count;
        Function<bool (Pointer<const wclap_plugin>, uint32_t, Pointer<wclap_note_name>)> get;
    };

    struct wclap_plugin_note_ports
    {
        Function<uint32_t (Pointer<const wclap_plugin>, bool)> count;
        Function<bool (Pointer<const wclap_plugin>, uint32_t, bool, Pointer<wclap_note_port_info>)> get;
    };

    struct wclap_plugin_param_indication
    {
        Function<void (Pointer<const wclap_plugin>, clap_id, bool, Pointer<const wclap_color>, Pointer<const char>, Pointer<const char>)> set_mapping;
        Function<void (Pointer<const wclap_plugin>, clap_id, uint32_t, Pointer<const wclap_color>)> set_automation;
    };

    struct wclap_plugin_params
    {
        Function<uint32_t (Pointer<const wclap_plugin>)> count;
        Function<bool (Pointer<const wclap_plugin>, uint32_t, Pointer<wclap_param_info>)> get_info;
        Function<bool (Pointer<const wclap_plugin>, clap_id, Pointer<double>)> get_value;
        // The text goes into a guest buffer whose capacity in bytes is the last argument.
        Function<bool (Pointer<const wclap_plugin>, clap_id, double, Pointer<char>, uint32_t)> value_to_text;
        Function<bool (Pointer<const wclap_plugin>, clap_id, Pointer<const char>, Pointer<double>)> text_to_value;
        // Takes the same two event lists as wclap_process, but as direct arguments and without
        // audio buffers.
        Function<void (Pointer<const wclap_plugin>, Pointer<const wclap_input_events>, Pointer<const wclap_output_events>)> flush;
    };

    struct wclap_plugin_preset_load
    {
        Function<bool (Pointer<const wclap_plugin>, uint32_t, Pointer<const char>, Pointer<const char>)> from_location;
    };

    struct wclap_plugin_remote_controls
    {
        Function<uint32_t (Pointer<const wclap_plugin>)> count;
        Function<bool (Pointer<const wclap_plugin>, uint32_t, Pointer<wclap_remote_controls_page>)> get;
    };

    struct wclap_plugin_render
    {
        Function<bool (Pointer<const wclap_plugin>)> has_hard_realtime_requirement;
        Function<bool (Pointer<const wclap_plugin>, clap_plugin_render_mode)> set;
    };

    // Like wclap_plugin_state, with a 32-bit context as an extra last argument; the streams are
    // the same mirrors.
    struct wclap_plugin_state_context
    {
        Function<bool (Pointer<const wclap_plugin>, Pointer<const wclap_ostream>, uint32_t)> save;
        Function<bool (Pointer<const wclap_plugin>, Pointer<const wclap_istream>, uint32_t)> load;
    };

    struct wclap_plugin_state
    {
        Function<bool (Pointer<const wclap_plugin>, Pointer<const wclap_ostream>)> save;
        Function<bool (Pointer<const wclap_plugin>, Pointer<const wclap_istream>)> load;
    };

    struct wclap_plugin_surround
    {
        Function<bool (Pointer<const wclap_plugin>, uint64_t)> is_channel_mask_supported;
        // Fills a guest buffer of at most the given capacity and answers a count, so a reader must
        // bound what it reads by both numbers.
        Function<uint32_t (Pointer<const wclap_plugin>, bool, uint32_t, Pointer<uint8_t>, uint32_t)> get_channel_map;
    };

    struct wclap_plugin_tail
    {
        Function<uint32_t (Pointer<const wclap_plugin>)> get;
    };

    struct wclap_plugin_thread_pool
    {
        Function<void (Pointer<const wclap_plugin>, uint32_t)> exec;
    };

    struct wclap_plugin_timer_support
    {
        Function<void (Pointer<const wclap_plugin>, clap_id)> on_timer;
    };

    struct wclap_plugin_track_info
    {
        Function<void (Pointer<const wclap_plugin>)> changed;
    };

    struct wclap_plugin_voice_info
    {
        Function<bool (Pointer<const wclap_plugin>, Pointer<wclap_voice_info>)> get;
    };

    struct wclap_plugin_webview
    {
        Function<int32_t (Pointer<const wclap_plugin>, Pointer<char>, uint32_t)> get_uri;
        // The two kinds of output differ: the fourth argument is the capacity of the buffer in the
        // third, while the resource itself goes out through the stream.
        Function<bool (Pointer<const wclap_plugin>, Pointer<const char>, Pointer<char>, uint32_t, Pointer<const wclap_ostream>)> get_resource;
        Function<bool (Pointer<const wclap_plugin>, Pointer<const void>, uint32_t)> receive;
    };

};

} // namespace wclap

// Gives a namespace its short names. Layout has to be declared in that namespace before this macro
// is used.
#define WCLAP_MIRROR_NAMESPACE_ALIASES                                                            \
    template <class T>                                                                             \
    using Pointer = Layout::Pointer<T>;                                                            \
    template <class Signature>                                                                     \
    using Function = Layout::Function<Signature>;
// In this first meaning a size row of the table only creates an alias, such as wclap_plugin for
// Layout::wclap_plugin. A mirror without such a row gets no name in wclap64 or wclap32 and no size
// check.
#define WCLAP_MIRROR_SIZE(name, size64, size32) using wclap_##name = Layout::wclap_##name;
// Empty while the aliases are made, since the checks need both namespaces to be complete.
#define WCLAP_MIRROR_FIELD(name, field, offset64, offset32)

/** Mirrors for memory64 guests (8-byte guest addresses and function indices). */
namespace wclap64
{
using Layout = wclap::GuestLayout<uint64_t>;
using Address = Layout::Address;
// The table is included right after this, here and twice more below, so it must not carry an
// include guard.
WCLAP_MIRROR_NAMESPACE_ALIASES
#include "wclap_mirror_layouts.h"
} // namespace wclap64

/** Mirrors for wasm32 guests (4-byte guest addresses and function indices). */
namespace wclap32
{
using Layout = wclap::GuestLayout<uint32_t>;
using Address = Layout::Address;
WCLAP_MIRROR_NAMESPACE_ALIASES
#include "wclap_mirror_layouts.h"
} // namespace wclap32

#undef WCLAP_MIRROR_SIZE
#undef WCLAP_MIRROR_FIELD

// Every mirror at both widths is pinned to the layout table.
#define WCLAP_MIRROR_SIZE(name, size64, size32)                                                   \
    static_assert (sizeof (wclap64::wclap_##name) == (size64), "size of wclap64::wclap_" #name); \
    static_assert (sizeof (wclap32::wclap_##name) == (size32), "size of wclap32::wclap_" #name);
// Offsets are checked besides sizes because a size can hide a shift: wclap_param_info has 1320
// bytes at both widths although name moves from 16 to 12.
#define WCLAP_MIRROR_FIELD(name, field, offset64, offset32)                                        \
    static_assert (offsetof (wclap64::wclap_##name, field) == (offset64), "wclap64::wclap_" #name "." #field); \
    static_assert (offsetof (wclap32::wclap_##name, field) == (offset32), "wclap32::wclap_" #name "." #field);
#include "wclap_mirror_layouts.h"
#undef WCLAP_MIRROR_SIZE
#undef WCLAP_MIRROR_FIELD
#undef WCLAP_MIRROR_NAMESPACE_ALIASES

// On memory64 the mirrors are the native layout (x86-64 and arm64 lay CLAP out as memory64 does).
static_assert (sizeof (wclap64::wclap_plugin) == sizeof (clap_plugin_t));
// Both are 64 bytes with 8-byte native pointers. On a target with 4-byte pointers these
// comparisons fail, so the header does not build there.
static_assert (sizeof (wclap64::wclap_process) == sizeof (clap_process_t));
// Covers padding on both sides of an address: 4 bytes before cookie and 6 before value, 56 bytes
// in all.
static_assert (sizeof (wclap64::wclap_event_param_value) == sizeof (clap_event_param_value_t));
static_assert (sizeof (wclap64::wclap_event_midi_sysex) == sizeof (clap_event_midi_sysex_t));
// Compares sizes alone; the wasm32 mirror has 280 bytes too, so the field offsets rest on the
// table checks above.
static_assert (sizeof (wclap64::wclap_track_info) == sizeof (clap_track_info_t));
