// The demo effects through the bridge: what each declares and serves as its page, the sound each
// makes, and their saved state.
#include "BridgedPlugin.h"

#include <gtest/gtest.h>

#include <clap/ext/draft/webview.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

using quorvane::test::BridgedPlugin;

namespace
{
struct Demo
{
    const char* file;
    const char* id;
    uint32_t params;
    const char* title;
};

const Demo demos[] = {
    { "demo_gainpan.wasm", "com.quorvane.demo.gainpan", 2, "<title>Gain Pan</title>" },
    { "demo_filter.wasm", "com.quorvane.demo.filter", 3, "<title>Filter</title>" },
    { "demo_delay.wasm", "com.quorvane.demo.delay", 3, "<title>Delay</title>" },
};

struct DemoEffects : ::testing::Test
{
    void SetUp() override { ASSERT_TRUE (wclap_global_init (2000)); }
};

/** A sine of `hz` at 48 kHz into both input channels, starting at sample `offset`. */
void sine (BridgedPlugin& p, double hz, uint32_t frames, uint32_t offset = 0)
{
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            p.in32[c][i] = (float) std::sin (2.0 * M_PI * hz * (offset + i) / 48000.0);
}

float peak (const std::vector<float>& v, uint32_t from, uint32_t to)
{
    float m = 0.0f;
    for (uint32_t i = from; i < to; ++i)
        m = std::max (m, std::fabs (v[i]));
    return m;
}

std::string collect (const clap_plugin_webview_t* webview, const clap_plugin_t* plugin, const char* path, std::string& mime)
{
    std::string bytes;
    clap_ostream_t stream { &bytes, [] (const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t {
                               static_cast<std::string*> (s->ctx)->append (static_cast<const char*> (data), size);
                               return (int64_t) size;
                           } };
    char type[64] = {};
    if (! webview->get_resource (plugin, path, type, sizeof type, &stream))
        return "<refused>";
    mime = type;
    return bytes;
}
} // namespace

TEST_F (DemoEffects, EachDeclaresItsParametersStereoPortsAndServesItsOwnPage)
{
    for (const auto& demo : demos)
    {
        SCOPED_TRACE (demo.id);
        BridgedPlugin p (demo.file, demo.id);
        ASSERT_TRUE (p.ok()) << p.error();

        auto* params = static_cast<const clap_plugin_params_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_PARAMS));
        ASSERT_NE (params, nullptr);
        EXPECT_EQ (params->count (p.plugin), demo.params);
        for (uint32_t i = 0; i < demo.params; ++i)
        {
            clap_param_info_t info {};
            ASSERT_TRUE (params->get_info (p.plugin, i, &info));
            EXPECT_TRUE (info.flags & CLAP_PARAM_IS_AUTOMATABLE);
            double value = -1;
            ASSERT_TRUE (params->get_value (p.plugin, info.id, &value));
            EXPECT_EQ (value, info.default_value);
        }

        auto* ports = static_cast<const clap_plugin_audio_ports_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_AUDIO_PORTS));
        ASSERT_NE (ports, nullptr);
        clap_audio_port_info_t port {};
        ASSERT_TRUE (ports->get (p.plugin, 0, true, &port));
        EXPECT_EQ (port.channel_count, 2u);

        auto* webview = static_cast<const clap_plugin_webview_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_WEBVIEW));
        ASSERT_NE (webview, nullptr);
        char uri[64] = {};
        ASSERT_GT (webview->get_uri (p.plugin, uri, sizeof uri), 0);
        EXPECT_STREQ (uri, "/ui/index.html");
        std::string mime;
        const auto page = collect (webview, p.plugin, uri, mime);
        EXPECT_EQ (mime, "text/html");
        EXPECT_NE (page.find (demo.title), std::string::npos);
        EXPECT_EQ (collect (webview, p.plugin, "/ui/missing.js", mime), "<refused>");
    }
}

TEST_F (DemoEffects, GainPanScalesAndPlacesTheSignal)
{
    BridgedPlugin p ("demo_gainpan.wasm", "com.quorvane.demo.gainpan", 512);
    ASSERT_TRUE (p.ok()) << p.error();
    const struct
    {
        double gainDb, pan;
        float left, right;
    } cases[] = {
        { 0.0, 0.0, 1.0f, 1.0f },
        { -6.0206, 0.0, 0.5f, 0.5f },
        { 0.0, -1.0, 1.41421f, 0.0f },
        { 0.0, 1.0, 0.0f, 1.41421f },
    };
    for (const auto& c : cases)
    {
        p.in.clear();
        p.in.addParam (0, c.gainDb);
        p.in.addParam (1, c.pan);
        sine (p, 1000.0, 512);
        p.process (512); // glides to the new setting
        p.in.clear();
        sine (p, 1000.0, 512, 512);
        ASSERT_EQ (p.process (512), CLAP_PROCESS_CONTINUE);
        EXPECT_NEAR (peak (p.out32[0], 0, 512), c.left, 0.01f) << c.gainDb << " " << c.pan;
        EXPECT_NEAR (peak (p.out32[1], 0, 512), c.right, 0.01f) << c.gainDb << " " << c.pan;
    }
}

