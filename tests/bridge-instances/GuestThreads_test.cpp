// Guest threads of shared-memory modules: spawned by guest code, run on their own instance, started
// only once the module is initialised, and ended by the stop request at the next deadline check.
#include "GuestModules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorvane::test
{
namespace
{
using namespace std::chrono_literals;

// Memory: [32] id of the last worker, [36] workers run, [40] always 0, [44] set at the end of
// _initialize, [48] what the worker found at [44]. Start argument 1 makes the worker spin until
// stopped. An _initialize that spawns a worker then sleeps 20 ms before it marks its end (a sleep,
// not a count of loops: the deadline runs on the wall clock, which a loaded machine stretches).
std::string threadGuest (bool spawnDuringInitialise)
{
    std::string text = R"((module
  (import "env" "memory" (memory {M}1 16 shared))
  (import "wasi" "thread-spawn" (func $spawn (param {A}) (result i32)))
  (global (export "clap_entry") {A} ({A}.const 16))
  (func (export "malloc") (param {A}) (result {A}) ({A}.const 4096))
  (table (export "table") 4 funcref)
  (elem (i32.const 1) $spawnWorker)
  (func $spawnWorker (param $arg {A}) (result i32) (call $spawn (local.get $arg)))
  (func (export "wasi_thread_start") (param $tid i32) (param $arg {A})
    (if ({A}.eq (local.get $arg) ({A}.const 1)) (then (loop (br 0))))
    (i32.atomic.store ({A}.const 48) (i32.atomic.load ({A}.const 44)))
    (i32.atomic.store ({A}.const 32) (local.get $tid))
    (drop (i32.atomic.rmw.add ({A}.const 36) (i32.const 1)))))";
    if (spawnDuringInitialise)
        text += R"(
  (func (export "_initialize")
    (drop (call $spawn ({A}.const 2)))
    (drop (memory.atomic.wait32 ({A}.const 40) (i32.const 0) (i64.const 20000000)))
    (i32.atomic.store ({A}.const 44) (i32.const 1))))";
    return text + ")";
}

/** The module host side's part in a spawn: a new instance on a new native thread. */
class ThreadHost
{
public:
    explicit ThreadHost (wclap_wasmtime::InstanceGroup& g) : group (g) { group.setThreadSpawn (this, &ThreadHost::spawn); }
    ~ThreadHost()
    {
        group.setThreadSpawn (nullptr, nullptr);
        stopAll();
    }

    /** Requests every thread to stop and joins them: how long that took. */
    std::chrono::steady_clock::duration stopAll()
    {
        const auto started = std::chrono::steady_clock::now();
        std::lock_guard lock (mutex);
        for (auto& t : threads)
            t.instance->stopRequested = true;
        for (auto& t : threads)
            if (t.thread.joinable())
                t.thread.join();
        return std::chrono::steady_clock::now() - started;
    }

private:
    static int32_t spawn (void* context, uint64_t startArg)
    {
        auto& host = *static_cast<ThreadHost*> (context);
        std::lock_guard lock (host.mutex);
        auto instance = host.group.startInstance();
        if (instance == nullptr || host.group.hasError())
            return -1;
        const auto id = static_cast<uint32_t> (host.threads.size() + 1);
        auto* raw = instance.get();
        host.threads.push_back ({ std::move (instance), std::thread ([raw, id, startArg] { raw->runThread (id, startArg); }) });
        return static_cast<int32_t> (id);
    }

    struct Thread
    {
        std::unique_ptr<wclap::Instance> instance;
        std::thread thread;
    };
    wclap_wasmtime::InstanceGroup& group;
    std::mutex mutex;
    std::vector<Thread> threads;
};

bool waitFor (wclap::Instance& instance, uint64_t address, uint32_t value)
{
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;)
    {
        uint32_t seen = 0;
        if (instance.read (address, seen) && seen == value)
            return true;
        std::this_thread::sleep_for (1ms);
    }
    return false;
}

class GuestThreads : public ::testing::TestWithParam<bool>
{
protected:
    void open (bool spawnDuringInitialise, bool withHost = true)
    {
        module = std::make_unique<OpenedModule> (wat (threadGuest (spawnDuringInitialise), GetParam()), false);
        ASSERT_NE (module->instance, nullptr) << module->error();
        if (withHost)
            host = std::make_unique<ThreadHost> (*module->group);
        ASSERT_TRUE (module->instance->init()) << module->error();
    }
    void TearDown() override
    {
        host.reset();
        module.reset();
    }
    int32_t spawnWorker (uint64_t arg)
    {
        return static_cast<int32_t> (call (*module->instance, 1, { address (*module->instance, arg) }));
    }

    std::unique_ptr<OpenedModule> module;
    std::unique_ptr<ThreadHost> host;
};

INSTANTIATE_TEST_SUITE_P (Widths, GuestThreads, ::testing::Bool(), [] (const auto& info) { return info.param ? "wasm64" : "wasm32"; });

TEST_P (GuestThreads, RunsAThreadTheGuestSpawnsOnItsOwnInstance)
{
    open (false);
    EXPECT_EQ (spawnWorker (5), 1);
    EXPECT_EQ (spawnWorker (6), 2);
    EXPECT_TRUE (waitFor (*module->instance, 36, 2));
    host->stopAll();
    EXPECT_EQ (module->error(), "");
}

TEST_P (GuestThreads, AnswersMinusOneWithoutASpawnCallback)
{
    open (false, false);
    EXPECT_EQ (spawnWorker (5), -1);
    {
        ThreadHost installed (*module->group);
    } // installed and cleared again
    EXPECT_EQ (spawnWorker (5), -1);
    EXPECT_EQ (module->error(), "");
}

TEST_P (GuestThreads, StartsAThreadSpawnedDuringInitialiseOnceInitialised)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        open (true);
        EXPECT_TRUE (waitFor (*module->instance, 36, 1));
        uint32_t sawInitialised = 0;
        ASSERT_TRUE (module->instance->read (48, sawInitialised));
        EXPECT_EQ (sawInitialised, 1u);
        EXPECT_EQ (module->error(), "");
        TearDown();
    }
}

TEST_P (GuestThreads, StopsAnEndlessThreadWithinADeadlinePeriod)
{
    open (false);
    ASSERT_EQ (spawnWorker (1), 1);
    std::this_thread::sleep_for (100ms);
    // The stop is seen at the next deadline check, one period (about 270 ms) later at most; a
    // thread that never saw it would never end. The bound tells the two apart under any load.
    const auto stopping = host->stopAll();
    EXPECT_LT (stopping, 30s);
    EXPECT_NE (module->error().find ("WCLAP thread terminated"), std::string::npos) << module->error();
}

TEST_P (GuestThreads, GivesUpWaitingForInitialisationWhenStopped)
{
    module = std::make_unique<OpenedModule> (wat (threadGuest (false), GetParam()), false);
    auto worker = module->group->startInstance();
    ASSERT_NE (worker, nullptr);
    worker->stopRequested = true;
    worker->runThread (1, 5); // the module is never initialised
    EXPECT_EQ (module->error(), "Instance Group not initialised before .runThread()");
}
} // namespace
} // namespace quorvane::test
