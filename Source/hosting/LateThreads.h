// Threads of the rack that were asked to stop and did not end within the time their owner may wait.
#pragma once

#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

namespace rack
{
/**
    Keeps threads that were asked to stop but had not ended when their owner could wait no longer
    (an offline render caught in a call into its plug-in or the file system that doesn't end), with
    everything they still use, which the thread object owns. Each is deleted on the message thread
    once it has ended; the registry's own end, with the last plug-in instance that holds it, waits
    for the rest, so that no thread of the rack runs on after the plug-in's code may be unloaded.

    One per process, held through `juce::SharedResourcePointer<rack::LateThreads>` by every rack
    processor and every owner that may leave a thread here. [main-thread, or a thread holding the
    message-manager lock]
*/
class LateThreads : private juce::Timer
{
public:
    LateThreads() = default;
    /** Waits for every thread still here to end, then deletes them. */
    ~LateThreads() override;

    /** Takes `thread`, which was asked to exit, until it ends. */
    void adopt (std::unique_ptr<juce::Thread> thread);

    /** Threads still kept (running, or ended and not yet deleted). */
    size_t size() const noexcept { return threads.size(); }

private:
    void timerCallback() override;

    std::vector<std::unique_ptr<juce::Thread>> threads;

    JUCE_DECLARE_NON_COPYABLE (LateThreads)
};
} // namespace rack
