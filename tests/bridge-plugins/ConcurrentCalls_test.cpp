// Calls into one bridged module from several threads at once, as hosts make them: a process on the
// audio thread while the main thread flushes parameters, calls on_main_thread or loads a state, and
// plug-ins of the module created and destroyed meanwhile. None of them may wait for another for
// ever; each run is bounded, and a run that does not end fails the program instead of hanging it.
#include "BridgedPlugin.h"

#include <clap/ext/params.h>
#include <clap/ext/state.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using namespace quorvane::test;

constexpr clap_id commandParam = 100; // the node guest's "Command"
constexpr double pushGestureAndValue = 3, keepOutputList = 90, keepNextStream = 91;

/** Runs every body on a thread of its own, all released at once, and waits at most `limit` for them
    to end. Threads that are still running then wait for each other (a deadlock): the test program
    reports it and ends at once, since those threads can be neither joined nor left behind. */
void runAtOnce (const char* what, std::vector<std::function<void()>> bodies,
                std::chrono::seconds limit = std::chrono::seconds (60))
{
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = bodies.size();
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (auto& body : bodies)
        threads.emplace_back ([&, body] {
            while (! go.load())
                std::this_thread::yield();
            body();
            std::lock_guard lock (mutex);
            --running;
            ended.notify_all();
        });
    go = true;
    std::unique_lock lock (mutex);
    if (! ended.wait_for (lock, limit, [&] { return running == 0; }))
    {
        std::fprintf (stderr, "FAILED: %s: %zu of %zu threads still running after %lld s (deadlocked)\n", what, running,
                      bodies.size(), static_cast<long long> (limit.count()));
        std::fflush (stderr);
        std::_Exit (EXIT_FAILURE);
    }
    lock.unlock();
    for (auto& t : threads)
        t.join();
}

/** A native input stream over fixed bytes, restarted for each load. */
struct BytesIstream
{
    explicit BytesIstream (std::vector<uint8_t> content) : bytes (std::move (content))
    {
        stream.ctx = this;
        stream.read = [] (const clap_istream_t* s, void* data, uint64_t size) -> int64_t {
            auto& self = *static_cast<BytesIstream*> (s->ctx);
            const size_t n = std::min<size_t> (size, self.bytes.size() - self.position);
            std::memcpy (data, self.bytes.data() + self.position, n);
            self.position += n;
            return static_cast<int64_t> (n);
        };
    }
    clap_istream_t stream {};
    std::vector<uint8_t> bytes;
    size_t position = 0;
};

/** What a plug-in's call pushed: gestures around one value each (the guest's command 3). */
void expectGesturesAroundValues (const OutputEventRecorder& out, size_t calls, const char* where)
{
    ASSERT_EQ (out.events.size(), 3 * calls) << where;
    for (size_t i = 0; i < calls; ++i)
    {
        EXPECT_EQ (out.events[3 * i].header().type, CLAP_EVENT_PARAM_GESTURE_BEGIN) << where << " call " << i;
        ASSERT_EQ (out.events[3 * i + 1].header().type, CLAP_EVENT_PARAM_VALUE) << where << " call " << i;
        EXPECT_EQ (out.events[3 * i + 1].as<clap_event_param_value_t>().value, 0.25) << where << " call " << i;
        EXPECT_EQ (out.events[3 * i + 2].header().type, CLAP_EVENT_PARAM_GESTURE_END) << where << " call " << i;
    }
}

//==================================================================================================
class ConcurrentCalls : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (wclap_global_init (2000));
        node = std::make_unique<BridgedPlugin> (GetParam(), "test.node.recorder");
        ASSERT_TRUE (node->ok()) << node->error();
        params = static_cast<const clap_plugin_params_t*> (node->plugin->get_extension (node->plugin, CLAP_EXT_PARAMS));
        ASSERT_NE (params, nullptr);
    }

    /** One params flush carrying a command. */
    void flush (double command, OutputEventRecorder& out)
    {
        InputEventList in;
        in.addParam (commandParam, command);
        params->flush (node->plugin, in.clapEvents(), out.clapEvents());
    }

    /** Ends processing (the plug-in stays active): a flush may then come from the audio thread,
        while the main thread calls on_main_thread. */
    void stopProcessing()
    {
        node->plugin->stop_processing (node->plugin);
        node->processing = false;
    }

    std::unique_ptr<BridgedPlugin> node;
    const clap_plugin_params_t* params = nullptr;
};

TEST_P (ConcurrentCalls, a_flush_and_a_process_at_the_same_moment_each_run_whole_with_their_own_events)
{
    // The host's idle flush on the main thread meets a block that starts at that moment (the user
    // pressed play): both carry events in and out, and both take the plug-in's call and event locks.
    constexpr size_t rounds = 1500;
    node->in.addParam (commandParam, pushGestureAndValue);
    OutputEventRecorder flushed;
    size_t statusErrors = 0;

    runAtOnce ("flush and process", {
        [&] {
            RecordingHost::AudioThreadScope audio;
            for (size_t i = 0; i < rounds; ++i)
                if (node->process (64) != CLAP_PROCESS_CONTINUE)
                    ++statusErrors;
        },
        [&] {
            for (size_t i = 0; i < rounds; ++i)
                flush (pushGestureAndValue, flushed);
        },
    });

    EXPECT_EQ (statusErrors, 0u);
    EXPECT_EQ (node->error(), "");
    expectGesturesAroundValues (node->out, rounds, "process");
    expectGesturesAroundValues (flushed, rounds, "flush");
}

