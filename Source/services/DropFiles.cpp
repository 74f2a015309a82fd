#include "services/DropFiles.h"

#include "content/Sha256.h"
#include "Paths.h"
#include "WriteAtomically.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace rack::dragout
{
namespace
{
using Descriptor = ContentFolder::Descriptor;

bool sameFile (const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/** The same file with the same content: any write since changes its size, times or both. */
bool unchanged (const struct stat& a, const struct stat& b)
{
    return sameFile (a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec
           && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec
           && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool syncFolder (const juce::File& folder)
{
    const Descriptor fd (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.isOpen() && ::fsync (fd.get()) == 0;
}

/** The drags' folder, made when missing (and then the folders that got its new parts written to
    the disk), opened. */
Descriptor openFolder (const juce::File& folder)
{
    auto existing = folder;
    while (! existing.isDirectory() && existing.getParentDirectory() != existing)
        existing = existing.getParentDirectory();
    if (! paths::makeFolder (folder))
        return {};
    for (auto made = folder; made != existing; made = made.getParentDirectory())
        if (! syncFolder (made.getParentDirectory()))
            return {};
    return Descriptor (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

/** "<key>", then "<key>-2", "<key>-3", ...: the folder names that copies of one content take. */
constexpr int maxNames = 100;
juce::String keyAt (const juce::String& key, int n) { return n == 1 ? key : key + "-" + juce::String (n); }

/** The folder `key` in the open folder `at`, never through a link; closed when there is none. */
Descriptor subfolder (int at, const juce::String& key)
{
    return Descriptor (::openat (at, key.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

/** Reads `read` to its end, hashing what it gives and handing it to `write` when there is one.
    False when a read or a write failed or the work was cancelled. */
bool hashAll (const std::function<juce::int64 (void*, size_t)>& read, const std::function<bool (const void*, size_t)>& write,
              const std::atomic<bool>& cancelled, juce::String& digest)
{
    Sha256 sha;
    constexpr size_t blockBytes = 1 << 20;
    juce::HeapBlock<char> block (blockBytes);
    for (;;)
    {
        if (cancelled || juce::Thread::currentThreadShouldExit())
            return false;
        const auto got = read (block.get(), blockBytes);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        sha.update (block.get(), (size_t) got);
        if (write && ! write (block.get(), (size_t) got))
            return false;
    }
    digest = sha.finish();
    return true;
}

juce::int64 readSome (int fd, void* into, size_t bytes)
{
    for (;;)
    {
        const auto got = ::read (fd, into, bytes);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

enum class Clone
{
    made,   // and hashed
    none,   // `to` is still empty: copy the bytes
    failed
};

/** Makes the file `to` a clone of the file that `from` opened, sharing its blocks until either is
    written, and hashes it. None where the file system makes no clone (another file system, no
    copy-on-write) or the file grew after it was opened (a copy then keeps to the reader's limit). */
Clone cloneInto (int to, const ContentFolder::Reader& from, const std::atomic<bool>& cancelled, juce::String& digest)
{
    struct stat cloned;
    if (::ioctl (to, FICLONE, from.getDescriptor()) != 0)
        return Clone::none;
    if (::fstat (to, &cloned) != 0 || cloned.st_size > from.getSize())
        return ::ftruncate (to, 0) == 0 ? Clone::none : Clone::failed;
    // The clone, not the effect's file, is what gets named by its content.
    char path[64];
    std::snprintf (path, sizeof (path), "/proc/self/fd/%d", to);
    const Descriptor clone (::open (path, O_RDONLY | O_CLOEXEC));
    const bool hashed = clone.isOpen()
                        && hashAll ([&] (void* into, size_t bytes) { return readSome (clone.get(), into, bytes); }, {}, cancelled, digest);
    return hashed ? Clone::made : Clone::failed;
}
} // namespace

DropFiles::DropFiles (juce::File f) : folder (std::move (f))
{
}

DropFiles::Copy::Copy (juce::File f, Descriptor d, int fd, juce::String part, juce::String n, juce::String key)
    : folder (std::move (f)), drags (std::move (d)), file (fd), temporaryName (std::move (part)), name (std::move (n)),
      digest (std::move (key))
{
}

DropFiles::Copy::~Copy()
{
    // Removed before it is closed: until then its lock tells that a writer holds it.
    if (file >= 0)
    {
        ::unlinkat (drags.get(), temporaryName.toRawUTF8(), 0);
        ::close (file);
    }
}

juce::File DropFiles::Copy::place()
{
    if (file < 0 || placedAt != 0)
        return {};
    juce::File placed;
    for (int n = 1; n <= maxNames; ++n)
    {
        const auto key = keyAt (digest, n);
        const auto path = folder.getChildFile (key).getChildFile (name);
        if (n == earlier)
        {
            struct stat there;
            const auto sub = subfolder (drags.get(), key);
            if (sub.isOpen() && ::fstatat (sub.get(), name.toRawUTF8(), &there, AT_SYMLINK_NOFOLLOW) == 0
                && unchanged (there, earlierStatus))
            {
                placed = path;
                break;
            }
        }
        const bool madeFolder = ::mkdirat (drags.get(), key.toRawUTF8(), 0755) == 0;
        if (! madeFolder && errno != EEXIST)
            break;
        const auto sub = subfolder (drags.get(), key);
        if (! sub.isOpen())
            continue; // a file or a link has the name
        if (::linkat (drags.get(), temporaryName.toRawUTF8(), sub.get(), name.toRawUTF8(), 0) != 0)
        {
            const int error = errno;
            if (madeFolder)
                ::unlinkat (drags.get(), key.toRawUTF8(), AT_REMOVEDIR);
            if (error == EEXIST)
                continue;
            break;
        }
        placedAt = n;
        madeItsFolder = madeFolder;
        // The copy itself is on the disk already; so must its name be, and its folder's.
        if (::fsync (sub.get()) != 0 || (madeFolder && ::fsync (drags.get()) != 0))
        {
            unplace();
            break;
        }
        placed = path;
        break;
    }
    // The temporary name goes; a placed copy keeps its own.
    ::unlinkat (drags.get(), temporaryName.toRawUTF8(), 0);
    ::close (file);
    file = -1;
    return placed;
}

void DropFiles::Copy::unplace()
{
    if (placedAt == 0)
        return;
    const auto key = keyAt (digest, placedAt);
    placedAt = 0;
    struct stat there;
    if (const auto sub = subfolder (drags.get(), key);
        sub.isOpen() && ::fstatat (sub.get(), name.toRawUTF8(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile (there, made))
        ::unlinkat (sub.get(), name.toRawUTF8(), 0);
    if (madeItsFolder)
        ::unlinkat (drags.get(), key.toRawUTF8(), AT_REMOVEDIR);
}

std::unique_ptr<DropFiles::Copy> DropFiles::copy (ContentFolder::Reader& from, const juce::String& name,
                                                  const std::atomic<bool>& cancelled) const
{
    auto drags = openFolder (folder);
    if (! drags.isOpen() || ! from.isOpen())
        return {};
    removeTemporariesOfEndedProcesses (drags.get());
    juce::String part;
    const int fd = createTemporary (drags.get(), name, part);
    if (fd < 0)
        return {};
    // From here the temporary file goes with the copy, whatever fails.
    std::unique_ptr<Copy> copy (new Copy (folder, std::move (drags), fd, part, name, {}));
    if (::fstat (fd, &copy->made) != 0)
        return {};

    juce::String digest;
    const auto clone = cloneInto (fd, from, cancelled, digest);
    if (clone == Clone::failed
        || (clone == Clone::none
            && ! hashAll ([&] (void* into, size_t bytes) { return from.read (into, bytes); },
                          [&] (const void* data, size_t bytes) { return writeAll (fd, data, bytes); }, cancelled, digest)))
        return {};
    // A file that a project refers to stays on the disk.
    struct stat written;
    if (::fsync (fd) != 0 || ::fstat (fd, &written) != 0)
        return {};
    copy->digest = digest;

    // An earlier copy of the same content and name is what the drag hands out again: the first
    // name that holds it, before the first free one (where `place` would link this copy).
    const ContentFolder confined (folder);
    for (int n = 1; n <= maxNames; ++n)
    {
        const auto key = keyAt (digest, n);
        const auto sub = subfolder (copy->drags.get(), key);
        struct stat there, opened;
        if (! sub.isOpen())
        {
            if (errno == ENOENT)
                break;
            continue;
        }
        if (::fstatat (sub.get(), name.toRawUTF8(), &there, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno == ENOENT)
                break;
            continue;
        }
        if (! S_ISREG (there.st_mode) || there.st_size != written.st_size)
            continue;
        // A regular file reached without a link, unchanged while it is hashed.
        ContentFolder::Reader existing (confined, folder.getChildFile (key).getChildFile (name), written.st_size);
        juce::String its;
        if (existing.isOpen() && ::fstat (existing.getDescriptor(), &opened) == 0 && unchanged (opened, there)
            && hashAll ([&] (void* into, size_t bytes) { return existing.read (into, bytes); }, {}, cancelled, its)
            && its == digest)
        {
            copy->earlier = n;
            copy->earlierStatus = there;
            break;
        }
    }
    if (cancelled || juce::Thread::currentThreadShouldExit())
        return {};
    return copy;
}
} // namespace rack::dragout
