// The message-manager lock taken from another thread with a limit on the wait.
#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace rack
{
/** How long a host's thread waits for the message thread before it gives up on work that needs it
    held off (preparing and saving; the LV2 entry point waits longer to make and free instances):
    the message thread may be waiting on that very thread, or be a host's UI thread that answers
    only when the host lets it. */
inline constexpr int messageThreadWaitMs = 2000;

/** A bounded attempt to lock the message manager from a thread other than the message thread
    (where it is held at once): a watchdog aborts the attempt once `timeoutMs` has passed. No thread
    outlives the constructor. A thread that already holds the lock gets it at once. [any thread] */
class TimedMessageLock
{
public:
    explicit TimedMessageLock (int timeoutMs);

    /** The attempt waits without limit while `waitsWithoutLimit` holds, which the watchdog asks
        every `pollIntervalMs` (on its own thread, so it must be cheap and thread-safe). From each
        moment it stops holding, the attempt has `timeoutMs` again. */
    TimedMessageLock (int timeoutMs, std::function<bool()> waitsWithoutLimit);

    /** Lets the message thread go, when it was held. */
    ~TimedMessageLock();

    bool isLocked() const noexcept { return locked; }

    /** How often the watchdog asks the condition of a wait without limit. */
    static constexpr int pollIntervalMs = 20;

private:
    juce::MessageManager::Lock lock;
    bool locked = false;

    JUCE_DECLARE_NON_COPYABLE (TimedMessageLock)
};
} // namespace rack