TEST_P (ConcurrentCalls, a_push_from_on_main_thread_during_a_flush_on_the_audio_thread_is_refused_at_once)
{
    // The guest keeps a flush's output list and pushes into it from every on_main_thread: a push
    // outside its call, made while the guest call holds the module's call lock. A flush running on
    // the audio thread meanwhile (the plug-in is active, not processing) must neither wait for it
    // nor receive it.
    stopProcessing();
    OutputEventRecorder kept;
    flush (keepOutputList, kept);
    ASSERT_TRUE (kept.events.empty());

    constexpr size_t rounds = 1500;
    OutputEventRecorder flushed;
    runAtOnce ("flush and a stray push", {
        [&] {
            RecordingHost::AudioThreadScope audio;
            for (size_t i = 0; i < rounds; ++i)
                flush (pushGestureAndValue, flushed);
        },
        [&] {
            for (size_t i = 0; i < rounds; ++i)
                node->plugin->on_main_thread (node->plugin);
        },
    });

    EXPECT_EQ (node->error(), "");
    EXPECT_TRUE (kept.events.empty());
    expectGesturesAroundValues (flushed, rounds, "flush"); // no stray value (0.5) among them
}

TEST_P (ConcurrentCalls, a_stream_read_from_on_main_thread_during_a_state_load_is_refused_at_once)
{
    // The same for a host stream: the guest keeps a load's stream and reads from it in every
    // on_main_thread, while another thread loads states one after the other.
    auto* state = static_cast<const clap_plugin_state_t*> (node->plugin->get_extension (node->plugin, CLAP_EXT_STATE));
    ASSERT_NE (state, nullptr);
    OutputEventRecorder unused;
    flush (keepNextStream, unused);
    BytesIstream first ({ 'f', 'i', 'r', 's', 't' });
    ASSERT_TRUE (state->load (node->plugin, &first.stream));

    constexpr size_t rounds = 1000;
    const std::vector<uint8_t> content (3000, 'x');
    size_t failedLoads = 0, shortReads = 0;
    runAtOnce ("state load and a stray read", {
        [&] {
            for (size_t i = 0; i < rounds; ++i)
            {
                BytesIstream source (content);
                if (! state->load (node->plugin, &source.stream))
                    ++failedLoads;
                if (source.position != content.size())
                    ++shortReads;
            }
        },
        [&] {
            for (size_t i = 0; i < rounds; ++i)
                node->plugin->on_main_thread (node->plugin);
        },
    });

    EXPECT_EQ (node->error(), "");
    EXPECT_EQ (failedLoads, 0u);
    EXPECT_EQ (shortReads, 0u);
    EXPECT_EQ (first.position, first.bytes.size()); // the stray reads took nothing after its load
}

INSTANTIATE_TEST_SUITE_P (Widths, ConcurrentCalls, ::testing::Values ("node_pass32.wclap", "node_pass64.wclap"));

//==================================================================================================
class PluginsComingAndGoing : public ::testing::TestWithParam<const char*>
{
};

TEST_P (PluginsComingAndGoing, while_one_processes_others_are_created_and_destroyed_without_waiting_for_each_other)
{
    // The audio thread processes one plug-in of a module (its guest asks the host which thread it
    // runs on, a host callback inside the guest call), the main thread destroys a second plug-in
    // of the module and a preparation thread creates a third: the call lock, the plug-in index's
    // lock and the arena pool's lock are each taken while another is held. Half of the plug-ins
    // created stay until the end, so the pool keeps running out and new arenas are made.
    ASSERT_TRUE (wclap_global_init (2000));
    BridgedPlugin processed (GetParam(), "test.node.recorder");
    ASSERT_TRUE (processed.ok()) << processed.error();

    constexpr size_t created = 300;
    RecordingHost host;
    std::mutex queueMutex;
    std::condition_variable queued;
    std::deque<const clap_plugin_t*> toDestroy;
    std::vector<const clap_plugin_t*> kept;
    std::atomic<bool> creating { true };
    std::atomic<size_t> failedCreates { 0 }, processErrors { 0 };

    runAtOnce ("process, create and destroy", {
        [&] {
            RecordingHost::AudioThreadScope audio;
            while (creating.load())
                if (processed.process (32) != CLAP_PROCESS_CONTINUE)
                    ++processErrors;
        },
        [&] {
            for (size_t i = 0; i < created; ++i)
            {
                const clap_plugin_t* p = processed.factory->create_plugin (processed.factory, host.host(), "test.node.recorder");
                if (p == nullptr || ! p->init (p))
                {
                    ++failedCreates;
                    if (p != nullptr)
                        p->destroy (p);
                    continue;
                }
                if (i % 2 == 0)
                {
                    kept.push_back (p);
                    continue;
                }
                std::lock_guard lock (queueMutex);
                toDestroy.push_back (p);
                queued.notify_one();
            }
            std::lock_guard lock (queueMutex);
            creating = false;
            queued.notify_one();
        },
        [&] {
            for (;;)
            {
                std::unique_lock lock (queueMutex);
                queued.wait (lock, [&] { return ! toDestroy.empty() || ! creating.load(); });
                if (toDestroy.empty())
                    return;
                const clap_plugin_t* p = toDestroy.front();
                toDestroy.pop_front();
                lock.unlock();
                p->destroy (p);
            }
        },
    });

    for (const clap_plugin_t* p : kept)
        p->destroy (p);
    EXPECT_EQ (failedCreates.load(), 0u);
    EXPECT_EQ (processErrors.load(), 0u);
    EXPECT_EQ (processed.error(), "");
}

INSTANTIATE_TEST_SUITE_P (Widths, PluginsComingAndGoing, ::testing::Values ("node_recorder32.wclap", "node_recorder64.wclap"));

} // namespace
