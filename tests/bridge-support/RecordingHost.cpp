/*
 * Stands in for a CLAP host: a plug-in gets function tables by id, and calls through them become
 * lines of text that a test reads back. The plug-in sees only a `clap_host_t`; its `host_data`
 * leads each callback back to the owning `RecordingHost`, whose settings decide the answer. The
 * tables are constant and shared by all hosts, so whatever differs between two hosts lives in the
 * objects themselves. Lines and log messages share one mutex, while the answers are read without
 * it, so a test sets them before the plug-in can call.
 */
#include "RecordingHost.h"

#include <cstring>
#include <map>
#include <utility>

namespace quorvane::test
{
namespace
{
// One flag per thread, not per host: a thread marked through `AudioThreadScope` counts as the
// audio thread for all `RecordingHost` objects.
thread_local bool onAudioThread = false;

// Building a `std::string` from a null pointer is undefined, so a null from the plug-in is
// recorded as "(null)" instead.
std::string str (const char* s) { return s == nullptr ? std::string ("(null)") : std::string (s); }
} // namespace

// The mark is a plain bool, not a depth count, so scopes must not nest on one thread: the end of
// an inner scope would clear the mark for the outer one too. A scope has to end on the thread that
// began it.
RecordingHost::AudioThreadScope::AudioThreadScope() { onAudioThread = true; }
RecordingHost::AudioThreadScope::~AudioThreadScope() { onAudioThread = false; }

/** The host extension tables: every member records its call and answers the host's setting. */
struct HostTables
{
    // `RecordingHost::from` is private; this struct reaches it, the mutex and the logs as a
    // friend.
    static RecordingHost& h (const clap_host_t* host) { return RecordingHost::from (host); }
    static void rec (const clap_host_t* host, std::string line) { h (host).record (std::move (line)); }

