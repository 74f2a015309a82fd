/*
 * Checks paths against a content folder by their real location and writes files there through a
 * temporary name. Paths that may not exist yet are resolved through their deepest existing
 * ancestor, and the result is compared with the real folder path fixed at construction. A Writer
 * holds its parent folder open and creates, renames and deletes relative to that descriptor, so a
 * folder swapped in at the same path later does not redirect it. Data passes from write through
 * the buffer to the temporary file, and takes the target's name only in commit.
 */
#include "ContentFolder.h"

#include "WriteAtomically.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace rack
{
namespace
{
// Adds a slash only where the folder has none: "/" and "a" give "/a", not "//a".
juce::String joined (const juce::String& folder, const juce::String& rest)
{
    return folder.endsWithChar ('/') ? folder + rest : folder + "/" + rest;
}

// The path that an open folder has now, whatever links led to it.
juce::String realPathOfDescriptor (int fd)
{
#if JUCE_LINUX
    char link[64];
    std::snprintf (link, sizeof (link), "/proc/self/fd/%d", fd);
    juce::HeapBlock<char> path (PATH_MAX + 1);
    // readlink writes no terminator, so its result n sets the string's length.
    auto n = ::readlink (link, path.get(), PATH_MAX);
    return n > 0 ? juce::String::fromUTF8 (path.get(), (int) n) : juce::String();
#elif JUCE_MAC
    char path[PATH_MAX];
    return ::fcntl (fd, F_GETPATH, path) == 0 ? juce::String::fromUTF8 (path) : juce::String();
#endif
}

// Climbs until something exists, or stops at the root, which is its own parent. If only "/data"
// exists, "/data/a/b" gives "/data" and missing holds "a", "b": inserting at the front keeps the
// names in path order.
juce::File deepestExisting (juce::File file, juce::StringArray* missing = nullptr)
{
    while (! file.exists())
    {
        auto parent = file.getParentDirectory();
        if (parent == file)
            break;
        if (missing != nullptr)
            missing->insert (0, file.getFileName());
        file = parent;
    }
    return file;
}

} // namespace

ContentFolder::ContentFolder (const juce::File& f) : folder (f), resolvedFolder (resolved (f).getFullPathName())
{
}

juce::File ContentFolder::childOf (const juce::File& folder, const juce::String& path)
{
    return juce::File (joined (folder.getFullPathName(), path));
}

juce::File ContentFolder::resolved (const juce::File& file)
{
    juce::StringArray missing;
    auto existing = deepestExisting (file, &missing);

    // No fixed buffer: paths may be longer than any guess.
    char* real = ::realpath (existing.getFullPathName().toRawUTF8(), nullptr);
    if (real == nullptr)
        return file;

    auto path = juce::String::fromUTF8 (real);
    std::free (real);

    for (auto& part : missing)
        path = joined (path, part);
    return juce::File (path);
}

// The prefix is compared with its closing slash, so for the folder "/data/rack" the path
// "/data/rack/a" is inside and "/data/rack2/a" is not. A Writer's parent may be the folder itself,
// while a target for contains may not.
bool ContentFolder::isInsideResolved (const juce::String& realPath, bool allowFolderItself) const
{
    if (realPath == resolvedFolder)
        return allowFolderItself;
    return realPath.startsWith (joined (resolvedFolder, {}));
}

bool ContentFolder::contains (const juce::File& target) const
{
    return target.isAChildOf (folder) && isInsideResolved (resolved (target).getFullPathName(), false);
}

// Works from the top down by recursion, which ends at the first directory that exists. The content
// folder itself is not created here, so it must exist already. The result of mkdir is ignored in
// favour of a last look at the disk: a directory that another thread made in the meantime counts
// as success.
bool ContentFolder::makeFolder (const juce::File& dir) const
{
    if (dir.isDirectory())
        return true;
    if (dir.getFullPathName().equalsIgnoreCase (folder.getFullPathName()) || ! dir.isAChildOf (folder))
        return false;
    if (! makeFolder (dir.getParentDirectory()))
        return false;

    ::mkdir (dir.getFullPathName().toRawUTF8(), 0755); // per-user folders: never world-writable
    return dir.isDirectory();
}

juce::int64 ContentFolder::bytesFree() const
{
    return deepestExisting (folder).getBytesFreeOnVolume();
}

//==============================================================================
ContentFolder::Writer::Writer (const ContentFolder& o, const juce::File& target, size_t bufferBytes, Temporary temporary)
    : owner (o),
      name (target.getFileName()),
      partName (temporary == Temporary::own ? temporaryNameFor (name) : name + ".part"),
      buffer (bufferBytes)
{
    parent = ::open (target.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return;

    if (! parentStillInside())
    {
        ::close (parent);
        parent = -1;
        return;
    }

    // unlinkat removes a link itself, and O_NOFOLLOW with O_EXCL refuses one planted meanwhile.
    ::unlinkat (parent, partName.toRawUTF8(), 0);
    file = ::openat (parent, partName.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

ContentFolder::Writer::~Writer()
{
    discard();
    if (parent >= 0)
        ::close (parent);
}

// Does nothing after commit, which leaves file at -1, so destroying a committed writer keeps the
// installed target.
void ContentFolder::Writer::discard()
{
    if (file < 0)
        return;
    ::close (file);
    file = -1;
    ::unlinkat (parent, partName.toRawUTF8(), 0);
}

bool ContentFolder::Writer::parentStillInside() const
{
    return owner.isInsideResolved (realPathOfDescriptor (parent), true);
}

bool ContentFolder::Writer::write (const void* data, size_t size)
{
    if (failed || file < 0)
        return false;

    auto* in = static_cast<const char*> (data);
    // With a 16384-byte buffer holding 16000 bytes, a write of 1000 flushes first and is then
    // buffered. A write of 20000 goes straight to the file after the flush, which keeps the bytes
    // in order.
    if (used + size > buffer.size())
    {
        if (! flush())
            return false;
        if (size >= buffer.size())
            return (failed = ! writeAll (file, in, size)) == false;
    }

    std::copy (in, in + size, buffer.data() + used);
    used += size;
    return true;
}

bool ContentFolder::Writer::flush()
{
    if (failed || file < 0)
        return false;
    failed = ! writeAll (file, buffer.data(), used);
    used = 0;
    return ! failed;
}

juce::int64 ContentFolder::Writer::position() const
{
    if (file < 0)
        return -1;
    // The descriptor's offset leaves out buffered bytes: 16384 written and 100 waiting give 16484.
    const auto at = ::lseek (file, 0, SEEK_CUR);
    return at < 0 ? -1 : (juce::int64) at + (juce::int64) used;
}

bool ContentFolder::Writer::seek (juce::int64 offset)
{
    // Buffered bytes belong to the old position, so they have to be written before the move.
    if (! flush() || offset < 0)
        return false;
    failed = ::lseek (file, (off_t) offset, SEEK_SET) < 0;
    return ! failed;
}

bool ContentFolder::Writer::commit (bool syncToDisk)
{
    if (file < 0)
        return false;

    bool ok = flush() && (! syncToDisk || ::fsync (file) == 0);
    // close stands first in the expression so that it runs even when the flush or sync failed; its
    // own failure also prevents the rename.
    ok = ::close (file) == 0 && ok;
    file = -1;

    // The parent is checked again: it may have been moved since the ".part" file was made.
    ok = ok && parentStillInside()
         && ::renameat (parent, partName.toRawUTF8(), parent, name.toRawUTF8()) == 0;
    if (! ok)
        ::unlinkat (parent, partName.toRawUTF8(), 0);
    return ok;
}
} // namespace rack
