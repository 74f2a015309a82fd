// Effects' downloadable content: which content folders are installed, downloading or failed, and
// the installation jobs that fill them.
#pragma once

#include "catalog/BackgroundWork.h"
#include "content/ContentFolder.h"
#include "content/ContentManifest.h"
#include "content/ContentSpec.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace rack
{
/** Installs effects' content into their data folders and reports how far each folder is.

    One per process, shared through `juce::SharedResourcePointer<rack::ContentStore>` by the rack
    engine and the editor. It keeps at most one job per content folder; each job runs on a
    "Quorvane background work" thread of its own (with up to four "Quorvane content download"
    threads), and while any job runs the store tells its listeners every 250 ms which folders
    changed. Everything here but the static functions belongs to the message thread. Destroying
    the store stops every job and waits for it; a stopped job leaves no marker and no message. */
class ContentStore : private juce::Timer
{
public:
    /** `Status::state` values; the editor's page names them as `getPageName` does. */
    enum State : int
    {
        nothingToFetch = 0,
        notInstalled = 1,
        downloading = 2,
        installed = 3,
        failed = 4
    };

    /** A folder's status as `getStatus` reports it. */
    struct Status
    {
        int state = nothingToFetch;
        juce::int64 done = 0;  // bytes in place (never falls while a job runs)
        juce::int64 total = 0; // bytes of the whole content
        juce::String message;  // the failure, in state 4
        int retries = 0;       // repeated file attempts of the job
    };

    /** Hears which content folders changed. Implementers add themselves to `listeners` and remove
        themselves before they go. [main-thread] */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void contentChanged (const juce::File& folder) = 0;
    };

    class Job;

    ContentStore() = default;
    ~ContentStore() override;

    /** Starts installing `spec` into `folder` unless there is nothing to fetch, a job for the folder
        is downloading (whatever its version) or the content is installed. `name` is the effect's
        display name, used in every message. [main-thread] */
    void start (const juce::File& folder, const ContentSpec& spec, const juce::String& name);

    /** The folder's status for the content `spec` describes: from its job when one of that
        version is downloading or has failed, else from the install marker. [main-thread] */
    Status getStatus (const juce::File& folder, const ContentSpec& spec) const;

    /** Whether the folder's ".content.json" (a regular file of at most 1 MiB, not a link) names
        exactly the version in `spec`. Never waits on what stands at that name. [thread-safe] */
    static bool isInstalled (const juce::File& folder, const ContentSpec& spec);

    /** Whether `url` is on the content server (the content origin followed by "/", compared byte
        for byte). Manifests and content files are fetched only from there. [thread-safe] */
    static bool isAllowedUrl (const juce::String& url);

    /** The SHA-256 of what `file` reads from where it stands, as 64 lower-case hex digits; empty
        when it is not open, a read fails or the calling framework thread is asked to exit
        meanwhile. [thread-safe] */
    static juce::String hashFile (ContentFolder::Reader& file);

    /** The page's name of a state: "missing", "downloading", "ready", "failed", else "none".
        [thread-safe] */
    static juce::String getPageName (int state);

    /** Running and failed jobs by the folder's full path. The rack engine reads it to learn
        whether a folder has a job in any state; only the store writes it. [main-thread] */
    std::map<juce::String, std::shared_ptr<Job>> jobs;

    /** [main-thread] */
    juce::ListenerList<Listener> listeners;

    /** How long a job waits for another process that holds the folder's lock while nothing it
        installs moves on disk, before it gives up with a message. Applies to jobs started later.
        [main-thread] */
    int lockPatienceMs = 10 * 60 * 1000;

private:
    void launch (const juce::File& folder, const ContentSpec& spec, const juce::String& name);
    void timerCallback() override;

    BackgroundWork work; // last: destroyed first, so that every job has ended before the rest goes
};

/** One installation of one content folder. Shared by the store's `jobs` and the function that runs
    it on its thread. The counters are written by the job's threads and read by the message thread;
    `message` is written once, before `state` becomes 4. */
class ContentStore::Job
{
public:
    Job (const juce::File& folder, const ContentSpec& spec, const juce::String& name, int lockPatienceMs);

    /** The whole installation: empty when installed or stopped, else the user-facing reason.
        [job thread] */
    juce::String download();

    /** The effect's name followed by "'s content". [thread-safe] */
    juce::String what() const;

    /** `done`, after raising `shown` to it: the progress users see, which never falls. [thread-safe] */
    juce::int64 shownProgress() noexcept;

    /** The cross-process lock's name for a content folder. [thread-safe] */
    static juce::String lockName (const juce::File& folder);

    const juce::File folder;
    const ContentSpec spec;
    const juce::String name;
    const int lockPatienceMs;

    std::atomic<juce::int64> done { 0 };
    std::atomic<juce::int64> total { 0 };
    std::atomic<juce::int64> shown { 0 };
    std::atomic<int> retries { 0 };
    std::atomic<int> state { downloading };
    juce::String message;

    // What the last tick reported. [main-thread]
    juce::int64 reportedDone = -1;
    int reportedState = -1;

private:
    enum class Fetched
    {
        ok,
        cancelled,
        retry,
        fatal
    };

    class Fetcher;

    /** Enters the folder's lock, showing the progress of the process that holds it meanwhile. No
        value once the lock is held; otherwise the job's result (installed elsewhere, stopped, or
        the holder has stalled). */
    std::optional<juce::String> enterLock (juce::InterProcessLock& lock, const std::vector<ContentEntry>& entries);
    juce::String fetchAll (const std::vector<ContentEntry>& entries);
    Fetched fetch (const ContentEntry& entry, juce::String& message);
    juce::String fileUrl (const juce::String& path) const;

    std::unique_ptr<ContentFolder> root; // set once the lock is held
};
} // namespace rack
