// The LV2 entry point: the framework's plug-in descriptor, with each instance made and freed while
// the plug-in's message thread is held off. Hosts make and free instances on their own threads,
// and the framework's wrapper builds and takes down its listeners on the processor there, while
// the message thread runs the rack's timers, updates and download callbacks on that processor.
// The framework's own entry point is compiled under another name for this (see CMakeLists.txt).
//
// While the framework's own message thread runs, a host's thread waits for it as long as it takes:
// that thread never waits on a host's call, and a restore it runs may download and compile each of
// the chain's modules in turn. While a plug-in UI is open, the framework's thread is stopped and the
// host's UI thread is the message thread, which answers only when the host calls the UI's idle
// function: a host that makes or frees an instance on a worker while its UI thread waits for that
// worker would wait for ever, so the wait is bounded then (`hostDrivenLoopWaitMs`, counted from the
// moment the framework's thread stops). An instance that can't be made in time is not made; one
// that can't be freed in time is freed on the message thread once it answers.
#undef lv2_descriptor

// The framework's own plug-in message thread (a shared object of its LV2 wrapper) is declared with
// the X11 window system, which the framework's headers show when asked.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>

#include "TimedMessageLock.h"

#include <lv2/core/lv2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

extern "C" const LV2_Descriptor* juce_lv2_descriptor (uint32_t index);

namespace
{
const LV2_Descriptor& framework()
{
    static const LV2_Descriptor* const descriptor = juce_lv2_descriptor (0);
    return *descriptor;
}

/** Guards the framework's counts of its users: its count of initialisations (a plain integer) and
    the holders of its plug-in message thread, which every instance and every `FrameworkHold` join
    and leave. The host makes and frees instances one at a time, but an instance freed on the
    message thread goes beside the host's next call. Lock order: the message-manager lock (or being
    the message thread) first, then this one, then what the processor takes inside (its chain lock,
    then the bridge's locks). */
std::mutex& usersLock()
{
    static std::mutex lock;
    return lock;
}

/** The framework and its plug-in message thread, kept alive: the first hold (or instance) makes
    them, the last one's end stops the thread and shuts the framework down, as its instances do.
    Made and ended under `usersLock`. */
struct FrameworkHold
{
    const juce::ScopedJuceInitialiser_GUI initialiser;
    const juce::SharedResourcePointer<juce::MessageThread> messageThread;
};

/** The wait for `usersLock` here has no limit and needs none. Its holders never wait for a host's
    thread: a host's call holds it around the framework's own instantiate or cleanup, and a deferred
    free (`endOnMessageThread`) around a cleanup on the message thread. The longest of these is an
    instance's end, whose processor waits for the rack's running preparations (a compile inside the
    bridge can't be cut short, but ends by itself); nothing it waits for takes this lock or waits
    for the message thread. */
std::unique_ptr<FrameworkHold> holdFramework()
{
    const std::lock_guard<std::mutex> guard (usersLock());
    return std::make_unique<FrameworkHold>();
}

void endHold (std::unique_ptr<FrameworkHold> hold)
{
    const std::lock_guard<std::mutex> guard (usersLock());
    hold.reset();
}

/** How long a host's thread waits for the message thread while the host drives the message loop:
    long enough for a restore whose module downloads each give up after 15 s without an answer (a
    few of them, with the compiles between), yet an end for a host whose UI thread waits for the
    thread that waits here. */
constexpr int hostDrivenLoopWaitMs = 60000;

/** `hostDrivenLoopWaitMs`; a build with the test hooks takes another number of milliseconds from
    QUORVANE_LV2_HOST_LOOP_WAIT_MS, so that a test needs no minute to see the wait end. */
int hostDrivenLoopWait()
{
   #if QUORVANE_LV2_TEST_HOOKS
    if (const char* value = std::getenv ("QUORVANE_LV2_HOST_LOOP_WAIT_MS"))
    {
        char* end = nullptr;
        const long ms = std::strtol (value, &end, 10);
        if (end != value && *end == '\0' && ms > 0 && ms <= hostDrivenLoopWaitMs)
            return (int) ms;
    }
   #endif
    return hostDrivenLoopWaitMs;
}

/** The message thread held off for one call of the host: without limit while the framework's own
    message thread runs, for at most `hostDrivenLoopWait()` from the moment it doesn't (a host drives
    the loop); on the message thread itself there is nothing to hold off. */
struct MessageThreadHeld
{
    explicit MessageThreadHeld (const FrameworkHold& hold)
    {
        if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
            lock.emplace (waitMs, [&messageThread = hold.messageThread.get()] { return messageThread.isRunning(); });
    }

    /** Whether nothing runs on the message thread until this goes: it is held, it is the calling
        thread, or its loop takes no more messages. */
    bool excludesMessageThread() const
    {
        return ! lock.has_value() || lock->isLocked() || juce::MessageManager::getInstance()->hasStopMessageBeenSent();
    }

    const int waitMs = hostDrivenLoopWait();
    std::optional<rack::TimedMessageLock> lock;
};

LV2_Handle instantiate (const LV2_Descriptor* descriptor, double rate, const char* bundle, const LV2_Feature* const* features)
{
    auto hold = holdFramework();
    LV2_Handle instance = nullptr;
    {
        const MessageThreadHeld held (*hold);
        if (held.excludesMessageThread())
        {
            const std::lock_guard<std::mutex> guard (usersLock());
            instance = framework().instantiate (descriptor, rate, bundle, features);
        }
        else
        {
            std::fprintf (stderr, "%s: the plug-in's message thread did not answer within %d ms, so no instance was made.\n",
                          JucePlugin_Name, held.waitMs);
        }
    }
    // Only once the message thread is let go: the last hold's end waits for that thread to stop.
    endHold (std::move (hold));
    return instance;
}

/** An instance whose freeing waits for the message thread, with the hold that keeps the framework
    and that thread alive until then. */
struct HandedOver
{
    LV2_Handle instance;
    std::unique_ptr<FrameworkHold> hold;
};

/** Frees a handed-over instance on the message thread. Its hold may be the last, and the last
    hold's end stops the message thread, which can't wait for itself: a thread of its own ends it. */
void endOnMessageThread (HandedOver& handedOver)
{
    {
        const std::lock_guard<std::mutex> guard (usersLock());
        framework().cleanup (handedOver.instance);
    }
    auto* hold = handedOver.hold.release();
    try
    {
        std::thread ([hold] { endHold (std::unique_ptr<FrameworkHold> (hold)); }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the framework stays until the process ends.
    }
}

void cleanup (LV2_Handle instance)
{
    auto hold = holdFramework();
    {
        const MessageThreadHeld held (*hold);
        if (! held.excludesMessageThread())
        {
            // The instance stays whole until the message thread frees it: nothing of it is taken
            // down here. A process that ends first ends with it (the library is never unloaded,
            // so the queued call never outlives its code).
            auto handedOver = std::make_shared<HandedOver> (HandedOver { instance, std::move (hold) });
            if (juce::MessageManager::callAsync ([handedOver] { endOnMessageThread (*handedOver); }))
                return;
            hold = std::move (handedOver->hold); // its loop has just stopped taking messages
        }
        const std::lock_guard<std::mutex> guard (usersLock());
        framework().cleanup (instance);
    }
    endHold (std::move (hold));
}
} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    if (index != 0)
        return nullptr;
    static const LV2_Descriptor descriptor = [] {
        auto d = framework();
        d.instantiate = instantiate;
        d.cleanup = cleanup;
        return d;
    }();
    return &descriptor;
}
