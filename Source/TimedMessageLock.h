// The message-manager lock taken from another thread with a limit on the wait.
#pragma once

#include <juce_events/juce_events.h>

namespace rack
{
/** How long a host's thread waits for the message thread before it gives up on work that needs it
    held off (preparing, saving, making and freeing plug-in instances): the message thread may be
    waiting on that very thread, or be a host's UI thread that answers only when the host lets it. */
inline constexpr int messageThreadWaitMs = 2000;

/** A bounded attempt to lock the message manager from a thread other than the message thread
    (where it is held at once): a watchdog aborts the attempt once `timeoutMs` has passed. No thread
    outlives the constructor. A thread that already holds the lock gets it at once. [any thread] */
class TimedMessageLock
{
public:
    explicit TimedMessageLock (int timeoutMs);
    /** Lets the message thread go, when it was held. */
    ~TimedMessageLock();

    bool isLocked() const noexcept { return locked; }

private:
    juce::MessageManager::Lock lock;
    bool locked = false;

    JUCE_DECLARE_NON_COPYABLE (TimedMessageLock)
};
} // namespace rack
