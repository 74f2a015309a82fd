/*
 * Sends one file from a folder the instance group maps to a CLAP output stream, together with its
 * media type. The requested path is first split into a host folder and the part inside it, which
 * loses its query and fragment. The file is then read whole into memory, so a missing, oversized
 * or unreadable one is refused before a byte reaches the stream. No state is kept between calls.
 */
#include "WebviewFileServer.h"

#include "InstanceGroup.h"

#include <webview_gui/FolderFiles.h>
#include <webview_gui/MediaType.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace wclap_bridge
{
// The limit passed to the folder reader must equal the helper's own; changing just one of them
// stops the build.
static_assert (WebviewFileServer::maxFileBytes == webview_gui::helpers::maxResourceBytes);

namespace
{
void writeMediaType (const char* path, char* mime, uint32_t capacity)
{
    if (mime == nullptr || capacity == 0)
        return;
    const std::string type = webview_gui::helpers::guessMediaType (path);
    // The early return for capacity 0 keeps this subtraction from wrapping. With capacity 5,
    // "text/html" is cut to "text" plus the terminator.
    const size_t count = std::min<size_t> (type.size(), capacity - 1);
    std::memcpy (mime, type.data(), count);
    mime[count] = '\0';
}

void printLine (const char* text, const std::string& detail)
{
    std::fprintf (stderr, "%s%s\n", text, detail.c_str());
    std::fflush (stderr);
}
} // namespace

bool WebviewFileServer::serve (const wclap_wasmtime::InstanceGroup& group, const char* path, char* mime,
                               uint32_t mimeCapacity, const clap_ostream_t* stream)
{
    if (path == nullptr)
        return false;
    const auto mapped = group.mapPathInFolder (path);
    if (! mapped)
        return false;
    // Query and fragment are cut from the part inside the folder: a "?" in the host folder's own
    // name stays.
    const std::string rest = mapped->rest.substr (0, mapped->rest.find_first_of ("?#"));
    // Used for messages and the size query; the read takes folder and remainder separately.
    const std::string file = (std::filesystem::path (mapped->folder) / rest).string();

    // Runs before the read, so the caller's buffer may be filled even when the result is false.
    writeMediaType (path, mime, mimeCapacity);

    std::vector<unsigned char> bytes;
    switch (webview_gui::helpers::readFileInFolder (mapped->folder, rest, bytes, maxFileBytes))
    {
        case webview_gui::helpers::FolderReadResult::ok: break;
        case webview_gui::helpers::FolderReadResult::notFound:
            printLine ("WCLAP: couldn't open file: ", file);
            return false;
        case webview_gui::helpers::FolderReadResult::tooLarge:
        {
            // Only a file inside the folder is measured, so its size is that file's.
            std::error_code error;
            // The error_code overload reports failure without throwing; the message then shows
            // "?".
            const auto size = std::filesystem::file_size (file, error);
            printLine ("WCLAP: refused to serve webview UI resource of > 100MB: ", error ? std::string ("?") : std::to_string (size));
            return false;
        }
        case webview_gui::helpers::FolderReadResult::readError:
            printLine ("WCLAP: couldn't read file: ", file);
            return false;
    }

    // Without a usable stream, only an empty file counts as served.
    if (stream == nullptr || stream->write == nullptr)
        return bytes.empty();
    // Partial writes are resumed: if 4 of 10 bytes are taken, the next call offers 6 from offset
    // 4.
    for (size_t done = 0; done < bytes.size();)
    {
        const int64_t written = stream->write (stream, bytes.data() + done, bytes.size() - done);
        // Zero counts as failure too, since the loop would otherwise make no progress.
        if (written <= 0)
        {
            printLine ("WCLAP: failed to write to stream: ", std::to_string (written));
            return false;
        }
        // A stream claiming more than it was given has taken everything.
        done += static_cast<size_t> (std::min<uint64_t> (uint64_t (written), bytes.size() - done));
    }
    return true;
}

} // namespace wclap_bridge
