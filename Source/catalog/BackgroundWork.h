// One-off background jobs, each on a thread of its own, and the blocking HTTP calls that such jobs
// make.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

namespace rack
{
/** Runs jobs on threads named "Quorvane background work", one thread per job, and stops them.

    Every object that fetches something in the background owns one as a member (the catalog, the
    content store, the editor's page view); destroying it asks every job to exit, cancels the
    transfer each one has in progress, and waits until all have ended. A job hands its results to
    the message thread itself (`juce::MessageManager::callAsync` with its owner's alive token), and
    tests `juce::Thread::currentThreadShouldExit()` between long steps.

    `launch` and the destructor belong to the owner's thread (the message thread); `download` and
    `post` may be called on any thread, and are cancelled by an exit request only on framework
    threads (such as the job threads). */
class BackgroundWork
{
public:
    /** What one kind of download may receive. */
    struct Limits
    {
        /** A body longer than this (announced or received) fails the download. */
        juce::int64 maxBytes;
        /** False for URLs that an allow-list guards: a redirect could lead to any host, and from
            https to plain http, after the check was made. A redirect then fails the download. */
        bool followRedirects;
    };

    /** The catalog document. */
    static constexpr Limits catalogDocument { juce::int64 (16) << 20, true };
    /** One cover image of the catalog. */
    static constexpr Limits coverImage { juce::int64 (16) << 20, true };
    /** The manifest of an effect's content (up to 200,000 entries). */
    static constexpr Limits contentManifest { juce::int64 (128) << 20, false };
    /** A web page of one file (the editor's page, everything inlined). */
    static constexpr Limits pageDocument { juce::int64 (16) << 20, true };

    /** While it lives, an exit request of the thread that made it cancels `stream`, so that a
        connect or a read blocked in that thread returns at once. Made and destroyed by the
        transferring thread, before the stream is destroyed; does nothing on a thread that is not
        a framework thread. `exitSignalSent` runs on the thread that signals. */
    class Canceller : private juce::Thread::Listener
    {
    public:
        explicit Canceller (juce::WebInputStream& stream);
        ~Canceller() override;

        Canceller (const Canceller&) = delete;
        Canceller& operator= (const Canceller&) = delete;

    private:
        void exitSignalSent() override;

        juce::WebInputStream& stream;
        juce::Thread* thread;
    };

    BackgroundWork();
    /** Asks every job to exit (cancelling its transfer), then waits for all of them. [main-thread] */
    ~BackgroundWork();

    BackgroundWork (const BackgroundWork&) = delete;
    BackgroundWork& operator= (const BackgroundWork&) = delete;

    /** Starts `job` on a new thread and returns at once. Finished jobs are deleted first.
        [main-thread] */
    void launch (std::function<void()> job);

    /** Jobs held, running or finished but not yet deleted. [main-thread] */
    size_t numJobs() const noexcept { return jobs.size(); }

    /** GETs `url` and returns the whole body. Every failure gives an empty block: no connection,
        the time-out, a status other than 200, a redirect when `limits` follows none, a body longer
        than `limits.maxBytes`, a body cut short of its announced length or ended by a transfer
        error, and an exit request of the calling thread. An empty body looks the same.
        `timeoutMs` bounds the connection and any stall of the transfer; without `limits`, those
        of a page apply. [thread-safe] */
    static juce::MemoryBlock download (const juce::String& url, int timeoutMs, const Limits& limits = pageDocument);

    /** POSTs `json` (as "application/json") to `url`. `status` is set to the HTTP status, or to 0
        when no answer came (then the result is empty). The reply text is returned whatever the
        status, so an error's body reaches the caller; a reply longer than `maxReplyBytes` or cut
        short counts as no answer. [thread-safe] */
    static juce::String post (const juce::String& url, const juce::String& json, int timeoutMs, int& status,
                              juce::int64 maxReplyBytes = juce::int64 (1) << 20);

private:
    class Job;
    std::vector<std::unique_ptr<Job>> jobs;
};
} // namespace rack
