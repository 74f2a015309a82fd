// Guest threads of a shared-memory module: they run on their own instances and stacks, call their
// host from their own native threads, and closing the module never hangs on one that cannot stop.
#include "BridgeTestGuest.h"

#include <algorithm>
#include <chrono>
#include <thread>

using quorvane::test::OpenGuest;
using quorvane::test::RecordingHost;

namespace
{
constexpr const char* leakMessage = "WCLAP: guest threads did not stop on close";

bool waitFor (RecordingHost& host, const std::string& line)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (std::chrono::steady_clock::now() < giveUp)
    {
        auto logs = host.logMessages();
        if (std::find (logs.begin(), logs.end(), line) != logs.end())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return false;
}


TEST (GuestThreads, AGuestThreadAsksTheHostFromItsOwnThread)
{
    ASSERT_TRUE (wclap_global_init (250));
    RecordingHost host;
    ::testing::internal::CaptureStdout();
    {
        OpenGuest guest ("hostcalls_shared32.wasm");
        ASSERT_TRUE (guest.createPlugin ("test.hostcalls.threads", host));
        guest.runScenario();
        EXPECT_TRUE (waitFor (host, "thread main 0 audio 0"));
        EXPECT_TRUE (waitFor (host, "spawned 1"));
        EXPECT_EQ (quorvane::test::moduleError (guest.module), "");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE (out.find ("\"WCLAP thread starting\" = WCLAP thread starting\n"), std::string::npos) << out;
}

TEST (GuestThreads, ThreadIdsStartAtOneAndARunningThreadKeepsItsId)
{
    ASSERT_TRUE (wclap_global_init (250));
    RecordingHost parkedHost, host;
    OpenGuest guest ("hostcalls_shared32.wasm");
    auto* factory = wclap_get_factory (guest.module, CLAP_PLUGIN_FACTORY_ID);
    const clap_plugin_t* parked = factory->create_plugin (factory, parkedHost.host(), "test.hostcalls.wait");
    ASSERT_TRUE (parked->init (parked));
    parked->on_main_thread (parked); // thread 1 parks for good
    ASSERT_TRUE (waitFor (parkedHost, "parking"));

    ASSERT_TRUE (guest.createPlugin ("test.hostcalls.threads", host));
    guest.runScenario();
    EXPECT_TRUE (waitFor (host, "spawned 2"));
    EXPECT_TRUE (waitFor (host, "thread main 0 audio 0"));

    parked->destroy (parked);
    guest.destroyPlugin();
    ::testing::internal::CaptureStderr(); // the parked thread cannot stop: the module is left behind
    wclap_close (guest.module);
    guest.module = nullptr;
    EXPECT_NE (::testing::internal::GetCapturedStderr().find (leakMessage), std::string::npos);
}

TEST (GuestThreads, DestroyingAPluginWhileItsGuestThreadCallsTheHostIsSafe)
{
    ASSERT_TRUE (wclap_global_init (250));
    RecordingHost host;
    OpenGuest guest ("hostcalls_shared32.wasm");
    ASSERT_TRUE (guest.createPlugin ("test.hostcalls.hammer", host));
    guest.runScenario();
    ASSERT_TRUE (waitFor (host, "hammering"));
    // The thread's calls still forwarding through the proxy finish before it goes; later ones find
    // no plug-in and reach no host.
    guest.destroyPlugin();
    const size_t atDestroy = host.callsStartingWith ("timer_support.unregister_timer").size();
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_EQ (host.callsStartingWith ("timer_support.unregister_timer").size(), atDestroy);

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE (wclap_close (guest.module));
    guest.module = nullptr;
    EXPECT_EQ (::testing::internal::GetCapturedStderr().find (leakMessage), std::string::npos);
}

struct CloseCase
{
    const char* name;
    uint32_t limitMs;
    const char* scenario;
    const char* started; ///< the guest's report once its thread runs
    bool leaks;          ///< the thread cannot be stopped: the module is left behind
};

class ClosingWithAGuestThread : public ::testing::TestWithParam<CloseCase>
{
};

TEST_P (ClosingWithAGuestThread, ReturnsAndSaysSoWhenTheThreadCannotStop)
{
    const auto& c = GetParam();
    ASSERT_TRUE (wclap_global_init (c.limitMs));
    RecordingHost host;
    OpenGuest guest ("hostcalls_shared32.wasm");
    ASSERT_TRUE (guest.createPlugin (c.scenario, host));
    guest.runScenario();
    ASSERT_TRUE (waitFor (host, c.started));
    guest.destroyPlugin();

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE (wclap_close (guest.module));
    guest.module = nullptr;
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ (err.find (leakMessage) != std::string::npos, c.leaks) << err;
    if (! c.leaks)
    {
        EXPECT_NE (out.find ("\"WCLAP thread finished\" = WCLAP thread finished\n"), std::string::npos) << out;
    }

    // The bridge is usable again afterwards, also for another limit.
    EXPECT_TRUE (wclap_global_init (250));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ClosingWithAGuestThread,
    ::testing::Values (CloseCase { "SpinningWithALimitIsStopped", 250, "test.hostcalls.spin", "spinning", false },
                       CloseCase { "ParkedInAWaitIsLeft", 250, "test.hostcalls.wait", "parking", true },
                       CloseCase { "SpinningWithoutALimitIsLeft", 0, "test.hostcalls.spin", "spinning", true }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
