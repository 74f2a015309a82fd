// The maker's content server: the one origin that the catalog, content, modules, the page and the
// installer come from.
#pragma once

#include <juce_core/juce_core.h>

namespace rack
{
/** The content origin is a setting of the build (the CMake cache value QUORVANE_CONTENT_ORIGIN),
    always https in a shipped build. A build made with QUORVANE_DEV_ORIGINS (tests and the demo)
    also accepts plain http on loopback, and lets the environment variable
    QUORVANE_CONTENT_ORIGIN name another acceptable origin for the run, so that a local server on a
    port of the system's choosing can stand in. A shipped build ignores that variable. All members
    are [thread-safe]. */
class ContentOrigin
{
public:
    /** The origin in use: scheme and host (and port), no path, no trailing slash. */
    static juce::String get();

    /** The origin followed by "/": every URL that the allow-lists accept begins with it. */
    static juce::String baseUrl();

    /** Whether `url` begins with `baseUrl()`, compared byte for byte. */
    static bool isOnOrigin (const juce::String& url);

    /** Whether `origin` may serve as the content origin in this build: "https://" followed by a
        host (and optional port) with nothing after it; in a development build also
        "http://127.0.0.1", "http://localhost" or "http://[::1]", each with an optional port. */
    static bool isAcceptable (const juce::String& origin);

    /** True in a build made with QUORVANE_DEV_ORIGINS. */
    static constexpr bool developmentOrigins = QUORVANE_DEV_ORIGINS != 0;
};
} // namespace rack