    // The lambdas in these tables capture nothing, which lets them convert to C function pointers,
    // and they fill the CLAP structs by position. Their order must therefore follow the member
    // order of each struct.
    static inline const clap_host_ambisonic_t ambisonic { [] (const clap_host_t* host) { rec (host, "ambisonic.changed"); } };
    static inline const clap_host_audio_ports_config_t audioPortsConfig {
        [] (const clap_host_t* host) { rec (host, "audio_ports_config.rescan"); }
    };
    static inline const clap_host_audio_ports_t audioPorts {
        [] (const clap_host_t* host, uint32_t flag)
        {
            rec (host, "audio_ports.is_rescan_flag_supported " + std::to_string (flag));
            return true;
        },
        [] (const clap_host_t* host, uint32_t flags) { rec (host, "audio_ports.rescan " + std::to_string (flags)); }
    };
    static inline const clap_host_gui_t gui {
        [] (const clap_host_t* host) { rec (host, "gui.resize_hints_changed"); },
        [] (const clap_host_t* host, uint32_t w, uint32_t hh)
        {
            rec (host, "gui.request_resize " + std::to_string (w) + " " + std::to_string (hh));
            return true;
        },
        [] (const clap_host_t* host)
        {
            rec (host, "gui.request_show");
            return true;
        },
        [] (const clap_host_t* host)
        {
            rec (host, "gui.request_hide");
            return true;
        },
        [] (const clap_host_t* host, bool wasDestroyed) { rec (host, std::string ("gui.closed ") + (wasDestroyed ? "1" : "0")); }
    };
    static inline const clap_host_latency_t latency { [] (const clap_host_t* host) { rec (host, "latency.changed"); } };
    static inline const clap_host_log_t log {
        [] (const clap_host_t* host, clap_log_severity severity, const char* message)
        {
            auto& self = h (host);
            {
                // The inner block releases the lock before `record`, which takes the same
                // non-recursive mutex; holding it across that call would deadlock.
                std::lock_guard lock (self.mutex);
                self.logs.push_back (str (message));
            }
            // Only the line is cut: a message of 250 characters is kept whole in `logs`, while its
            // line carries the first 200 after the severity.
            self.record ("log " + std::to_string (severity) + " " + str (message).substr (0, 200));
        }
    };
    static inline const clap_host_note_name_t noteName { [] (const clap_host_t* host) { rec (host, "note_name.changed"); } };
    static inline const clap_host_note_ports_t notePorts {
        [] (const clap_host_t* host) -> uint32_t
        {
            rec (host, "note_ports.supported_dialects");
            return CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
        },
        [] (const clap_host_t* host, uint32_t flags) { rec (host, "note_ports.rescan " + std::to_string (flags)); }
    };
    static inline const clap_host_params_t params {
        [] (const clap_host_t* host, clap_param_rescan_flags flags) { rec (host, "params.rescan " + std::to_string (flags)); },
        [] (const clap_host_t* host, clap_id id, clap_param_clear_flags flags)
        { rec (host, "params.clear " + std::to_string (id) + " " + std::to_string (flags)); },
        [] (const clap_host_t* host) { rec (host, "params.request_flush"); }
    };
    static inline const clap_host_preset_load_t presetLoad {
        [] (const clap_host_t* host, uint32_t kind, const char* location, const char* key, int32_t osError, const char* msg)
        {
            rec (host, "preset_load.on_error " + std::to_string (kind) + " " + str (location) + " " + str (key) + " "
                           + std::to_string (osError) + " " + str (msg));
        },
        [] (const clap_host_t* host, uint32_t kind, const char* location, const char* key)
        { rec (host, "preset_load.loaded " + std::to_string (kind) + " " + str (location) + " " + str (key)); }
    };
    static inline const clap_host_remote_controls_t remoteControls {
        [] (const clap_host_t* host) { rec (host, "remote_controls.changed"); },
        [] (const clap_host_t* host, clap_id page) { rec (host, "remote_controls.suggest_page " + std::to_string (page)); }
    };
    static inline const clap_host_state_t state { [] (const clap_host_t* host) { rec (host, "state.mark_dirty"); } };
    static inline const clap_host_surround_t surround { [] (const clap_host_t* host) { rec (host, "surround.changed"); } };
    static inline const clap_host_tail_t tail { [] (const clap_host_t* host) { rec (host, "tail.changed"); } };
    static inline const clap_host_thread_check_t threadCheck {
        [] (const clap_host_t* host)
        {
            rec (host, "thread_check.is_main_thread");
            return std::this_thread::get_id() == h (host).mainThread;
        },
        [] (const clap_host_t* host)
        {
            rec (host, "thread_check.is_audio_thread");
            return onAudioThread;
        }
    };
    static inline const clap_host_thread_pool_t threadPool {
        [] (const clap_host_t* host, uint32_t tasks)
        {
            // Refuses the request after recording it, so no task is run on the host's behalf and
            // the plug-in has to do the work itself.
            rec (host, "thread_pool.request_exec " + std::to_string (tasks));
            return false;
        }
    };
    static inline const clap_host_timer_support_t timerSupport {
        [] (const clap_host_t* host, uint32_t period, clap_id* id)
        {
            auto& self = h (host);
            self.record ("timer_support.register_timer " + std::to_string (period));
            // `*id` is written only when the answer is true; after a refusal the caller's variable
            // keeps its old value.
            if (self.registerTimerAnswer)
                *id = self.timerIdAnswer;
            return self.registerTimerAnswer;
        },
        [] (const clap_host_t* host, clap_id id)
        {
            rec (host, "timer_support.unregister_timer " + std::to_string (id));
            return true;
        }
    };
    static inline const clap_host_track_info_t trackInfo {
        [] (const clap_host_t* host, clap_track_info_t* info)
        {
            auto& self = h (host);
            self.record ("track_info.get");
            if (! self.trackInfoAnswer)
                return false;
            *info = self.trackInfo;
            // Replaces the pointer just copied with the struct. It points into this host's own
            // string, so it stays valid only while the host lives and `trackPortType` is not
            // changed.
            info->audio_port_type = self.portTypeIsNull ? nullptr : self.trackPortType.c_str();
            return true;
        }
    };
    static inline const clap_host_voice_info_t voiceInfo { [] (const clap_host_t* host) { rec (host, "voice_info.changed"); } };
    static inline const clap_host_webview_t webview {
        [] (const clap_host_t* host, const void*, uint32_t size)
        {
            auto& recording = h (host);
            // Recording a line builds strings and grows a vector, both of which can allocate. This
            // branch touches two atomics only, so allocation counts taken around a send are not
            // disturbed by the host.
            if (recording.countWebviewSendsOnly)
            {
                ++recording.webviewSends;
                recording.webviewSendBytes += size;
            }
            else
                rec (host, "webview.send " + std::to_string (size));
            return true;
        }
    };
    // Gives ids without a real table a non-null address to answer with. The bytes are all zero, so
    // there is no function in it to call.
    static inline const char unknownTable[64] {};

