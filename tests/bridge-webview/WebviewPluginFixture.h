#pragma once
// The fixture of the webview tests: the webview guest's bundle copied into a folder of its own (so a
// test may add files and links beside the page), opened with a writable "/var/" folder, and its
// plug-ins created with the recording host.

#include "RecordingHost.h"

#include <wclap_bridge.h>

#include <clap/clap.h>
#include <clap/ext/draft/webview.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvane::test
{
namespace fs = std::filesystem;

/** A native output stream that keeps what it takes: at most `limit` bytes per write (all when 0),
    or, with `answer` set, nothing and that answer. `keepBytes` false only counts them. */
struct LimitedOstream
{
    LimitedOstream()
    {
        stream.ctx = this;
        stream.write = [] (const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t {
            auto& self = *static_cast<LimitedOstream*> (s->ctx);
            if (self.answerInstead)
                return self.answer;
            const uint64_t taken = self.limit != 0 ? std::min (size, self.limit) : size;
            self.writes.push_back (taken);
            self.total += taken;
            if (self.keepBytes)
                self.bytes.insert (self.bytes.end(), static_cast<const uint8_t*> (data),
                                   static_cast<const uint8_t*> (data) + taken);
            return static_cast<int64_t> (taken);
        };
    }
    clap_ostream_t stream {};
    uint64_t limit = 0;
    bool answerInstead = false;
    int64_t answer = 0;
    bool keepBytes = true;
    std::vector<uint64_t> writes;
    uint64_t total = 0;
    std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> fileBytes (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return std::vector<uint8_t> ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
}

inline void writeFile (const fs::path& path, const std::string& text)
{
    std::ofstream (path, std::ios::binary) << text;
}

/** The FNV-1a hash the guest logs for every message it receives. */
inline uint32_t fnv1a (const std::vector<uint8_t>& bytes)
{
    uint32_t hash = 2166136261u;
    for (uint8_t b : bytes)
        hash = (hash ^ b) * 16777619u;
    return hash;
}

/** n bytes of the guest's pattern (i * 7 + 3). */
inline std::vector<uint8_t> pattern (size_t n)
{
    std::vector<uint8_t> bytes (n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t> (i * 7 + 3);
    return bytes;
}

/** The webview guest at the width of the parameter ("webview32", "webview64"), its bundle in
    `root`/bundle, its "/var/" folder in `root`/var; `plugin` is "test.webview.files" unless the
    test asks for another. */
class WebviewPluginFixture : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (wclap_global_init (5000));
        char folder[] = "/tmp/bridge-webview-XXXXXX";
        ASSERT_NE (::mkdtemp (folder), nullptr);
        root = folder;
        bundle = root / "bundle";
        var = root / "var";
        fs::copy (fs::path (WASM_GUEST_DIR) / (GetParam() + ".wclap"), bundle, fs::copy_options::recursive);
        fs::create_directories (var);
        host.offeredExtensions.insert (CLAP_EXT_WEBVIEW);
        module = wclap_open_with_dirs (bundle.c_str(), nullptr, nullptr, var.c_str());
        ASSERT_NE (module, nullptr);
        plugin = create ("test.webview.files");
        ASSERT_NE (plugin, nullptr);
    }

    void TearDown() override
    {
        for (auto* p : plugins)
            p->destroy (p);
        plugins.clear();
        if (module != nullptr)
            wclap_close (module);
        std::error_code ignored;
        fs::remove_all (root, ignored);
    }

    /** A new initialised plug-in of the guest with `withHost`, destroyed with the fixture. */
    const clap_plugin_t* create (const std::string& id, RecordingHost* withHost = nullptr)
    {
        auto* factory = wclap_get_factory (module, CLAP_PLUGIN_FACTORY_ID);
        if (factory == nullptr)
            return nullptr;
        const clap_plugin_t* made = factory->create_plugin (factory, (withHost ? *withHost : host).host(), id.c_str());
        if (made == nullptr)
            return nullptr;
        plugins.push_back (made);
        return made->init (made) ? made : nullptr;
    }

    void destroy (const clap_plugin_t* p)
    {
        plugins.erase (std::remove (plugins.begin(), plugins.end(), p), plugins.end());
        p->destroy (p);
    }

    static const clap_plugin_webview_t* webview (const clap_plugin_t* p)
    {
        return static_cast<const clap_plugin_webview_t*> (p->get_extension (p, CLAP_EXT_WEBVIEW));
    }

    /** Hands `text` to the guest as a page message; the guest's answer. */
    static bool receive (const clap_plugin_t* p, const std::string& text)
    {
        return webview (p)->receive (p, text.data(), uint32_t (text.size()));
    }

    /** The guest's log lines that start with `prefix`. */
    std::vector<std::string> logged (const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const auto& line : host.logMessages())
            if (line.rfind (prefix, 0) == 0)
                found.push_back (line);
        return found;
    }

    fs::path root, bundle, var;
    RecordingHost host;
    wclap_module* module = nullptr;
    std::vector<const clap_plugin_t*> plugins;
    const clap_plugin_t* plugin = nullptr;
};

inline std::string webviewWidthName (const ::testing::TestParamInfo<std::string>& info)
{
    return info.param == "webview64" ? "memory64" : "wasm32";
}

#define WCLAP_WEBVIEW_WIDTHS(Suite)                                                                \
    INSTANTIATE_TEST_SUITE_P (Guest, Suite, ::testing::Values ("webview32", "webview64"), webviewWidthName)

} // namespace quorvane::test
