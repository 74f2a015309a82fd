/*
 * Checks which texts count as a content origin and how the effective origin is chosen. A scheme, a
 * host and an optional port are accepted, while plain http passes just for loopback hosts in
 * development builds. The environment variable is consulted on the same terms, with the built-in
 * origin as the fallback.
 */
#include "ContentOrigin.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST (ContentOrigin, acceptsHttpsOriginsAndLoopbackHttpOnlyInDevelopmentBuilds)
{
    // The expected results follow the build's own flag, so the same table holds for both kinds of
    // build.
    const bool dev = rack::ContentOrigin::developmentOrigins;
    struct Case { const char* origin; bool accepted; };
    const Case cases[] = {
        { "https://cdn.example.com", true },
        { "https://cdn.example.com:8443", true },
        { "https://[2001:db8::1]", true },
        { "https://cdn.example.com/", false },
        { "https://cdn.example.com/wasm", false },
        { "https://user@cdn.example.com", false },
        { "https://", false },
        { "https://cdn.example.com:0", false },
        { "https://cdn.example.com:99999", false },
        { "HTTPS://cdn.example.com", false },
        { "ftp://cdn.example.com", false },
        { "http://cdn.example.com", false },
        { "http://127.0.0.1.example.com", false },
        { "http://127.0.0.1", dev },
        { "http://127.0.0.1:8080", dev },
        { "http://localhost:1", dev },
        { "http://[::1]:9000", dev },
        { "http://127.0.0.1:", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (rack::ContentOrigin::isAcceptable (c.origin), c.accepted) << c.origin;
}

TEST (ContentOrigin, theEnvironmentNamesTheOriginOnlyInDevelopmentBuilds)
{
    // A value inherited from the shell would otherwise be taken for the built-in origin in a
    // development build.
    unsetenv ("QUORVANE_CONTENT_ORIGIN");
    const auto built = rack::ContentOrigin::get();
    EXPECT_TRUE (rack::ContentOrigin::isAcceptable (built));

    setenv ("QUORVANE_CONTENT_ORIGIN", "http://127.0.0.1:4567", 1);
    const auto chosen = rack::ContentOrigin::get();
    EXPECT_EQ (chosen, rack::ContentOrigin::developmentOrigins ? juce::String ("http://127.0.0.1:4567") : built);
    EXPECT_EQ (rack::ContentOrigin::baseUrl(), chosen + "/");
    EXPECT_TRUE (rack::ContentOrigin::isOnOrigin (chosen + "/content/x.json"));
    // This text begins with the origin, so a plain prefix comparison would accept it. The slash
    // directly after the origin makes the difference, and the bare origin below fails for lack of
    // it.
    EXPECT_FALSE (rack::ContentOrigin::isOnOrigin (chosen + ".evil.example/x"));
    EXPECT_FALSE (rack::ContentOrigin::isOnOrigin (chosen));

    setenv ("QUORVANE_CONTENT_ORIGIN", "http://example.com", 1); // never acceptable
    // An unacceptable value is passed over in favour of the built-in origin; it does not give an
    // empty one.
    EXPECT_EQ (rack::ContentOrigin::get(), built);
    unsetenv ("QUORVANE_CONTENT_ORIGIN");
}
