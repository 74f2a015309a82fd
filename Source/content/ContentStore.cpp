/*
 * Decides whether a folder's content has to be installed, runs the installation as a background
 * job and reports its progress on the message thread. `start` puts a job in `jobs` and runs it
 * through `work`; the job's thread updates atomic counters and, last, the state, which a timer
 * polls to tell the listeners. An installed job is erased from the map, and the marker on disk
 * answers from then on. A failed one stays, so that its message can be shown until a new start
 * replaces it.
 */
#include "content/ContentStore.h"

#include "content/Sha256.h"
#include "ContentOrigin.h"

namespace rack
{
ContentStore::~ContentStore()
{
    stopTimer();
}

void ContentStore::start (const juce::File& folder, const ContentSpec& spec, const juce::String& name)
{
    if (spec.version.isEmpty() || folder == juce::File())
        return;

    if (auto it = jobs.find (folder.getFullPathName()); it != jobs.end() && it->second->state.load() == downloading)
        return;

    if (isInstalled (folder, spec))
        return;

    launch (folder, spec, name);
}

void ContentStore::launch (const juce::File& folder, const ContentSpec& spec, const juce::String& name)
{
    auto job = std::make_shared<Job> (folder, spec, name, lockPatienceMs);
    jobs[folder.getFullPathName()] = job;

    // The lambda's own pointer keeps the job alive when the map drops its entry.
    work.launch ([job]
    {
        auto result = job->download();
        // `download` returns an empty string for a stopped job too, which would count as installed
        // below.
        if (juce::Thread::currentThreadShouldExit())
            return; // the store is going: nobody reads the outcome

        // The message goes first: `getStatus` reads it without a lock once it has seen `failed`.
        job->message = result;
        job->state = result.isEmpty() ? installed : failed;
    });

    startTimer (250);
}

ContentStore::Status ContentStore::getStatus (const juce::File& folder, const ContentSpec& spec) const
{
    if (spec.version.isEmpty() || folder == juce::File())
        return {};

    if (auto it = jobs.find (folder.getFullPathName()); it != jobs.end() && it->second->spec.version == spec.version)
    {
        auto& job = *it->second;
        auto state = job.state.load();

        if (state == downloading || state == failed)
        {
            Status status;
            status.state = state;
            status.total = job.total.load();
            // `done` and `total` change separately, so progress is held to the total reported
            // here: 120 of 100 becomes 100.
            status.done = juce::jlimit<juce::int64> (0, status.total, job.shownProgress());
            status.retries = job.retries.load();
            if (state == failed)
                status.message = job.message;
            return status;
        }
    }

    auto bytes = juce::jmax<juce::int64> (0, spec.bytes);
    if (isInstalled (folder, spec))
        return { installed, bytes, bytes, {}, 0 };
    return { notInstalled, 0, bytes, {}, 0 };
}

bool ContentStore::isInstalled (const juce::File& folder, const ContentSpec& spec)
{
    constexpr juce::int64 maxMarkerBytes = 1 << 20;

    if (spec.version.isEmpty())
        return false;

    // Read without following a link and without waiting: the effect's guest can plant a link to
    // a FIFO there, and this runs on the message thread.
    ContentFolder::Reader marker (ContentFolder (folder), folder.getChildFile (".content.json"), maxMarkerBytes);
    if (! marker.isOpen())
        return false;
    // One byte more than its size: a file that changes while it is read is no marker.
    juce::MemoryBlock text ((size_t) marker.getSize() + 1);
    size_t used = 0;
    while (used < text.getSize())
    {
        const auto got = marker.read (static_cast<char*> (text.getData()) + used, text.getSize() - used);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        used += (size_t) got;
    }
    // A 40-byte marker gets a 41-byte buffer: if the file has grown, 41 bytes arrive, and if it
    // has shrunk, fewer than 40 do.
    if (used != (size_t) marker.getSize())
        return false;
    text.setSize (used);

    auto json = juce::JSON::parse (text.toString());
    return json.isObject() && json.hasProperty ("version") && json["version"].toString() == spec.version;
}

bool ContentStore::isAllowedUrl (const juce::String& url)
{
    return ContentOrigin::isOnOrigin (url);
}

juce::String ContentStore::hashFile (ContentFolder::Reader& file)
{
    if (! file.isOpen())
        return {};

    constexpr int blockBytes = 262144;
    juce::HeapBlock<char> block (blockBytes);
    Sha256 sha;

    for (;;)
    {
        if (juce::Thread::currentThreadShouldExit())
            return {};

        auto got = file.read (block.get(), blockBytes);
        // No partial digest is returned: the empty string matches no listed digest, so `download`
        // fetches the file anew.
        if (got < 0)
            return {};
        if (got == 0)
            break;
        sha.update (block.get(), (size_t) got);
    }

    return sha.finish();
}

juce::String ContentStore::getPageName (int state)
{
    switch (state)
    {
        case notInstalled: return "missing";
        case downloading: return "downloading";
        case installed: return "ready";
        case failed: return "failed";
        default: return "none";
    }
}

void ContentStore::timerCallback()
{
    if (jobs.empty())
    {
        stopTimer();
        return;
    }

    juce::Array<juce::File> changed;
    bool anyDownloading = false;

    for (auto it = jobs.begin(); it != jobs.end();)
    {
        auto& job = *it->second;
        // Read once and before the progress, so that the erase below acts on the very state that
        // was reported.
        auto state = job.state.load();
        auto progress = job.shownProgress();

        if (state != job.reportedState || progress != job.reportedDone)
        {
            job.reportedState = state;
            job.reportedDone = progress;
            changed.add (job.folder);
        }

        anyDownloading = anyDownloading || state == downloading;
        it = state == installed ? jobs.erase (it) : std::next (it);
    }

    // Stopped before the listeners run: one that calls `start` restarts the timer, and a later
    // stop would undo that.
    if (! anyDownloading)
        stopTimer();

    // Called after the loop and with copies of the folders, because a listener that calls `start`
    // changes `jobs`.
    for (auto& folder : changed)
        listeners.call ([&folder] (Listener& l) { l.contentChanged (folder); });
}

//==============================================================================
ContentStore::Job::Job (const juce::File& f, const ContentSpec& s, const juce::String& n, int patience)
    : folder (f), spec (s), name (n), lockPatienceMs (patience), total (juce::jmax<juce::int64> (0, s.bytes))
{
}

juce::String ContentStore::Job::what() const
{
    return name + "'s content";
}

juce::int64 ContentStore::Job::shownProgress() noexcept
{
    auto now = done.load();
    auto seen = shown.load();
    // A failed exchange loads the current `shown` into `seen`, so the loop ends once another
    // thread has raised it far enough. If `done` falls from 100 to 80, as it can when files are
    // checked again after the wait for the lock, 100 is still returned.
    while (now > seen && ! shown.compare_exchange_weak (seen, now))
    {
    }
    return juce::jmax (now, seen);
}

juce::String ContentStore::Job::lockName (const juce::File& folder)
{
    // Built from the full path alone, so processes that spell the path alike meet at one lock.
    return "quorvane.orlix.content." + juce::String::toHexString ((juce::int64) folder.getFullPathName().hashCode64());
}
} // namespace rack
