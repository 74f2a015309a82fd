#pragma once
// The files of a bridged plug-in's page when the guest names a "file:" page: read by the bridge from
// the guest's own folders and handed to the host's stream, with the media type of the request.

#include <clap/stream.h>

#include <cstdint>

namespace wclap_wasmtime
{
class InstanceGroup;
}

namespace wclap_bridge
{
/**
    Serves one page resource of a file-served plug-in page from the folders the module was opened
    with ("/plugin.wclap/", "/presets/", "/cache/", "/var/").

    The request path must lie under one of those guest folders; its query and fragment are not part
    of the file name. The file is opened inside its host folder and never outside it: neither ".."
    nor a symbolic link (the folders "/presets/", "/cache/" and "/var/" are the guest's to write)
    leads out of it. Files above `maxFileBytes` are refused.

    Stateless. [thread-safe]: touches no guest memory and takes no guest lock.
*/
class WebviewFileServer
{
public:
    /** The largest file served (100 MiB); a file of exactly this size is served. */
    static constexpr uint64_t maxFileBytes = 104857600;

    /** Writes the media type of `path` into `mime` (cut to mimeCapacity − 1 characters and
        terminated; nothing for capacity 0), reads the file and hands all of it to `stream`, in as
        few writes as the stream allows. False, with a line on standard error except for a path that
        maps to nothing, when the file cannot be had or the stream takes no more bytes. */
    static bool serve (const wclap_wasmtime::InstanceGroup& group, const char* path, char* mime, uint32_t mimeCapacity,
                       const clap_ostream_t* stream);
};

} // namespace wclap_bridge
