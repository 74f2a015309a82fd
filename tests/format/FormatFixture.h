// A temporary home and a local server that serves modules.
#pragma once

#include "hosting/WclapFormat.h"
#include "JuceTestSupport.h"
#include "TestServer.h"

#include <gtest/gtest.h>
#include <wasmtime.h>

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

/** The module of a WebAssembly text; empty, failing the test, when the text is not valid. */
inline std::string moduleFromText (const std::string& text)
{
    wasm_byte_vec_t bytes;
    if (wasmtime_error_t* error = wasmtime_wat2wasm (text.data(), text.size(), &bytes))
    {
        wasmtime_error_delete (error);
        ADD_FAILURE() << "not WebAssembly text: " << text;
        return {};
    }
    std::string module (bytes.data, bytes.size);
    wasm_byte_vec_delete (&bytes);
    return module;
}

/** A module that has what the bridge checks for (memory, clap_entry, malloc and a table), and
    whose start function is `start` (WebAssembly text of its body). */
inline std::string moduleStarting (const std::string& start)
{
    return moduleFromText ("(module (memory (export \"memory\") 1) (global (export \"clap_entry\") i32 (i32.const 16))"
                           " (func (export \"malloc\") (param i32) (result i32) (i32.const 1024))"
                           " (table (export \"table\") 1 funcref) (func $start " + start + ") (start $start))");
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
