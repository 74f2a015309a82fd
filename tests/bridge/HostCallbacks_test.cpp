// Host callbacks of bridged plug-ins: a real guest (wasm32, memory64 and shared-memory builds of the
// hostcalls test plug-in) calls its host through the bridge, and the recording host shows what
// arrived; the guest reports what it got back through the host's log.
#include "BridgeTestGuest.h"

#include <algorithm>
#include <sstream>
#include <thread>

using quorvane::test::OpenGuest;
using quorvane::test::RecordingHost;

namespace
{
// Each test runs once per guest build; the parameter is the guest's file name without ".wasm". A
// test starts with a fresh fixture and so a fresh host, but tests that loop over cases reuse one
// host for several guests.
class HostCallbacks : public ::testing::TestWithParam<const char*>
{
protected:
    // The bridge is initialised once, before the first test opens a module.
    static void SetUpTestSuite() { ASSERT_TRUE (wclap_global_init (250)); }

    /** Runs scenario `id` once and answers the guest's reports (the host's log lines). */
    std::vector<std::string> run (const std::string& id)
    {
        // The guest lives only for this call. The reports are copied out before its destructor
        // destroys the plug-in and closes the module, so calls made during teardown can appear in
        // `host.calls()` but not in the returned lines.
        OpenGuest guest (std::string (GetParam()) + ".wasm");
        EXPECT_NE (guest.module, nullptr);
        // EXPECT only records a failure and ASSERT cannot be used in a function that returns a
        // value, so this return keeps the null module from being used below.
        if (guest.module == nullptr)
            return {};
        EXPECT_EQ (quorvane::test::moduleError (guest.module), "");
        EXPECT_TRUE (guest.createPlugin ("test.hostcalls." + id, host));
        // Drops what creation and init recorded, leaving only the scenario's own calls to compare.
        host.clear();
        guest.runScenario();
        return host.logMessages();
    }

    // Matches whole lines, so "ext a 1" is not found in "ext a 10".
    static bool contains (const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find (lines.begin(), lines.end(), line) != lines.end();
    }