TEST_F (DemoEffects, TheFilterPassesItsBandAndCutsTheRest)
{
    const struct
    {
        double mode, cutoff, hz;
        bool passes;
    } cases[] = {
        { 0, 500, 100, true },   { 0, 500, 8000, false }, // low-pass
        { 1, 2000, 100, false }, { 1, 2000, 10000, true }, // high-pass
        { 2, 1000, 1000, true }, { 2, 1000, 50, false },  // band-pass
    };
    for (const auto& c : cases)
    {
        BridgedPlugin p ("demo_filter.wasm", "com.quorvane.demo.filter", 4800);
        ASSERT_TRUE (p.ok()) << p.error();
        p.in.addParam (0, c.cutoff);
        p.in.addParam (2, c.mode);
        sine (p, c.hz, 4800);
        p.process (4800);
        const float level = peak (p.out32[0], 2400, 4800);
        if (c.passes)
            EXPECT_GT (level, 0.7f) << c.mode << " " << c.cutoff << " " << c.hz;
        else
            EXPECT_LT (level, 0.1f) << c.mode << " " << c.cutoff << " " << c.hz;
    }
}

TEST_F (DemoEffects, TheDelayEchoesAfterItsTimeAndRemembersItsSettings)
{
    BridgedPlugin p ("demo_delay.wasm", "com.quorvane.demo.delay", 2048);
    ASSERT_TRUE (p.ok()) << p.error();
    p.in.addParam (0, 10.0); // ms: 480 samples
    p.in.addParam (1, 0.5);
    p.in.addParam (2, 1.0); // wet only
    p.in32[0][0] = p.in32[1][0] = 1.0f;
    p.process (2048);
    EXPECT_EQ (p.out32[0][0], 0.0f);
    EXPECT_FLOAT_EQ (p.out32[0][480], 1.0f);
    EXPECT_FLOAT_EQ (p.out32[1][960], 0.5f); // fed back once
    EXPECT_EQ (peak (p.out32[0], 1, 480), 0.0f);

    auto* state = static_cast<const clap_plugin_state_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_STATE));
    ASSERT_NE (state, nullptr);
    std::string saved;
    clap_ostream_t out { &saved, [] (const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t {
                            static_cast<std::string*> (s->ctx)->append (static_cast<const char*> (data), size);
                            return (int64_t) size;
                        } };
    ASSERT_TRUE (state->save (p.plugin, &out));

    BridgedPlugin q ("demo_delay.wasm", "com.quorvane.demo.delay", 2048);
    ASSERT_TRUE (q.ok());
    struct Reader
    {
        std::string bytes;
        size_t at = 0;
    } reader { saved };
    clap_istream_t in { &reader, [] (const clap_istream_t* s, void* data, uint64_t size) -> int64_t {
                           auto& r = *static_cast<Reader*> (s->ctx);
                           const auto n = std::min<uint64_t> (size, r.bytes.size() - r.at);
                           std::memcpy (data, r.bytes.data() + r.at, n);
                           r.at += n;
                           return (int64_t) n;
                       } };
    auto* qState = static_cast<const clap_plugin_state_t*> (q.plugin->get_extension (q.plugin, CLAP_EXT_STATE));
    ASSERT_TRUE (qState->load (q.plugin, &in));
    auto* params = static_cast<const clap_plugin_params_t*> (q.plugin->get_extension (q.plugin, CLAP_EXT_PARAMS));
    double time = 0, mix = 0;
    params->get_value (q.plugin, 0, &time);
    params->get_value (q.plugin, 2, &mix);
    EXPECT_EQ (time, 10.0);
    EXPECT_EQ (mix, 1.0);

    // A state of another kind is refused and changes nothing.
    Reader junk { "JUNKJUNKJUNK" };
    in.ctx = &junk;
    EXPECT_FALSE (qState->load (q.plugin, &in));
    params->get_value (q.plugin, 0, &time);
    EXPECT_EQ (time, 10.0);
}
