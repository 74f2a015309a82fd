#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webview_gui::helpers {

/// The largest page resource served (a file read from a folder, or the bytes a plug-in streams for
/// one resource): 100 MiB. A resource of exactly this size is served.
inline constexpr std::uint64_t maxResourceBytes = 104857600;

enum class FolderReadResult {
    ok,
    notFound,      // missing, not a regular file, or it would leave the folder
    tooLarge,      // larger than the cap; nothing is read
    readError,
};

/// Reads the file at `relativePath` inside `folder` into `out` (replacing its contents). The path is
/// resolved inside the folder and never leaves it: neither ".." nor a symbolic link may lead out of
/// it (a link that stays inside is followed). Files larger than `maxBytes` are refused.
/// [thread-safe]
FolderReadResult readFileInFolder(const std::string& folder, std::string_view relativePath,
                                  std::vector<unsigned char>& out, std::uint64_t maxBytes = maxResourceBytes);

/// The file path inside a folder that a page request path names: query and fragment cut off,
/// percent escapes decoded, leading slashes removed ("/ui/my%20app.js?v=2" gives "ui/my app.js").
/// Empty for a path that decodes to a zero byte. [thread-safe]
std::string folderPathOfRequest(std::string_view requestPath);

} // namespace webview_gui::helpers