    static const std::map<std::string, const void*>& tables()
    {
        // Built on the first call, which C++ makes thread-safe for a local static, and never
        // changed afterwards, so lookups need no lock.
        static const std::map<std::string, const void*> map {
            { CLAP_EXT_AMBISONIC, &ambisonic },
            { CLAP_EXT_AUDIO_PORTS_CONFIG, &audioPortsConfig },
            { CLAP_EXT_AUDIO_PORTS, &audioPorts },
            { CLAP_EXT_GUI, &gui },
            { CLAP_EXT_LATENCY, &latency },
            { CLAP_EXT_LOG, &log },
            { CLAP_EXT_NOTE_NAME, &noteName },
            { CLAP_EXT_NOTE_PORTS, &notePorts },
            { CLAP_EXT_PARAMS, &params },
            { CLAP_EXT_PRESET_LOAD, &presetLoad },
            { CLAP_EXT_REMOTE_CONTROLS, &remoteControls },
            { CLAP_EXT_STATE, &state },
            { CLAP_EXT_SURROUND, &surround },
            { CLAP_EXT_TAIL, &tail },
            { CLAP_EXT_THREAD_CHECK, &threadCheck },
            { CLAP_EXT_THREAD_POOL, &threadPool },
            { CLAP_EXT_TIMER_SUPPORT, &timerSupport },
            { CLAP_EXT_TRACK_INFO, &trackInfo },
            { CLAP_EXT_VOICE_INFO, &voiceInfo },
            { CLAP_EXT_WEBVIEW, &webview },
        };
        return map;
    }
};

const std::vector<std::string>& RecordingHost::allExtensionIds()
{
    // Taken from the table map, so a table added there also appears here and in the default offer.
    // The ids come in the map's sorted order.
    static const std::vector<std::string> ids = []
    {
        std::vector<std::string> result;
        for (const auto& [id, table] : HostTables::tables())
            result.push_back (id);
        return result;
    }();
    return ids;
}

RecordingHost::RecordingHost() : mainThread (std::this_thread::get_id())
{
    for (const auto& id : allExtensionIds())
        if (id != CLAP_EXT_WEBVIEW)
            offeredExtensions.insert (id);

    trackInfo.flags = CLAP_TRACK_INFO_HAS_TRACK_NAME | CLAP_TRACK_INFO_HAS_AUDIO_CHANNEL;
    // Copies at most one byte less than the array holds; the last byte stays zero from the
    // initialisation of `trackInfo`, so the name is always terminated.
    std::strncpy (trackInfo.name, "Track One", sizeof (trackInfo.name) - 1);
    trackInfo.color = { 255, 10, 20, 30 };
    trackInfo.audio_channel_count = 2;

    clapHost.clap_version = CLAP_VERSION;
    // The callbacks find the object through this address, so it must stay where it was constructed
    // for as long as a plug-in holds the host.
    clapHost.host_data = this;
    clapHost.name = "Quorvane Test Host";
    clapHost.vendor = "Quorvane";
    clapHost.url = "https://quorvane.invalid/";
    clapHost.version = "0.1.0";
    clapHost.get_extension = &RecordingHost::getExtension;
    clapHost.request_restart = [] (const clap_host_t* host) { from (host).record ("request_restart"); };
    clapHost.request_process = [] (const clap_host_t* host) { from (host).record ("request_process"); };
    clapHost.request_callback = [] (const clap_host_t* host)
    {
        auto& self = from (host);
        self.record ("request_callback");
        // The hook is taken out before it runs, so a nested `request_callback` made from inside it
        // finds none and does not recurse. `record` has released the mutex by now, so the hook may
        // read the calls.
        if (auto hook = std::exchange (self.onRequestCallback, nullptr))
            hook();
    };
}

RecordingHost& RecordingHost::from (const clap_host_t* host) { return *static_cast<RecordingHost*> (host->host_data); }

const void* RecordingHost::getExtension (const clap_host_t* host, const char* id)
{
    auto& self = from (host);
    const std::string name = str (id);
    // Recorded before the lookup, so queries answered with null show up as well.
    self.record ("get_extension " + name);
    // Checked first: an id in both sets gets the zero table, not its real one.
    if (self.extraExtensions.count (name) != 0)
        return HostTables::unknownTable;
    if (self.offeredExtensions.count (name) == 0)
        return nullptr;
    const auto& tables = HostTables::tables();
    auto it = tables.find (name);
    // An offered id that has no table still answers null.
    return it == tables.end() ? nullptr : it->second;
}

void RecordingHost::record (std::string line)
{
    std::lock_guard lock (mutex);
    lines.push_back (std::move (line));
}

std::vector<std::string> RecordingHost::calls() const
{
    std::lock_guard lock (mutex);
    return lines;
}

std::vector<std::string> RecordingHost::callsStartingWith (const std::string& prefix) const
{
    std::vector<std::string> result;
    // Works on the copy `calls` returns, so the mutex is not held while filtering. A match must
    // begin at position 0: "tail" finds "tail.changed" but not "get_extension clap.tail". An empty
    // prefix matches all lines.
    for (auto& line : calls())
        if (line.rfind (prefix, 0) == 0)
            result.push_back (line);
    return result;
}

std::vector<std::string> RecordingHost::logMessages() const
{
    std::lock_guard lock (mutex);
    return logs;
}

// Empties the two records only; the webview counters, the answers and a pending
// `onRequestCallback` stay as they are.
void RecordingHost::clear()
{
    std::lock_guard lock (mutex);
    lines.clear();
    logs.clear();
}

} // namespace quorvane::test
