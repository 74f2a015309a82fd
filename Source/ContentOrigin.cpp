/*
 * Decides which content origin is in use and whether a URL belongs to it. A development build
 * first tries the environment variable and keeps its value only if isAcceptable agrees; otherwise
 * the origin set at build time is used. The variable is read again on each call to get, and
 * baseUrl and isOnOrigin build on that result.
 */
#include "ContentOrigin.h"

#include <cstdlib>
#include <cstring>

#ifndef QUORVANE_CONTENT_ORIGIN_DEFAULT
 #error "QUORVANE_CONTENT_ORIGIN_DEFAULT must be defined by the build"
#endif

namespace rack
{
namespace
{
// The limit of five digits keeps getIntValue from overflowing; the range check then turns down 0
// and 65536.
bool isPort (const juce::String& text)
{
    return text.isNotEmpty() && text.length() <= 5 && text.containsOnly ("0123456789") && text.getIntValue() > 0
           && text.getIntValue() <= 65535;
}

// Splits "host[:port]" (host may be a bracketed IPv6 address); false when the port is malformed.
bool splitAuthority (const juce::String& authority, juce::String& host)
{
    juce::String port;
    if (authority.startsWithChar ('['))
    {
        const auto close = authority.indexOfChar (']');
        if (close < 0)
            return false;
        // The brackets stay in the host: "[::1]:8080" gives "[::1]" and the port 8080. Other text
        // after the bracket, such as a path, fails.
        host = authority.substring (0, close + 1);
        const auto rest = authority.substring (close + 1);
        if (rest.isNotEmpty() && (! rest.startsWithChar (':') || ! isPort (rest.substring (1))))
            return false;
        return true;
    }
    const auto colon = authority.indexOfChar (':');
    host = colon < 0 ? authority : authority.substring (0, colon);
    // A colon with nothing after it fails, because isPort refuses empty text.
    return colon < 0 || isPort (authority.substring (colon + 1));
}
} // namespace

bool ContentOrigin::isAcceptable (const juce::String& origin)
{
    const bool https = origin.startsWith ("https://");
    const bool http = ! https && origin.startsWith ("http://");
    if (! https && ! (http && developmentOrigins))
        return false;

    const auto authority = origin.fromFirstOccurrenceOf ("://", false, false);
    juce::String host;
    if (authority.isEmpty() || ! splitAuthority (authority, host) || host.isEmpty())
        return false;

    if (http)
        return host == "127.0.0.1" || host == "localhost" || host == "[::1]";

    if (host.startsWithChar ('['))
        return host.length() > 2 && host.substring (1, host.length() - 1).containsOnly ("0123456789abcdefABCDEF:.");
    // The permitted characters leave out "/", "?", "#" and "@", so a path, query or user name
    // after the scheme is refused.
    return host.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.")
           && ! host.startsWithChar ('.') && ! host.startsWithChar ('-');
}

juce::String ContentOrigin::get()
{
    if constexpr (developmentOrigins)
    {
        if (const char* value = std::getenv ("QUORVANE_CONTENT_ORIGIN"))
        {
            const auto origin = juce::String::fromUTF8 (value);
            if (isAcceptable (origin))
                return origin;
        }
    }
    return QUORVANE_CONTENT_ORIGIN_DEFAULT;
}

juce::String ContentOrigin::baseUrl()
{
    return get() + "/";
}

bool ContentOrigin::isOnOrigin (const juce::String& url)
{
    const auto base = baseUrl();
    const auto* a = url.toRawUTF8();
    const auto* b = base.toRawUTF8();
    const auto n = base.getNumBytesAsUTF8();
    // The length test keeps memcmp within url. Since base ends in "/", a longer host name that
    // merely starts with the origin's does not match.
    return url.getNumBytesAsUTF8() >= n && std::memcmp (a, b, n) == 0;
}
} // namespace rack
