// The installation of one content folder: manifest, checks, the cross-process lock, the files in
// place, free space, folders, downloads and the install marker.
#include "content/ContentStore.h"

#include <set>

namespace rack
{
namespace
{
constexpr juce::int64 spareBytes = 64 * 1024 * 1024;

bool shouldStop()
{
    return juce::Thread::currentThreadShouldExit();
}

// Waits on the calling thread's own event, so that an exit request wakes it at once.
void waitHere (int ms)
{
    if (auto* thread = juce::Thread::getCurrentThread())
        thread->wait (ms);
    else
        juce::Thread::sleep (ms);
}

juce::String megabytes (long long bytes)
{
    auto mb = juce::jmax (0LL, (bytes + 500000) / 1000000);
    auto digits = juce::String (mb);
    juce::String grouped;
    for (int i = 0; i < digits.length(); ++i)
    {
        if (i > 0 && (digits.length() - i) % 3 == 0)
            grouped << ",";
        grouped << digits[i];
    }
    return grouped + " MB";
}

/** Holds an inter-process lock that was entered, and leaves it on every path. */
struct LockHolder
{
    juce::InterProcessLock& lock;
    ~LockHolder() { lock.exit(); }
};
} // namespace

juce::String ContentStore::Job::download()
{
    if (! isAllowedUrl (spec.manifest))
        return what() + " isn't on Quorvane's CDN, so it wasn't downloaded.";

    auto body = BackgroundWork::download (spec.manifest, 10000, BackgroundWork::contentManifest);
    if (shouldStop())
        return {};
    if (body.isEmpty())
        return "Couldn't get the list of " + what() + " from Quorvane. Check the connection and try again.";

    auto manifest = ContentManifest::check (body, spec.version, what());
    if (manifest.error.isNotEmpty())
        return manifest.error;

    if (shouldStop())
        return {};
    total = manifest.totalBytes;

    juce::InterProcessLock lock (lockName (folder));
    if (auto result = enterLock (lock, manifest.entries))
        return *result;
    LockHolder holder { lock };

    if (isInstalled (folder, spec))
        return {};

    root = std::make_unique<ContentFolder> (folder);

    std::vector<ContentEntry> toFetch;
    juce::int64 verified = 0, needed = 0;

    for (auto& entry : manifest.entries)
    {
        if (shouldStop())
            return {};

        auto target = root->childAt (entry.path);
        if (! root->contains (target))
            return "The list of " + what() + " names a file outside its folder (" + entry.path + ").";

        // Read where it stands, never through a link or from a FIFO that the guest planted.
        ContentFolder::Reader existing (*root, target, entry.bytes);
        if (existing.getSize() == entry.bytes && hashFile (existing).equalsIgnoreCase (entry.sha256))
        {
            verified += entry.bytes;
            done = verified;
        }
        else
        {
            toFetch.push_back (entry);
            needed += entry.bytes;
        }
    }

    if (shouldStop())
        return {};

    if (! toFetch.empty())
    {
        auto free = root->bytesFree();
        if (free < needed + spareBytes)
            return "Not enough disk space for " + what() + ": " + megabytes (needed) + " to download, " + megabytes (free) + " free.";
    }

    std::set<juce::String> parents;
    for (auto& entry : toFetch)
    {
        auto parent = root->childAt (entry.path).getParentDirectory();
        if (parent == folder || ! parents.insert (parent.getFullPathName()).second)
            continue;
        if (! root->makeFolder (parent))
            return "Couldn't make a folder for " + what() + " in " + folder.getFullPathName() + ".";
    }

    if (auto error = fetchAll (toFetch); error.isNotEmpty())
        return error;
    if (shouldStop())
        return {};

    // Each fetched file was on the disk before it was renamed into place; the folders that hold
    // the new names (and the names of new folders) follow, so that a marker that survives a
    // power loss never stands over files that did not.
    auto marker = folder.getChildFile (".content.json");
    std::set<juce::String> toSync;
    for (auto& entry : toFetch)
        for (auto dir = root->childAt (entry.path).getParentDirectory();
             toSync.insert (dir.getFullPathName()).second && dir.isAChildOf (folder);)
            dir = dir.getParentDirectory();
    for (auto& dir : toSync)
        if (! root->syncFolder (juce::File (dir)))
            return "Couldn't write " + marker.getFullPathName() + ".";

    auto* fields = new juce::DynamicObject();
    fields->setProperty ("version", spec.version);
    fields->setProperty ("manifest", spec.manifest);
    fields->setProperty ("bytes", manifest.totalBytes);
    fields->setProperty ("files", (int) manifest.entries.size());
    fields->setProperty ("installed", juce::Time::getCurrentTime().toISO8601 (true));
    auto text = juce::JSON::toString (juce::var (fields), false);

    ContentFolder::Writer writer (*root, marker);
    if (! writer.write (text.toRawUTF8(), text.getNumBytesAsUTF8()) || ! writer.commit (true))
        return "Couldn't write " + marker.getFullPathName() + ".";

    done = manifest.totalBytes;
    return {};
}

std::optional<juce::String> ContentStore::Job::enterLock (juce::InterProcessLock& lock, const std::vector<ContentEntry>& entries)
{
    juce::int64 lastOnDisk = -1;
    auto lastChange = juce::Time::getMillisecondCounter();

    while (! lock.enter (0))
    {
        if (isInstalled (folder, spec))
            return juce::String();

        // Progress of the process that installs: its finished files count for the user, and its
        // unfinished ".part" files too for telling a slow install from one that is stuck.
        juce::int64 inPlace = 0, onDisk = 0;
        for (auto& entry : entries)
        {
            auto target = ContentFolder::childOf (folder, entry.path);
            if (target.existsAsFile() && target.getSize() == entry.bytes)
                inPlace += entry.bytes;
            onDisk += target.getSiblingFile (target.getFileName() + ".part").getSize();
        }
        done = inPlace;
        onDisk += inPlace;

        auto now = juce::Time::getMillisecondCounter();
        if (onDisk != lastOnDisk)
        {
            lastOnDisk = onDisk;
            lastChange = now;
        }
        else if ((int) (now - lastChange) >= lockPatienceMs)
        {
            return "Another program is installing " + what() + " and has stopped making progress. Close it and try again.";
        }

        waitHere (1000);
        if (shouldStop())
            return juce::String();
    }

    return std::nullopt;
}
} // namespace rack