    // Plug-ins hold a pointer to this host. Guests are locals of a test or of `run`, so they are
    // gone before the fixture's host is.
    RecordingHost host;
};

TEST_P (HostCallbacks, OffersTheHostsExtensionsAndAlwaysTheWebview)
{
    // One extension is withdrawn before the plug-in is created, so the loop below sees both a
    // refused id and offered ones.
    host.offeredExtensions.erase (CLAP_EXT_LATENCY);
    ::testing::internal::CaptureStdout();
    auto reports = run ("extensions");
    const std::string out = ::testing::internal::GetCapturedStdout();

    for (const auto& id : RecordingHost::allExtensionIds())
    {
        const bool expected = id != CLAP_EXT_LATENCY; // the webview is offered although the host has none
        EXPECT_TRUE (contains (reports, "ext " + id + (expected ? " 1" : " 0"))) << id;
    }
    EXPECT_TRUE (contains (reports, "ext clap.ambisonic.draft/3 0"));
    EXPECT_TRUE (contains (reports, "ext test.unknown-extension 0"));
    EXPECT_EQ (out.find ("hostExtStr = "), std::string::npos) << "only ids the host answers are reported";

    // The webview id never reaches the native host.
    EXPECT_TRUE (host.callsStartingWith ("get_extension " + std::string (CLAP_EXT_WEBVIEW)).empty());
}

TEST_P (HostCallbacks, IdsTheHostAnswersButTheBridgeDoesNotKnowGiveNullAndALine)
{
    // The second id equals the first 1024 characters of the guest's long id, so the host really
    // does answer the shortened lookup.
    host.extraExtensions = { "test.unknown-extension", std::string (1024, 'x') };
    ::testing::internal::CaptureStdout();
    auto reports = run ("extensions");
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE (contains (reports, "ext test.unknown-extension 0"));
    EXPECT_NE (out.find ("hostExtStr = test.unknown-extension\n"), std::string::npos) << out;
    // The 1100-character id reaches the host cut to its first 1024 characters.
    EXPECT_TRUE (contains (host.calls(), "get_extension " + std::string (1024, 'x')));
    // The host answered the shortened id, so this 0 comes from the bridge not knowing it, not from
    // a refusal by the host.
    EXPECT_TRUE (contains (reports, "ext long 0"));
}

TEST_P (HostCallbacks, ForwardsEveryCallWithItsArgumentsAndResults)
{
    auto reports = run ("forward");
    auto calls = host.calls();
    // Extension lookups and log lines are dropped, leaving the forwarded calls in their order of
    // arrival.
    calls.erase (std::remove_if (calls.begin(), calls.end(),
                                 [] (const std::string& line)
                                 { return line.rfind ("get_extension ", 0) == 0 || line.rfind ("log ", 0) == 0; }),
                 calls.end());
    // Each line is the member's name followed by the arguments the host received. A null location
    // must stay null, shown as "(null)", and not turn into an empty string.
    const std::vector<std::string> expected {
        "request_restart",
        "request_process",
        "request_callback",
        "ambisonic.changed",
        "audio_ports_config.rescan",
        "audio_ports.is_rescan_flag_supported 4",
        "audio_ports.rescan 2",
        "gui.resize_hints_changed",
        "gui.request_resize 300 200",
        "gui.request_show",
        "gui.request_hide",
        "gui.closed 1",
        "latency.changed",
        "note_name.changed",
        "note_ports.supported_dialects",
        "note_ports.rescan 5",
        "params.rescan 3",
        "params.clear 7 1",
        "params.request_flush",
        "preset_load.on_error 1 loc key 5 bad preset",
        "preset_load.loaded 2 loc2 key2",
        "preset_load.loaded 1 (null) key3",
        "remote_controls.changed",
        "remote_controls.suggest_page 9",
        "state.mark_dirty",
        "surround.changed",
        "tail.changed",
        "thread_pool.request_exec 4",
        "timer_support.unregister_timer 11",
        "voice_info.changed",
    };
    // Compares the whole sequence, so a missing, extra or swapped call fails.
    EXPECT_EQ (calls, expected);

    // These lines come from the guest and end in the result it got back: the host sees
    // `is_rescan_flag_supported` with argument 4, the guest reports answer 1. The 0 for
    // `request_exec` shows that a refusal passes through too.
    for (const char* line : { "audio_ports.is_rescan_flag_supported 1", "gui.request_resize 1", "gui.request_show 1",
                              "gui.request_hide 1", "note_ports.supported_dialects 3", "thread_pool.request_exec 0",
                              "timer_support.unregister_timer 1", "forward done" })
        EXPECT_TRUE (contains (reports, line)) << line;
}

TEST_P (HostCallbacks, AHostCallingBackIntoThePluginFromACallbackIsServed)
{
    OpenGuest guest (std::string (GetParam()) + ".wasm");
    ASSERT_TRUE (guest.createPlugin ("test.hostcalls.forward", host));
    // While the nested run forwards, another thread creates a plug-in of the same module.
    std::thread other;
    RecordingHost otherHost;
    const clap_plugin_t* created = nullptr;
    // The hook must run only once. The nested scenario requests a callback as well, and a second
    // run would assign to a thread that is still joinable, which terminates the program.
    host.onRequestCallback = [&]
    {
        other = std::thread (
            [&]
            {
                auto* factory = wclap_get_factory (guest.module, CLAP_PLUGIN_FACTORY_ID);
                created = factory->create_plugin (factory, otherHost.host(), "test.hostcalls.timer");
            });
        guest.plugin->on_main_thread (guest.plugin);
    };
    guest.runScenario();
    // `created` is written on the other thread, so it may be read only after this join.
    other.join();
    auto reports = host.logMessages();
    // One line from the nested run and one from the outer run, which has to continue correctly
    // after the nested one returns.
    EXPECT_EQ (std::count (reports.begin(), reports.end(), "forward done"), 2);
    ASSERT_NE (created, nullptr);
    // `OpenGuest` destroys only its own plug-in, so this one must go by hand while its host and
    // module still exist.
    created->destroy (created);
}

TEST_P (HostCallbacks, LogMessagesAreCutAtTheLimitAndSeveritiesPassUnchanged)
{
    auto reports = run ("log");
    ASSERT_EQ (reports.size(), 2u);
    // The message loses its end, not its start: 8192 characters remain and still begin with "abc".
    EXPECT_EQ (reports[0].size(), 8192u);
    EXPECT_EQ (reports[0].substr (0, 3), "abc");
    EXPECT_EQ (reports[1], "odd severity");
    // 77 is none of CLAP's severities, yet it must arrive as the same number.
    EXPECT_TRUE (contains (host.calls(), "log 77 odd severity"));
}

struct TimerCase
{
    const char* name;
    bool hostAnswer;
    std::vector<std::string> reports;
};

TEST_P (HostCallbacks, RegisteredTimerIdsAreWrittenBackOnlyWhenTheHostAgrees)
{
    // The host hands out id 42. When it refuses, the guest must still find the 7 it had in the
    // variable before the call.
    for (const TimerCase& c : { TimerCase { "host agrees", true, { "timer ok 1", "timer id 42" } },
                                TimerCase { "host refuses", false, { "timer ok 0", "timer id 7" } } })
    {
        host.registerTimerAnswer = c.hostAnswer;
        EXPECT_EQ (run ("timer"), c.reports) << c.name;
        EXPECT_TRUE (contains (host.calls(), "timer_support.register_timer 100")) << c.name;
    }
}

struct TrackCase
{
    const char* name;
    uint64_t flags;
    // Kept as a pointer because a std::string could not tell a null type from an empty one.
    const char* portType; ///< null: the host answers a null port type
    bool hostAnswer;
    std::vector<std::string> reports;
};

TEST_P (HostCallbacks, TrackInfoIsRebuiltInGuestMemoryWithTheModulesPortTypeStrings)
{
    // The two flags are 1 and 4, which gives the "track flags 5" expected below.
    const uint64_t audio = CLAP_TRACK_INFO_HAS_TRACK_NAME | CLAP_TRACK_INFO_HAS_AUDIO_CHANNEL;
    const uint64_t nameOnly = CLAP_TRACK_INFO_HAS_TRACK_NAME;
    // The guest's struct starts out filled with 0xab bytes. After a refusal the 64-bit flags must
    // still read as this value and the 32-bit fields as 0xabababab, which is 2880154539.
    const std::string untouched = std::to_string (0xababababababababull);
    const TrackCase cases[] = {
        { "stereo", audio, "stereo", true,
          { "track ok 1", "track flags 5", "track channels 2", "track color 4278850590", "track name Track One", "track port stereo" } },
        { "mono", audio, "mono", true,
          { "track ok 1", "track flags 5", "track channels 2", "track color 4278850590", "track name Track One", "track port mono" } },
        { "an unknown type", audio, "quad", true,
          { "track ok 1", "track flags 5", "track channels 2", "track color 4278850590", "track name Track One",
            "track port (unknown host port type)" } },
        { "a null type", audio, nullptr, true,
          { "track ok 1", "track flags 5", "track channels 2", "track color 4278850590", "track name Track One",
            "track port (unknown host port type)" } },
        { "no audio channel flag", nameOnly, "stereo", true,
          { "track ok 1", "track flags 1", "track channels 2", "track color 4278850590", "track name Track One",
            "track port (unknown host port type)" } },
        { "the host refuses", audio, "stereo", false,
          { "track ok 0", "track flags " + untouched, "track channels 2880154539", "track color 2880154539", "track name ",
            "track port " } },
    };
    // Every case sets all four host values, so nothing carries over from the case before. Channel
    // count and colour are copied even without their flags; only the port type depends on the
    // audio channel flag.
    for (const auto& c : cases)
    {
        host.trackInfo.flags = c.flags;
        host.portTypeIsNull = c.portType == nullptr;
        host.trackPortType = c.portType != nullptr ? c.portType : "";
        host.trackInfoAnswer = c.hostAnswer;
        EXPECT_EQ (run ("trackinfo"), c.reports) << c.name;
    }
}

TEST_P (HostCallbacks, ThreadChecksAreAnsweredByTheHostOnTheCallingThread)
{
    auto reports = run ("threads");
    // Searches instead of comparing the whole list, because this scenario can also start a guest
    // thread whose reports land in the same log.
    EXPECT_TRUE (contains (reports, "caller main 1 audio 0"));
}

TEST_P (HostCallbacks, ThreadChecksDuringProcessAreAnsweredOnTheAudioThread)
{
    OpenGuest guest (std::string (GetParam()) + ".wasm");
    ASSERT_TRUE (guest.createPlugin ("test.hostcalls.threads", host));
    ASSERT_TRUE (guest.plugin->activate (guest.plugin, 48000.0, 1, 64));
    std::thread audio (
        [&]
        {
            // The host treats this thread as the audio thread while the scope lives, so it must be
            // in place before any processing call.
            RecordingHost::AudioThreadScope scope;
            // A failing ASSERT leaves only this lambda; the join and the deactivation below still
            // run.
            ASSERT_TRUE (guest.plugin->start_processing (guest.plugin));
            clap_input_events_t in { nullptr, [] (const clap_input_events_t*) -> uint32_t { return 0; },
                                     [] (const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; } };
            clap_output_events_t out { nullptr, [] (const clap_output_events_t*, const clap_event_header_t*) { return true; } };
            // Zeroed, so there are no audio buffers and no transport; the 64 frames are the
            // maximum given to `activate`.
            clap_process_t process {};
            process.frames_count = 64;
            process.in_events = &in;
            process.out_events = &out;
            EXPECT_EQ (guest.plugin->process (guest.plugin, &process), CLAP_PROCESS_CONTINUE);
            guest.plugin->stop_processing (guest.plugin);
        });
    // Processing has to be stopped before the main thread deactivates the plug-in.
    audio.join();
    guest.plugin->deactivate (guest.plugin);
    auto logs = host.logMessages();
    EXPECT_TRUE (contains (logs, "process main 0 audio 1"));
}

TEST_P (HostCallbacks, AnIndexNamingNoPluginReachesNoHostAndAnswersDefaults)
{
    auto reports = run ("noplugin");
    // The main-thread check gives 0 although the scenario runs on the main thread, because no host
    // is asked. Even the webview is refused, and timer id 3 is the guest's own value left
    // unwritten.
    const std::vector<std::string> expected { "noplugin webview 0", "noplugin main 0",  "noplugin audio 0",
                                              "noplugin resize 0",  "noplugin timer 0", "noplugin timer id 3" };
    EXPECT_EQ (reports, expected);
    // Only the guest's own lookups and its reports (made after it restored its index) arrive.
    for (const auto& line : host.calls())
        EXPECT_TRUE (line.rfind ("get_extension ", 0) == 0 || line.rfind ("log 1 noplugin ", 0) == 0)
            << "reached the host: " << line;
}

TEST_P (HostCallbacks, HostFunctionsHaveConsecutiveIndicesInRegistrationOrder)
{
    auto reports = run ("indices");
    ASSERT_EQ (reports.size(), 1u);
    std::istringstream in (reports[0]);
    std::string word;
    in >> word;
    ASSERT_EQ (word, "indices");
    std::vector<uint64_t> indices;
    // The bars only separate groups in the report and carry no index.
    while (in >> word)
        if (word != "|")
            indices.push_back (std::stoull (word));
    // clap_host's four, then (after the event lists and streams) the 32 extension members in order.
    ASSERT_EQ (indices.size(), 4u + 32u);
    const uint64_t first = indices[0];
    // Index 0 is the null function pointer in the guest, so no host function may have it.
    EXPECT_NE (first, 0u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (indices[i], first + i) << i;
    // Five other functions sit between the two groups, at first + 4 to first + 8. The first
    // extension member (i = 4) is therefore first + 9 and the last (i = 35) first + 40.
    for (size_t i = 4; i < indices.size(); ++i)
        EXPECT_EQ (indices[i], first + 5 + i) << i;
}

TEST_P (HostCallbacks, AGuestThatTrapsMidCallLeavesTheModuleFailedAndSilent)
{
    // Opened here and not through `run`, because the failed module must stay open for the checks
    // that follow.
    OpenGuest guest (std::string (GetParam()) + ".wasm");
    ASSERT_TRUE (guest.createPlugin ("test.hostcalls.trap", host));
    ::testing::internal::CaptureStdout();
    guest.runScenario();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ (quorvane::test::moduleError (guest.module), "WCLAP function call threw (trapped)");
    // The line logged before the trap still arrived, and nothing came after it.
    EXPECT_EQ (host.logMessages(), std::vector<std::string> { "trapping" });

    // Every later call into the guest is skipped: nothing more reaches the host, and the plug-in
    // answers CLAP's failure values.
    host.clear();
    guest.runScenario();
    EXPECT_TRUE (host.calls().empty());
    EXPECT_FALSE (guest.plugin->activate (guest.plugin, 48000.0, 1, 64));
    EXPECT_FALSE (guest.plugin->start_processing (guest.plugin));
    EXPECT_EQ (guest.plugin->get_extension (guest.plugin, CLAP_EXT_PARAMS), nullptr);
    // The factory can still be fetched from the failed module; creating a plug-in with it is what
    // fails.
    auto* factory = wclap_get_factory (guest.module, CLAP_PLUGIN_FACTORY_ID);
    EXPECT_EQ (factory->create_plugin (factory, host.host(), "test.hostcalls.log"), nullptr);
}

// The strings serve as file names and as test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P (Widths, HostCallbacks, ::testing::Values ("hostcalls32", "hostcalls64", "hostcalls_shared32"),
                          [] (const auto& info) { return std::string (info.param); });
} // namespace
