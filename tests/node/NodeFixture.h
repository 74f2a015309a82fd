#pragma once
// Hosted-effect tests: nodes opened from the project's guest bundles, their record (the recorder
// guest's state) and a real audio thread.

#include "hosting/WclapNode.h"
#include "hosting/WclapParameter.h"
#include "JuceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test
{
inline juce::File guestBundle (const std::string& name)
{
    return juce::File (WASM_GUEST_DIR).getChildFile (name + ".wclap");
}

/** Opens the guest bundle `name` with the given folders; the failure text lands in `error`. */
inline std::unique_ptr<WclapNode> openNode (const std::string& name, juce::String* error = nullptr,
                                            const WclapNode::Folders& folders = {})
{
    juce::String text;
    return WclapNode::open (guestBundle (name), "https://example.invalid/" + juce::String (name) + ".wasm",
                            error != nullptr ? *error : text, folders);
}

/** A test run for each guest bundle its parameter names, with that bundle's node opened in a
    home of its own. */
class OpenedNode : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        juce::String error;
        node = openNode (GetParam(), &error);
        ASSERT_NE (node, nullptr) << error;
    }
    ScopedTemporaryHome home;
    std::unique_ptr<WclapNode> node;
};

/** The recorder's lines (its saved state), optionally only those starting with `prefix`. */
inline std::vector<std::string> recordOf (WclapNode& node, const std::string& prefix = {})
{
    juce::MemoryBlock state;
    node.getStateInformation (state);
    std::istringstream lines (state.toString().toStdString());
    std::vector<std::string> result;
    for (std::string line; std::getline (lines, line);)
        if (line.rfind (prefix, 0) == 0)
            result.push_back (line);
    return result;
}

/** The text after " key=" in a record line, up to the next space ("" when absent). */
inline std::string field (const std::string& line, const std::string& key)
{
    const auto at = line.find (" " + key + "=");
    if (at == std::string::npos)
        return {};
    const auto start = at + key.size() + 2;
    return line.substr (start, line.find (' ', start) - start);
}

/** Runs `work` on a thread of its own (standing for the host's audio thread) and waits for it.
    The message loop does not run meanwhile, as a host's message thread that is busy elsewhere:
    what the test queued before the block (parameter values, requests) reaches the plug-in in that
    block, never in a flush that the node's timer would make while the thread is still starting. */
inline void onAudioThread (const std::function<void()>& work)
{
    std::thread audio (work);
    audio.join();
}

/** One block of `frames` frames through the node on an audio thread: a ramp input (channel c,
    sample i = (c + 1) * 0.001 * (i + 1)) unless `input` is given; answers the output. */
inline juce::AudioBuffer<float> processOnce (WclapNode& node, int frames, juce::MidiBuffer midi = {}, int channels = 2,
                                             const juce::AudioBuffer<float>* input = nullptr)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    if (input != nullptr)
        buffer.makeCopyOf (*input);
    else
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (c, i, (float) ((c + 1) * 0.001 * (i + 1)));
    onAudioThread ([&] { node.processBlock (buffer, midi); });
    return buffer;
}

/** One thread standing for the host's audio thread for its whole life: `run` hands it work and
    keeps the message loop running until the work is done. A thread's first call into a guest sets
    the runtime up for that thread (and allocates), as a real audio thread's first block does. */
class AudioThread
{
public:
    AudioThread()
        : thread ([this] {
              std::unique_lock lock (mutex);
              for (;;)
              {
                  wake.wait (lock, [this] { return quit || work != nullptr; });
                  if (quit)
                      return;
                  lock.unlock();
                  (*work)();
                  lock.lock();
                  work = nullptr;
                  done = true;
              }
          })
    {
    }
    ~AudioThread()
    {
        {
            const std::lock_guard lock (mutex);
            quit = true;
        }
        wake.notify_all();
        thread.join();
    }
    void run (const std::function<void()>& job)
    {
        {
            const std::lock_guard lock (mutex);
            work = &job;
            done = false;
        }
        wake.notify_all();
        runMessageLoopUntil ([this] {
            const std::lock_guard lock (mutex);
            return done;
        }, 60000);
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    const std::function<void()>* work = nullptr;
    bool done = false, quit = false;
    std::thread thread;
};

/** A host audio thread that processes a block every `periodMs` until stopped. */
class PlayingThread
{
public:
    PlayingThread (WclapNode& n, int frames = 256, int periodMs = 5) : node (n)
    {
        thread = std::thread ([this, frames, periodMs] {
            juce::AudioBuffer<float> buffer (2, frames);
            juce::MidiBuffer midi;
            while (! stop.load())
            {
                buffer.clear();
                node.processBlock (buffer, midi);
                blocks.fetch_add (1);
                std::this_thread::sleep_for (std::chrono::milliseconds (periodMs));
            }
        });
    }
    ~PlayingThread()
    {
        stop.store (true);
        thread.join();
    }
    std::atomic<int> blocks { 0 };

private:
    WclapNode& node;
    std::atomic<bool> stop { false };
    std::thread thread;
};

/** The node's parameter with CLAP id `id`. */
inline WclapParameter& parameter (WclapNode& node, uint32_t id)
{
    auto found = node.paramById.find (id);
    if (found == node.paramById.end())
        throw std::runtime_error ("no parameter " + std::to_string (id));
    return *found->second;
}
} // namespace quorvane::test
