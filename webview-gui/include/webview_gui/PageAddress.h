#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webview_gui::helpers {

/// The window's own URL scheme, through which it asks its resource callback for every file.
inline constexpr std::string_view pageScheme = "webview-gui";

/// Whether `uri` starts with a scheme: a first character that is neither the end nor ":", and a ":"
/// before any character that is not a letter, digit, "+", "-" or ".". [thread-safe]
bool hasScheme(std::string_view uri);

/// Whether `uri` has the scheme `scheme` (compared ignoring ASCII case). [thread-safe]
bool hasSchemeNamed(std::string_view uri, std::string_view scheme);

/// The URL a window loads for a page the caller names: a URI with a scheme unchanged, any other text
/// as an absolute path of the window's own scheme ("index.html" and "/index.html" both give
/// "webview-gui:///index.html"). Nothing for a URI that names a script rather than a document
/// ("javascript:"). [thread-safe]
std::optional<std::string> pageUrlOf(std::string_view uri);

/// The path that a request URL of the window's own scheme asks for: everything after
/// "webview-gui://", query and fragment included ("webview-gui:///ui/app.js?v=2" gives
/// "/ui/app.js?v=2", "webview-gui://host/x" gives "host/x"; the resource callback keeps either
/// inside what it serves). Nothing for a URL of another scheme or one without the "//". [thread-safe]
std::optional<std::string> requestPathOf(std::string_view requestUrl);

/// Whether the document now at `currentUrl` is the one the window loaded from `pageUrl`: any page of
/// the window's own scheme; for a URL with an authority ("https://host:port/...") the same scheme
/// and authority; for any other URL (data:, about:) that very URL. [thread-safe]
bool isSameDocument(std::string_view pageUrl, std::string_view currentUrl);

/// The local path of a "file:" URI (scheme compared ignoring case): the text after "file:" with a
/// leading run of slashes reduced to one ("file:///opt/ui/x.html" gives "/opt/ui/x.html",
/// "file:ui/x.html" gives "ui/x.html"). Nothing when `uri` is not a "file:" URI. [thread-safe]
std::optional<std::string> localPathOfFileUri(std::string_view uri);

} // namespace webview_gui::helpers
