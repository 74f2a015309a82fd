#include "WriteAtomically.h"

#include "Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

namespace rack
{
namespace
{
/** The process id in a name made by `temporaryNameFor` ("<name>.<pid>-<n>.part"); 0 for any other
    name. */
pid_t writerOfTemporary (const char* fileName)
{
    const size_t length = std::strlen (fileName);
    constexpr size_t suffix = 5; // ".part"
    if (length <= suffix || std::strcmp (fileName + length - suffix, ".part") != 0)
        return 0;
    // Back over "<n>", "-" and "<pid>" to the "." after a name that isn't empty.
    size_t end = length - suffix, at = end;
    while (at > 0 && fileName[at - 1] >= '0' && fileName[at - 1] <= '9')
        --at;
    if (at == end || at == 0 || fileName[at - 1] != '-')
        return 0;
    end = --at;
    while (at > 0 && fileName[at - 1] >= '0' && fileName[at - 1] <= '9')
        --at;
    if (at == end || at < 2 || fileName[at - 1] != '.' || fileName[at] == '0' || end - at > 10)
        return 0;
    long long pid = 0;
    for (size_t i = at; i < end; ++i)
        pid = pid * 10 + (fileName[i] - '0');
    return pid <= INT_MAX ? (pid_t) pid : 0;
}
} // namespace

bool writeAll (int fd, const void* bytes, size_t size)
{
    auto* data = static_cast<const char*> (bytes);
    while (size > 0)
    {
        const auto written = ::write (fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= (size_t) written;
    }
    return true;
}

juce::String temporaryNameFor (const juce::String& fileName)
{
    static std::atomic<unsigned> counter { 0 };
    return fileName + "." + juce::String ((int) ::getpid()) + "-" + juce::String (++counter) + ".part";
}

bool processHasEnded (int pid)
{
    return pid > 0 && pid != (int) ::getpid() && ::kill ((pid_t) pid, 0) != 0 && errno == ESRCH;
}

namespace
{
// flock locks belong to the open file description, across processes and PID namespaces alike, and
// end with it: a writer that dies leaves no lock behind.
enum class Lock
{
    held,
    contended,  // another holder has it
    unavailable // the file system can't lock (an NFS home without its lock service, some FUSE ones)
};

Lock lockAtOnce (int fd, int how)
{
    int result;
    do
        result = ::flock (fd, how | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return Lock::held;
    return errno == EWOULDBLOCK ? Lock::contended : Lock::unavailable;
}

bool sameFile (const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool closeChecked (int fd)
{
    // After EINTR the descriptor is gone on Linux; retrying could close another thread's.
    return ::close (fd) == 0 || errno == EINTR;
}
} // namespace

int createTemporary (int folder, const juce::String& fileName, juce::String& name)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto candidate = temporaryNameFor (fileName);
        // O_NOFOLLOW with O_EXCL refuses any name that exists, a link (dangling or not) included.
        const int fd = ::openat (folder, candidate.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
        {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        struct stat opened, named;
        if (::fstat (fd, &opened) != 0)
        {
            // Nothing tells whether the name is still this file's: it is left as it is.
            ::close (fd);
            return -1;
        }
        // Between the file's making and its lock a cleaner may have taken it for an ended
        // writer's (in another namespace this process's id may look ended) and removed it, or
        // hold it to do so: then this name is given up. Where the file system can't lock, writes
        // go on without a lock, and cleaners, which can't lock there either, keep the file.
        const auto lock = lockAtOnce (fd, LOCK_EX);
        struct stat now;
        if (lock != Lock::contended && ::fstat (fd, &now) == 0 && now.st_nlink > 0
            && ::fstatat (folder, candidate.toRawUTF8(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile (opened, named))
        {
            name = candidate;
            return fd;
        }
        ::close (fd);
        // Removed only while the name is still this file's.
        if (::fstatat (folder, candidate.toRawUTF8(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile (named, opened))
            ::unlinkat (folder, candidate.toRawUTF8(), 0);
    }
    errno = EEXIST;
    return -1;
}

bool installTemporary (int& fd, int folder, const juce::String& temporaryName, const juce::String& target, bool ok,
                       const std::function<bool()>& stillValid)
{
    if (fd < 0)
        return false;
    // A duplicate shares the open file description, and with it the lock, while `fd`'s own close
    // reports what the system could not write.
    const int lock = ::fcntl (fd, F_DUPFD_CLOEXEC, 0);
    ok = closeChecked (fd) && ok && lock >= 0;
    fd = -1;
    ok = ok && (! stillValid || stillValid())
         && ::renameat (folder, temporaryName.toRawUTF8(), folder, target.toRawUTF8()) == 0;
    if (! ok)
        ::unlinkat (folder, temporaryName.toRawUTF8(), 0);
    if (lock >= 0)
        ::close (lock);
    return ok;
}

void removeTemporariesOfEndedProcesses (int folder)
{
    // A descriptor of its own for the listing: closedir closes it, `folder` stays open.
    const int listing = ::openat (folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* entries = ::fdopendir (listing);
    if (entries == nullptr)
    {
        ::close (listing);
        return;
    }
    while (const dirent* entry = ::readdir (entries))
    {
        if (! processHasEnded ((int) writerOfTemporary (entry->d_name)))
            continue;
        // O_NONBLOCK: whatever took the name (a FIFO) is opened at once, and then left alone.
        const int fd = ::openat (folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened, named;
        // Held while the file goes, so that the name still names what was found unlocked: a
        // writer's lock is taken before its file counts as made (`createTemporary`).
        // Without the lock (a writer holds it, or the file system can't lock) the file stays.
        if (::fstat (fd, &opened) == 0 && S_ISREG (opened.st_mode) && lockAtOnce (fd, LOCK_SH) == Lock::held
            && ::fstatat (folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile (opened, named))
            ::unlinkat (folder, entry->d_name, 0);
        ::close (fd);
    }
    ::closedir (entries);
}

bool writeAtomically (const juce::File& file, const void* data, size_t size)
{
    if (file == juce::File() || file.isDirectory() || ! paths::makeFolder (file.getParentDirectory()))
        return false;

    const int folder = ::open (file.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    juce::String partName;
    int fd = createTemporary (folder, file.getFileName(), partName);
    const bool ok = fd >= 0 && writeAll (fd, data, size) && ::fsync (fd) == 0;
    const bool installed = installTemporary (fd, folder, partName, file.getFileName(), ok);
    ::close (folder);
    return installed;
}
} // namespace rack
