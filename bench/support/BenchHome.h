// What the rack's benchmarks share: a home of their own, so that the module cache and catalog of
// the user are left alone, with the catalog pointing nowhere and modules put in the module cache
// by hand, so that no download is needed.
#pragma once

#include "hosting/WclapFormat.h"
#include "TemporaryHome.h"

#include <cstdlib>

namespace quorvane::bench
{
struct BenchHome
{
    BenchHome() { setenv ("QUORVANE_WASM_CATALOG", "http://127.0.0.1:9/none.json", 1); }
    ~BenchHome() { unsetenv ("QUORVANE_WASM_CATALOG"); }

    /** Puts the guest module `guestFile` (from the project's guests) in the module cache as the
        module of `url`. */
    static void cacheModule (const juce::String& url, const juce::String& guestFile)
    {
        const auto module = WclapFormat::bundleFor (url).getChildFile ("module.wasm");
        module.getParentDirectory().createDirectory();
        juce::File (WASM_GUEST_DIR).getChildFile (guestFile).copyFileTo (module);
    }

    const juce::File& folder() const { return home.getFolder(); }

    quorvane::test::ScopedTemporaryHome home;
};
} // namespace quorvane::bench
