#include "services/DropFiles.h"

#include "content/ContentStore.h"
#include "content/Sha256.h"
#include "Paths.h"
#include "WriteAtomically.h"

#include <fcntl.h>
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

/** The drags' folder, made when missing, opened. */
Descriptor openFolder (const juce::File& folder)
{
    if (! paths::makeFolder (folder))
        return {};
    return Descriptor (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

/** The folder `key` in the open folder `at`, made when missing, never through a link. */
Descriptor subfolder (int at, const juce::String& key)
{
    if (::mkdirat (at, key.toRawUTF8(), 0755) != 0 && errno != EEXIST)
        return {};
    return Descriptor (::openat (at, key.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

/** "<key>/<name>" (or "<key>-2/<name>", ...) in the open folder `at` (which is `folder`): `make`
    makes the name in the open subfolder it is given, without replacing anything (0, or the errno
    of its failure), and `isWanted` tells whether what already holds the name there (in the open
    subfolder, at the path given) is the file wanted. The path of the file, or the empty file. */
juce::File place (const juce::File& folder, int at, const juce::String& key, const juce::String& name,
                  const std::function<int (int)>& make, const std::function<bool (int, const juce::File&)>& isWanted)
{
    for (int n = 1; n <= 100; ++n)
    {
        const auto k = n == 1 ? key : key + "-" + juce::String (n);
        const auto sub = subfolder (at, k);
        if (! sub.isOpen())
            continue; // a file or a link has the name
        const auto file = folder.getChildFile (k).getChildFile (name);
        const int error = make (sub.get());
        if (error == 0 || (error == EEXIST && isWanted (sub.get(), file)))
            return file;
        if (error != EEXIST)
            return {};
    }
    return {};
}
} // namespace

DropFiles::DropFiles (juce::File f, Links l) : folder (std::move (f)), links (l)
{
}

juce::File DropFiles::link (const ContentFolder::Reader& from, const juce::String& name) const
{
    struct stat file, here;
    if (links == Links::never || ! from.isOpen() || ::fstat (from.getDescriptor(), &file) != 0)
        return {};
    const auto drags = openFolder (folder);
    // Another file system can't link: no folder is made for it.
    if (! drags.isOpen() || ::fstat (drags.get(), &here) != 0 || here.st_dev != file.st_dev)
        return {};
    // The opened file itself, whatever has its name now; a file whose last name is gone can't be
    // linked (ENOENT) and is copied instead.
    char opened[64];
    std::snprintf (opened, sizeof (opened), "/proc/self/fd/%d", from.getDescriptor());
    const auto key = juce::String ((juce::uint64) file.st_dev) + "." + juce::String ((juce::uint64) file.st_ino);
    return place (
        folder, drags.get(), key, name,
        [&] (int sub) { return ::linkat (AT_FDCWD, opened, sub, name.toRawUTF8(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno; },
        [&] (int sub, const juce::File&)
        {
            struct stat there;
            return ::fstatat (sub, name.toRawUTF8(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile (there, file);
        });
}

juce::File DropFiles::copy (ContentFolder::Reader& from, const juce::String& name, const std::atomic<bool>& cancelled) const
{
    const auto drags = openFolder (folder);
    if (! drags.isOpen() || ! from.isOpen())
        return {};
    const ContentFolder confined (folder);
    removeTemporariesOfEndedProcesses (drags.get());
    juce::String part;
    const int fd = createTemporary (drags.get(), name, part);
    if (fd < 0)
        return {};

    Sha256 sha;
    juce::int64 size = 0;
    bool ok = true;
    constexpr size_t blockBytes = 1 << 20;
    juce::HeapBlock<char> block (blockBytes);
    for (;;)
    {
        if (cancelled || juce::Thread::currentThreadShouldExit())
        {
            ok = false;
            break;
        }
        const auto got = from.read (block.get(), blockBytes);
        if (got <= 0)
        {
            ok = got == 0;
            break;
        }
        sha.update (block.get(), (size_t) got);
        size += got;
        if (! (ok = writeAll (fd, block.get(), (size_t) got)))
            break;
    }
    // A file that a project refers to stays on the disk.
    juce::File copied;
    if (ok && ::fsync (fd) == 0)
    {
        const auto digest = sha.finish();
        copied = place (
            folder, drags.get(), digest, name,
            [&] (int sub)
            {
                if (cancelled)
                    return ECANCELED;
                return ::linkat (drags.get(), part.toRawUTF8(), sub, name.toRawUTF8(), 0) == 0 ? 0 : errno;
            },
            [&] (int, const juce::File& there)
            {
                // A regular file reached without a link, of the same size and content.
                ContentFolder::Reader existing (confined, there, size);
                return existing.getSize() == size && ContentStore::hashFile (existing) == digest;
            });
    }
    // Removed before it is closed: until then its lock tells that a writer holds it.
    ::unlinkat (drags.get(), part.toRawUTF8(), 0);
    ::close (fd);
    return copied;
}
} // namespace rack::dragout
