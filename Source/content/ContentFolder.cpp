/*
 * Reaches files below one folder by walking directory descriptors instead of trusting paths.
 * `place` turns a target into an open parent folder, the folder names still missing and the last
 * name; making folders, syncing a subfolder, reading and writing all start from it. A writer then
 * makes the missing folders, checks where its parent really is, creates a temporary file there,
 * buffers the data, and checks the parent once more when it commits. The folder's real path, taken
 * once in the constructor, is what those checks compare with.
 */
#include "content/ContentFolder.h"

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
juce::String joined (const juce::String& folder, const juce::String& rest)
{
    // The test keeps the root folder from giving "//x". An empty `rest` gives the folder with
    // exactly one closing slash, which `isInsideResolved` uses as its prefix.
    return folder.endsWithChar ('/') ? folder + rest : folder + "/" + rest;
}

// The path that an open folder has now, whatever links led to it.
juce::String realPathOfDescriptor (int fd)
{
#if JUCE_LINUX
    char link[64];
    std::snprintf (link, sizeof (link), "/proc/self/fd/%d", fd);
    juce::HeapBlock<char> path (PATH_MAX + 1);
    // `readlink` writes no terminating zero, so the text is built from the returned count.
    auto n = ::readlink (link, path.get(), PATH_MAX);
    return n > 0 ? juce::String::fromUTF8 (path.get(), (int) n) : juce::String();
#elif JUCE_MAC
    char path[PATH_MAX];
    return ::fcntl (fd, F_GETPATH, path) == 0 ? juce::String::fromUTF8 (path) : juce::String();
#endif
}

// Walks up to the first path that exists, putting each skipped name in front: for /a/b/c with only
// /a there, it returns /a and `missing` holds b, c. The root is its own parent, which ends the
// loop.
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

