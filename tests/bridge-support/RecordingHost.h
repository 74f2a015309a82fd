#pragma once
// A native CLAP host for the bridge's tests: offers a chosen set of host extensions, records every
// call a plug-in makes on it as one line of text, and answers with values the test sets.

#include <clap/all.h>
#include <clap/ext/draft/webview.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test
{
/**
    A recording `clap_host` (its `host_data` is this object).

    Owned by the test, which keeps it alive until the plug-in made with it is destroyed. The call
    record is guarded by a mutex, so plug-ins may call from any thread (guest threads included).

    Lines recorded, one per call: "get_extension <id>", "request_restart", "request_process",
    "request_callback", "<ext>.<member>[ <args>]" for every extension member (for example
    "params.rescan 3", "gui.request_resize 300 200", "log 2 hello", "preset_load.loaded 1 loc key"),
    "thread_check.is_main_thread" and so on.
*/
class RecordingHost
{
public:
    /** The 19 host extensions the bridge forwards, plus "clap.webview/3". */
    static const std::vector<std::string>& allExtensionIds();

    /** Offers every id of `allExtensionIds` except "clap.webview/3". The thread that constructs the
        host counts as its main thread. */
    RecordingHost();

    const clap_host_t* host() const noexcept { return &clapHost; }

    //==============================================================================================
    // What the host answers (set before the plug-in runs).
    std::set<std::string> offeredExtensions;
    /** Ids the host also answers (with a table of no use) although the bridge does not know them. */
    std::set<std::string> extraExtensions;
    bool registerTimerAnswer = true;
    clap_id timerIdAnswer = 42;
    bool trackInfoAnswer = true;
    clap_track_info_t trackInfo {};
    std::string trackPortType = "stereo"; ///< copied into `trackInfo.audio_port_type` when answered
    bool portTypeIsNull = false;
    std::thread::id mainThread;
    /** Whether "clap.webview/3" sends are only counted (`webviewSends`, `webviewSendBytes`) rather
        than recorded, so that a send allocates nothing. */
    bool countWebviewSendsOnly = false;
    std::atomic<uint64_t> webviewSends { 0 }, webviewSendBytes { 0 };
    /** Runs inside request_callback, on the calling thread (a host that calls back into the plug-in
        at once); cleared before it runs, so it runs once. */
    std::function<void()> onRequestCallback;

    /** Marks the calling thread as the host's audio thread while the guard lives. */
    struct AudioThreadScope
    {
        AudioThreadScope();
        ~AudioThreadScope();
    };

    //==============================================================================================
    /** Every recorded line, in call order. [thread-safe] */
    std::vector<std::string> calls() const;
    /** The recorded lines that start with `prefix`. [thread-safe] */
    std::vector<std::string> callsStartingWith (const std::string& prefix) const;
    /** Log messages received, whole (not cut for the record). [thread-safe] */
    std::vector<std::string> logMessages() const;
    void clear();

    void record (std::string line);

private:
    static RecordingHost& from (const clap_host_t* host);
    static const void* getExtension (const clap_host_t* host, const char* id);

    clap_host_t clapHost {};
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> logs;

    friend struct HostTables;
};

} // namespace quorvane::test
