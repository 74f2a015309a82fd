// A temporary home and a local server that serves modules.
#pragma once

#include "JuceTestSupport.h"
#include "TestServer.h"
#include "WclapFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvane::test
{
/** The bytes of a test guest built beside the tests. */
inline std::string guestBytes (const char* name)
{
    juce::MemoryBlock data;
    juce::File (WASM_GUEST_DIR).getChildFile (name).loadFileAsData (data);
    return std::string ((const char*) data.getData(), data.getSize());
}

/** Eight bytes that begin like a module and then are not one. */
inline std::string notAModule()
{
    return std::string ("\0asm\x01\0\0\0\xff\xff\xff\xff", 12);
}

class FormatFixture : public ::testing::Test
{
protected:
    FormatFixture() { setenv ("QUORVANE_CONTENT_ORIGIN", server.origin().c_str(), 1); }
    ~FormatFixture() override
    {
        server.stop();
        unsetenv ("QUORVANE_CONTENT_ORIGIN");
    }

    juce::String url (const std::string& path) const { return juce::String (server.url (path)); }

    ScopedTemporaryHome home;
    TestServer server;
};
} // namespace quorvane::test
