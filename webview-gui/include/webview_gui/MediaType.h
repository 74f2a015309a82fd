#pragma once

#include <string>

namespace webview_gui::helpers {

/// Media type (the value of an HTTP "Content-Type" header) of a file, from its URL path or file path.
/// A query ("?...") or fragment ("#...") is ignored; the extension is the text after the last "." or
/// "/" (the whole name when it has neither) and is looked up ignoring ASCII case. No extension gives
/// "text/html;charset=utf-8", an unknown one "application/octet-stream"; text types carry
/// ";charset=utf-8". A null path counts as empty.
/// [thread-safe] The table is built once, on the first call.
std::string guessMediaType(const char* path);

} // namespace webview_gui::helpers
