#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace webview_gui::helpers {

/// Appends the standard Base64 text (RFC 4648 alphabet, "=" padding) of `size` bytes to `out`.
/// [thread-safe]
void encodeBase64(const unsigned char* data, std::size_t size, std::string& out);

/// Appends the bytes of Base64 `text` to `out`. Decoding stops at the end of the text or at "=";
/// characters outside the alphabet are not rejected (they decode as the value 63), so valid Base64
/// decodes exactly and anything else decodes to some bytes without failing. A null text is empty.
/// [thread-safe]
void decodeBase64(const char* text, std::vector<unsigned char>& out);

} // namespace webview_gui::helpers
