#include "WriteAtomically.h"

#include "Paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace rack
{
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