// The folder `name` in the open folder `at`, never through a link (-1 and errno otherwise).
int openBelow (int at, const juce::String& name)
{
    // A link at `name`, even a dangling one, fails with an error other than ENOENT, so `place` can
    // tell it from a folder that is yet to be made.
    return ::openat (at, name.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

    // With /data/link leading to /vol/real, the missing file /data/link/new resolves to
    // /vol/real/new.
    for (auto& part : missing)
        path = joined (path, part);
    return juce::File (path);
}

bool ContentFolder::isInsideResolved (const juce::String& realPath, bool allowFolderItself) const
{
    if (realPath == resolvedFolder)
        return allowFolderItself;
    // The closing slash matters: for the folder /data/fx it accepts /data/fx/a but not
    // /data/fx2/a.
    return realPath.startsWith (joined (resolvedFolder, {}));
}

bool ContentFolder::contains (const juce::File& target) const
{
    return target.isAChildOf (folder) && isInsideResolved (resolved (target).getFullPathName(), false);
}

bool ContentFolder::makeFolder (const juce::File& dir) const
{
    auto at = place (dir);
    if (! at.isOpen())
        return false;
    // `place` takes the last name for a file's, so it is added to the folders to make. For a/b/c
    // with only a there, `missing` goes from b to b, c. A folder that already exists counts as
    // success.
    at.missing.add (at.name);
    return makeFolders (at);
}

//==============================================================================
ContentFolder::Descriptor& ContentFolder::Descriptor::operator= (Descriptor&& other) noexcept
{
    if (this != &other)
    {
        // The old descriptor is closed only now, after the new one was opened relative to it; the
        // walks in `place` and `makeFolders` depend on that order.
        if (fd >= 0)
            ::close (fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

ContentFolder::Descriptor::~Descriptor()
{
    if (fd >= 0)
        ::close (fd);
}

ContentFolder::Descriptor ContentFolder::openFolder() const
{
    Descriptor root (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The folder's own path may contain links, so they are followed here and the result is
    // compared instead. If the path now leads elsewhere, or the folder does not exist yet,
    // everything that starts from `place` is refused.
    if (root.isOpen() && realPathOfDescriptor (root.get()) != resolvedFolder)
        return {};
    return root;
}

ContentFolder::Place ContentFolder::place (const juce::File& target) const
{
    Place at;
    if (! target.isAChildOf (folder))
        return at;
    auto names = juce::StringArray::fromTokens (target.getRelativePathFrom (folder), "/", {});
    names.removeEmptyStrings();
    // O_NOFOLLOW does not stop "..", which would climb out of the open folder.
    if (names.isEmpty() || names.contains (".") || names.contains (".."))
        return at;
    at.name = names[names.size() - 1];
    names.remove (names.size() - 1);

    auto current = openFolder();
    for (int i = 0; i < names.size() && current.isOpen(); ++i)
    {
        Descriptor next (openBelow (current.get(), names[i]));
        if (! next.isOpen())
        {
            // Where the folders end, the rest is still to be made; anything else in the way (a
            // link, a file) refuses the target.
            if (errno == ENOENT)
            {
                // For a/b/c.wav with only a there, opening b fails at i = 1; dropping one name
                // leaves b as missing and a as the open folder.
                names.removeRange (0, i);
                at.missing = names;
                at.folder = std::move (current);
            }
            return at;
        }
        current = std::move (next);
    }
    at.folder = std::move (current);
    return at;
}

bool ContentFolder::makeFolders (Place& at)
{
    // Each pass moves the open folder one level down. A failure closes it, which shows at the next
    // pass or, after the last name, in the result.
    for (const auto& name : at.missing)
    {
        if (! at.folder.isOpen())
            return false;
        // Made by its name in the open folder, then opened without following a link: a link that
        // took the name meanwhile is refused.
        if (::mkdirat (at.folder.get(), name.toRawUTF8(), 0755) != 0 && errno != EEXIST) // never world-writable
            at.folder = {};
        else
            at.folder = Descriptor (openBelow (at.folder.get(), name));
    }
    at.missing.clear();
    return at.folder.isOpen();
}

juce::int64 ContentFolder::bytesFree() const
{
    return deepestExisting (folder).getBytesFreeOnVolume();
}

bool ContentFolder::syncFolder (const juce::File& dir) const
{
    Descriptor opened;
    // `place` refuses the folder itself, so that case needs its own way in.
    if (dir == folder)
        opened = openFolder();
    else if (auto at = place (dir); at.isOpen() && at.missing.isEmpty())
        opened = Descriptor (openBelow (at.folder.get(), at.name));
    return opened.isOpen() && ::fsync (opened.get()) == 0;
}

//==============================================================================
ContentFolder::Reader::Reader (const ContentFolder& owner, const juce::File& target, juce::int64 maxBytes) : limit (maxBytes)
{
    auto at = owner.place (target);
    if (! at.isOpen() || ! at.missing.isEmpty())
        return;
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is then refused.
    Descriptor opened (::openat (at.folder.get(), at.name.toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Type and size are asked of the descriptor, so they describe the file that will be read even
    // if its name passes to another one meanwhile.
    struct stat info {};
    if (! opened.isOpen() || ::fstat (opened.get(), &info) != 0 || ! S_ISREG (info.st_mode))
        return;
    if ((juce::int64) info.st_size > limit)
    {
        why = Refused::tooLarge;
        return;
    }
    file = std::move (opened);
    size = (juce::int64) info.st_size;
    why = Refused::no;
}

juce::int64 ContentFolder::Reader::read (void* into, size_t bytes)
{
    if (! file.isOpen() || done > limit)
        return -1;
    ssize_t got;
    do
        got = ::read (file.get(), into, bytes);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return -1;
    // With a limit of 100 and 90 bytes done, a read of 20 brings `done` to 110 and returns -1, as
    // does every later call. The bytes are in `into` by then and must not be used.
    done += got;
    return done > limit ? -1 : (juce::int64) got;
}

//==============================================================================
ContentFolder::Writer::Writer (const ContentFolder& o, const juce::File& target, size_t bufferBytes, Temporary temporary)
    : Writer (o, o.place (target), temporary, bufferBytes)
{
}

ContentFolder::Writer::Writer (const ContentFolder& o, Place at, Temporary temporary, size_t bufferBytes)
    : owner (o), name (at.name), buffer (bufferBytes)
{
    // On a refusal `file` stays -1, so callers must ask `isOpen`. `owner` is kept by reference and
    // has to outlive the writer.
    if (! makeFolders (at) || name.isEmpty())
        return;
    parent = std::move (at.folder);
    if (parentStillInside())
        create (temporary);
}

void ContentFolder::Writer::create (Temporary temporary)
{
    // O_NOFOLLOW with O_EXCL refuses any name that exists, a link (dangling or not) included.
    const auto make = [this] (const juce::String& n)
    {
        file = ::openat (parent.get(), n.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file >= 0)
            partName = n;
        return file >= 0;
    };
    if (temporary == Temporary::shared)
    {
        // unlinkat removes an older ".part" file, or a link there, itself.
        const auto part = name + ".part";
        ::unlinkat (parent.get(), part.toRawUTF8(), 0);
        make (part);
        return;
    }
    if (temporary == Temporary::own)
    {
        file = createTemporary (parent.get(), name, partName);
        return;
    }
    const auto stem = juce::File (name).getFileNameWithoutExtension();
    // For take.wav this tries "take.partial", then "take (2).partial", up to 1000. Any error but
    // EEXIST ends the search, since another name would not help.
    for (int n = 1; n <= 1000; ++n)
        if (make (stem + (n == 1 ? juce::String() : " (" + juce::String (n) + ")") + ".partial") || errno != EEXIST)
            return;
}

ContentFolder::Writer::~Writer()
{
    discard();
}

void ContentFolder::Writer::discard()
{
    failed = true;
    used = 0;
    if (file < 0)
        return;
    // Removed before it is closed: until then its lock tells that a writer holds it.
    ::unlinkat (parent.get(), partName.toRawUTF8(), 0);
    ::close (file);
    file = -1;
}

bool ContentFolder::Writer::parentStillInside() const
{
    // The descriptor follows its folder when that is moved, so its present path shows whether it
    // has left. The folder itself is allowed, as files may lie directly in it.
    return parent.isOpen() && owner.isInsideResolved (realPathOfDescriptor (parent.get()), true);
}

bool ContentFolder::Writer::write (const void* data, size_t size)
{
    if (failed || file < 0)
        return false;

    auto* in = static_cast<const char*> (data);
    // With a 16384-byte buffer holding 16000, a write of 500 flushes first and is then buffered. A
    // block as large as the buffer goes straight to the file, after the flush so that the bytes
    // stay in order.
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
    // Emptied even after a failure: the writer is then failed for good and the bytes are never
    // retried.
    used = 0;
    return ! failed;
}

juce::int64 ContentFolder::Writer::position() const
{
    if (file < 0)
        return -1;
    const auto at = ::lseek (file, 0, SEEK_CUR);
    // The file's offset lags behind by what is still buffered: 16384 written and 100 waiting give
    // 16484.
    return at < 0 ? -1 : (juce::int64) at + (juce::int64) used;
}

bool ContentFolder::Writer::seek (juce::int64 offset)
{
    // The buffered bytes belong at the old position, so they go out before the move.
    if (! flush() || offset < 0)
        return false;
    failed = ::lseek (file, (off_t) offset, SEEK_SET) < 0;
    return ! failed;
}

bool ContentFolder::Writer::sync()
{
    if (! flush())
        return false;
    failed = ::fsync (file) != 0;
    return ! failed;
}

bool ContentFolder::Writer::commit (bool syncToDisk)
{
    if (file < 0)
        return false;

    // The data goes out before the rename, so the target's name never stands for a half-written
    // file. A failure is handed on through `written` instead of returning here.
    const bool written = syncToDisk ? sync() : flush();
    // The parent is checked again: it may have been moved since the temporary file was made.
    const bool ok = installTemporary (file, parent.get(), partName, name, written, [this] { return parentStillInside(); });
    failed = true; // done: nothing more goes into this file
    return ok;
}
} // namespace rack
