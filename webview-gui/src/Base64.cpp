/*
 * Turns bytes into Base64 text and back, appending to a container the caller holds, so what was
 * there stays in front. Both directions work on groups of three bytes and four characters, and '='
 * fills up a short last group. The encoder sizes its output first and writes through a pointer;
 * the decoder pushes bytes until the text or its padding ends.
 */
#include "webview_gui/Base64.h"

#include <cstring>

namespace webview_gui::helpers {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Not strict: characters outside the alphabet still get a value, so nothing is rejected.
unsigned sextet(unsigned char c) {
    // Tested from the highest range down, so a lower bound is enough: 'a' is 97 and gives 26, 'A'
    // is 65 and gives 0, '0' is 48 and gives 52.
    if (c >= 'a' && c < 128)
        return c - 71u;
    if (c >= 'A' && c < 128)
        return c - 65u;
    if (c >= '0' && c < 128)
        return c + 4u;
    if (c == '+')
        return 62;
    return 63;
}

bool endsGroup(char c) { return c == '\0' || c == '='; }

} // namespace

void encodeBase64(const unsigned char* data, std::size_t size, std::string& out) {
    const std::size_t start = out.size();
    // Whole groups, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, exactly what the loop
    // and the tail write.
    out.resize(start + (size + 2) / 3 * 4);
    char* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        *p++ = alphabet[(v >> 18) & 63];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = alphabet[(v >> 6) & 63];
        *p++ = alphabet[v & 63];
    }
    if (size - i == 1) {
        const unsigned v = unsigned(data[i]) << 16;
        *p++ = alphabet[(v >> 18) & 63];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = '=';
        *p++ = '=';
    } else if (size - i == 2) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
        *p++ = alphabet[(v >> 18) & 63];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = alphabet[(v >> 6) & 63];
        *p++ = '=';
    }
}

void decodeBase64(const char* text, std::vector<unsigned char>& out) {
    if (text == nullptr)
        return;
    out.reserve(out.size() + std::strlen(text) / 4 * 3 + 3);
    const char* p = text;
    while (true) {
        // p[1] is read only if p[0] is not the terminator, which keeps the reads inside the text.
        // A lone last character holds just six bits and yields no byte.
        if (endsGroup(p[0]) || endsGroup(p[1]))
            return;
        const unsigned s1 = sextet(static_cast<unsigned char>(p[0]));
        const unsigned s2 = sextet(static_cast<unsigned char>(p[1]));
        out.push_back(static_cast<unsigned char>((s1 << 2) | (s2 >> 4)));
        if (endsGroup(p[2]))
            return;
        const unsigned s3 = sextet(static_cast<unsigned char>(p[2]));
        out.push_back(static_cast<unsigned char>((s2 << 4) | (s3 >> 2)));
        if (endsGroup(p[3]))
            return;
        const unsigned s4 = sextet(static_cast<unsigned char>(p[3]));
        out.push_back(static_cast<unsigned char>((s3 << 6) | s4));
        p += 4;
    }
}

} // namespace webview_gui::helpers
