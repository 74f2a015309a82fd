#include "WriteAtomically.h"

#include "Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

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
        struct stat info;
        // Whatever replaces the file before the unlink is a name in this folder, removed itself:
        // unlinkat follows no link and removes no folder.
        if (::fstatat (folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG (info.st_mode))
            ::unlinkat (folder, entry->d_name, 0);
    }
    ::closedir (entries);
}

bool writeAtomically (const juce::File& file, const void* data, size_t size)
{
    if (file == juce::File() || file.isDirectory() || ! paths::makeFolder (file.getParentDirectory()))
        return false;

    const auto partPath = file.getSiblingFile (temporaryNameFor (file.getFileName())).getFullPathName();

    const int fd = ::open (partPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = writeAll (fd, static_cast<const char*> (data), size) && ::fsync (fd) == 0;
    ok = (::close (fd) == 0) && ok;
    ok = ok && std::rename (partPath.toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0;
    if (! ok)
        ::unlink (partPath.toRawUTF8());
    return ok;
}
} // namespace rack
