// The rack's LV2 bundles in a real LV2 host (lilv): what the bundle declares (ports of the role,
// the 2064 host parameters with their identifiers and names), a few blocks run through it,
// instances made and freed on a host thread while the rack's own work is in flight, and while the
// message thread is held.
#include "Polling.h"
#include "TestServer.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
#define RDFS_LABEL "http://www.w3.org/2000/01/rdf-schema#label"

/** The plug-ins run with a home folder of their own and a catalog address that refuses at once,
    so that nothing reaches the network or the user's folders. */
class QuietHome : public ::testing::Environment
{
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/lv2-home-XXXXXX";
        folder = mkdtemp (pattern);
        setenv ("HOME", folder.c_str(), 1);
        for (const char* name : { "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME" })
            unsetenv (name);
        setenv ("QUORVANE_WASM_CATALOG", "http://127.0.0.1:1/wasm/catalog.json", 1);
    }
    void TearDown() override { std::system (("rm -rf '" + folder + "'").c_str()); }

private:
    std::string folder;
};
const auto* const quietHome = ::testing::AddGlobalTestEnvironment (new QuietHome);

/** The host's URID map and unmap. */
struct Urids
{
    static LV2_URID map (LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& self = *static_cast<Urids*> (handle);
        auto [it, added] = self.ids.emplace (uri, (LV2_URID) self.uris.size() + 1);
        if (added)
            self.uris.push_back (uri);
        return it->second;
    }
    static const char* unmap (LV2_URID_Unmap_Handle handle, LV2_URID urid)
    {
        auto& self = *static_cast<Urids*> (handle);
        return urid >= 1 && urid <= self.uris.size() ? self.uris[urid - 1].c_str() : nullptr;
    }

    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> uris;
    LV2_URID_Map mapFeature { this, map };
    LV2_URID_Unmap unmapFeature { this, unmap };
};

/** What a host hands every instance: the URID map and unmap and the block-length options. */
struct Features
{
    explicit Features (int32_t maxBlockLength) : maxBlock (maxBlockLength)
    {
        intType = Urids::map (&urids, LV2_ATOM__Int);
        options[0] = { LV2_OPTIONS_INSTANCE, 0, Urids::map (&urids, LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), intType, &maxBlock };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, Urids::map (&urids, LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), intType, &minBlock };
        options[2] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
    }
    Features (const Features&) = delete;
    Features& operator= (const Features&) = delete;

    Urids urids;
    const int32_t maxBlock, minBlock = 1;
    LV2_URID intType = 0;
    LV2_Options_Option options[3];
    const LV2_Feature map { LV2_URID__map, &urids.mapFeature }, unmap { LV2_URID__unmap, &urids.unmapFeature };
    const LV2_Feature opts { LV2_OPTIONS__options, options }, bounded { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* list[5] = { &map, &unmap, &opts, &bounded, nullptr };
};

struct NodeFree
{
    void operator() (LilvNode* n) const { lilv_node_free (n); }
};
using Node = std::unique_ptr<LilvNode, NodeFree>;

struct Role
{
    const char* bundle;
    const char* uri;
    const char* name;
    int audioIns, audioOuts;
};

const Role roles[] = {
    { EFFECT_BUNDLE, EFFECT_URI, "Quorvane Orlix FX", 4, 2 }, // main stereo input, then the stereo sidechain
    { INSTRUMENT_BUNDLE, INSTRUMENT_URI, "Quorvane Orlix", 0, 2 },
};

/** A lilv world holding one bundle. */
struct World
{
    explicit World (const Role& role)
    {
        world = lilv_world_new();
        Node bundle (lilv_new_file_uri (world, nullptr, role.bundle));
        lilv_world_load_bundle (world, bundle.get());
        Node uri (lilv_new_uri (world, role.uri));
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri.get());
    }
    ~World() { lilv_world_free (world); }

    Node uri (const char* text) const { return Node (lilv_new_uri (world, text)); }

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
};
} // namespace

TEST (Lv2Bundle, EachRoleDeclaresItsPortsAndThe2064ParametersWithTheirIdentifiersAndNames)
{
    for (const auto& role : roles)
    {
        SCOPED_TRACE (role.name);
        World w (role);
        ASSERT_NE (w.plugin, nullptr) << role.uri << " in " << role.bundle;
        Node name (lilv_plugin_get_name (w.plugin));
        EXPECT_STREQ (lilv_node_as_string (name.get()), role.name);

        const auto audio = w.uri (LV2_CORE__AudioPort), input = w.uri (LV2_CORE__InputPort), output = w.uri (LV2_CORE__OutputPort);
        const auto atom = w.uri (LV2_ATOM__AtomPort);
        EXPECT_EQ ((int) lilv_plugin_get_num_ports_of_class (w.plugin, audio.get(), input.get(), nullptr), role.audioIns);
        EXPECT_EQ ((int) lilv_plugin_get_num_ports_of_class (w.plugin, audio.get(), output.get(), nullptr), role.audioOuts);
        EXPECT_EQ (lilv_plugin_get_num_ports_of_class (w.plugin, atom.get(), input.get(), nullptr), 1u);
        EXPECT_EQ (lilv_plugin_get_num_ports_of_class (w.plugin, atom.get(), output.get(), nullptr), 1u);

        const auto writable = w.uri (LV2_PATCH__writable), label = w.uri (RDFS_LABEL);
        LilvNodes* parameters = lilv_world_find_nodes (w.world, lilv_plugin_get_uri (w.plugin), writable.get(), nullptr);
        ASSERT_NE (parameters, nullptr);
        EXPECT_EQ (lilv_nodes_size (parameters), 2064u);

        std::map<std::string, std::string> labels;
        LILV_FOREACH (nodes, i, parameters)
        {
            const auto* p = lilv_nodes_get (parameters, i);
            Node l (lilv_world_get (w.world, p, label.get(), nullptr));
            labels[lilv_node_as_uri (p)] = l != nullptr ? lilv_node_as_string (l.get()) : "<none>";
        }
        lilv_nodes_free (parameters);

        const std::string prefix = std::string (role.uri) + ":";
        for (int n = 1; n <= 2048; ++n)
        {
            const auto it = labels.find (prefix + "slot" + std::to_string (n));
            ASSERT_NE (it, labels.end()) << "slot" << n;
            ASSERT_EQ (it->second, "-");
        }
        for (int n = 1; n <= 16; ++n)
        {
            const auto it = labels.find (prefix + "macro" + std::to_string (n));
            ASSERT_NE (it, labels.end()) << "macro" << n;
            EXPECT_EQ (it->second, "Macro " + std::to_string (n));
        }
    }
}

TEST (Lv2Bundle, EachRoleRunsBlocksTheEffectPassingItsInputTheInstrumentSilent)
{
    constexpr uint32_t block = 256;
    constexpr double rate = 48000.0;

    for (const auto& role : roles)
    {
        SCOPED_TRACE (role.name);
        World w (role);
        ASSERT_NE (w.plugin, nullptr);

        Features features ((int32_t) block);
        auto& urids = features.urids;
        LilvInstance* instance = lilv_plugin_instantiate (w.plugin, rate, features.list);
        ASSERT_NE (instance, nullptr);

        const auto audio = w.uri (LV2_CORE__AudioPort), control = w.uri (LV2_CORE__ControlPort);
        const auto input = w.uri (LV2_CORE__InputPort), atomPort = w.uri (LV2_ATOM__AtomPort);
        const uint32_t ports = lilv_plugin_get_num_ports (w.plugin);

        std::vector<std::vector<float>> inputs, outputs;
        std::vector<float> controls (ports, 0.0f);
        std::vector<std::vector<uint64_t>> atoms;
        std::vector<LV2_Atom*> atomOutputs;
        inputs.reserve (ports);
        outputs.reserve (ports);
        atoms.reserve (ports);
        for (uint32_t p = 0; p < ports; ++p)
        {
            const auto* port = lilv_plugin_get_port_by_index (w.plugin, p);
            const bool isInput = lilv_port_is_a (w.plugin, port, input.get());
            if (lilv_port_is_a (w.plugin, port, audio.get()))
            {
                auto& buffer = (isInput ? inputs : outputs).emplace_back (block, 0.0f);
                lilv_instance_connect_port (instance, p, buffer.data());
            }
            else if (lilv_port_is_a (w.plugin, port, atomPort.get()))
            {
                auto& buffer = atoms.emplace_back (8192 + 2064 * 16, 0);
                auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (buffer.data());
                sequence->atom.type = Urids::map (&urids, isInput ? LV2_ATOM__Sequence : LV2_ATOM__Chunk);
                sequence->atom.size = isInput ? sizeof (LV2_Atom_Sequence_Body) : (uint32_t) (buffer.size() * 8 - sizeof (LV2_Atom));
                sequence->body.unit = 0;
                if (! isInput)
                    atomOutputs.push_back (&sequence->atom);
                lilv_instance_connect_port (instance, p, buffer.data());
            }
            else if (lilv_port_is_a (w.plugin, port, control.get()))
            {
                LilvNode* def = nullptr;
                lilv_port_get_range (w.plugin, port, &def, nullptr, nullptr);
                controls[p] = def != nullptr ? lilv_node_as_float (def) : 0.0f;
                lilv_node_free (def);
                lilv_instance_connect_port (instance, p, &controls[p]);
            }
        }
        ASSERT_EQ ((int) inputs.size(), role.audioIns);
        ASSERT_EQ ((int) outputs.size(), role.audioOuts);

        lilv_instance_activate (instance);
        for (int b = 0; b < 8; ++b)
        {
            for (size_t c = 0; c < inputs.size(); ++c)
                for (uint32_t i = 0; i < block; ++i)
                    inputs[c][i] = 0.5f * std::sin (0.01f * (float) (b * block + i) * (float) (c + 1));
            for (auto& o : outputs)
                std::fill (o.begin(), o.end(), 123.0f);
            for (auto* a : atomOutputs)
                a->size = (uint32_t) (atoms[0].size() * 8 - sizeof (LV2_Atom));

            lilv_instance_run (instance, block);

            for (size_t c = 0; c < outputs.size(); ++c)
                for (uint32_t i = 0; i < block; ++i)
                    ASSERT_EQ (outputs[c][i], role.audioIns > 0 ? inputs[c][i] : 0.0f) << "block " << b << " channel " << c << " sample " << i;
        }
        lilv_instance_deactivate (instance);
        lilv_instance_free (instance);
    }
}

namespace
{
/** The framework's text form of a memory block, as its LV2 wrapper reads a saved state: the byte
    count, a dot, then six bits a character, lowest bits first. */
std::string frameworkBase64 (const std::string& bytes)
{
    static const char table[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
    const auto bit = [&] (size_t i) { return (i >> 3) < bytes.size() ? ((unsigned char) bytes[i >> 3] >> (i & 7)) & 1 : 0; };
    std::string text = std::to_string (bytes.size()) + ".";
    for (size_t c = 0; c < ((bytes.size() << 3) + 5) / 6; ++c)
    {
        int value = 0;
        for (size_t b = 0; b < 6; ++b)
            value |= bit (c * 6 + b) << b;
        text += table[value];
    }
    return text;
}

/** The rack's state chunk ("VC2!", the text's length, the text and a zero) of `xml`. */
std::string stateChunk (const std::string& xml)
{
    std::string chunk = "VC2!";
    const auto length = (uint32_t) xml.size();
    for (int i = 0; i < 4; ++i)
        chunk += (char) ((length >> (8 * i)) & 0xff);
    return chunk + xml + '\0';
}

std::string fileBytes (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

/** A saved state handed to an instance through its state interface, as a host restores one. */
struct SavedState
{
    static const void* retrieve (LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
    {
        auto& self = *static_cast<SavedState*> (handle);
        const char* uri = Urids::unmap (&self.urids, key);
        if (uri == nullptr || std::strstr (uri, "StateString") == nullptr)
            return nullptr;
        *size = self.text.size() + 1;
        *type = Urids::map (&self.urids, LV2_ATOM__String);
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        return self.text.c_str();
    }

    Urids& urids;
    std::string text;
};

/** Sets an environment variable for one scope and then puts back what was there. */
struct ScopedVariable
{
    ScopedVariable (const char* n, const std::string& value) : name (n)
    {
        if (const char* old = std::getenv (n))
            before = old;
        setenv (n, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (before.has_value())
            setenv (name, before->c_str(), 1);
        else
            unsetenv (name);
    }
    const char* name;
    std::optional<std::string> before;
};
} // namespace

TEST (Lv2Bundle, EachRoleIsMadeAndFreedOnAHostThreadWhileACatalogFetchAndAContentDownloadAreInFlight)
{
    // LV2 hosts make and free instances on their own threads while the plug-in's message thread runs
    // the rack's timers and the callbacks of its downloads. Here the catalog's refresh and the
    // effect's content hang on the local server, so both are in flight whenever an instance goes.
    using quorvane::test::TestResponse;
    using quorvane::test::waitUntil;
    quorvane::test::TestServer server;
    const ScopedVariable catalogUrl ("QUORVANE_WASM_CATALOG", server.url ("/wasm/catalog.json"));
    const ScopedVariable origin ("QUORVANE_CONTENT_ORIGIN", server.origin());
    const auto module = fileBytes (std::string (WASM_GUEST_DIR) + "/rack_pass32.wasm");
    ASSERT_FALSE (module.empty());
    server.route ("/wasm/m/pass.wasm", TestResponse::ok (module));
    server.route ("/wasm/catalog.json",
                  TestResponse::ok (R"({"format": 3, "plugins": [{"id": "fx.lv2", "name": "Quorvane Lv2 Pass", "version": 1,)"
                                    R"( "url": "m/pass.wasm", "content": {"version": "1", "manifest": "c/manifest.json", "bytes": 10}}]})",
                                    "application/json"));
    TestResponse hang;
    hang.hang = TestResponse::Hang::beforeHeaders;
    server.route ("/wasm/c/manifest.json", hang);

    const auto xml = R"(<QuorvaneRack version="2" selected="0"><EFFECT bypassed="0" slotBase="0" slotCount="1">)"
                     R"(<PLUGIN name="Quorvane Lv2 Pass" descriptiveName="fx.lv2" format="WCLAP" file=")"
                     + server.url ("/wasm/m/pass.wasm") + R"("/></EFFECT><MACROS shown="8" open="0"/></QuorvaneRack>)";

    for (const auto& role : roles)
    {
        SCOPED_TRACE (role.name);
        World w (role);
        ASSERT_NE (w.plugin, nullptr);
        Features features (256);
        SavedState saved { features.urids, frameworkBase64 (stateChunk (xml)) };

        // Each instance ends: 2 with the catalog refresh and the effect's content download both
        // waiting on the server, 0 as soon as it is made, 1 while its state is being applied.
        for (int round = 0; round < 6; ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round));
            const int catalogs = server.countRequests ("/wasm/catalog.json");
            const int manifests = server.countRequests ("/wasm/c/manifest.json");
            bool ok = false;
            std::thread host ([&] {
                LilvInstance* instance = lilv_plugin_instantiate (w.plugin, 48000.0, features.list);
                if (instance == nullptr)
                    return;
                const int end = (2 + round) % 3;
                if (end > 0)
                {
                    const auto* state = static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance, LV2_STATE__interface));
                    if (state != nullptr)
                        state->restore (lilv_instance_get_handle (instance), SavedState::retrieve, &saved, 0, features.list);
                }
                ok = end < 2
                     || (waitUntil ([&] { return server.countRequests ("/wasm/c/manifest.json") > manifests; }, 60000)
                         && waitUntil ([&] { return server.countRequests ("/wasm/catalog.json") > catalogs; }, 60000));
                lilv_instance_free (instance);
            });
            host.join();
            EXPECT_TRUE (ok);

            // From now on the catalog comes from the cache the first refresh wrote, and its
            // refresh hangs.
            server.route ("/wasm/catalog.json", hang);
        }
    }
    server.stop();
}

namespace
{
/** The threads of this process whose name is `name`. */
int threadsNamed (const std::string& name)
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task", error))
    {
        std::ifstream comm (task.path() / "comm");
        std::string line;
        if (std::getline (comm, line) && line == name)
            ++count;
    }
    return count;
}
} // namespace

TEST (Lv2Bundle, WhileTheMessageThreadIsHeldAHostThreadIsRefusedANewInstanceAndItsFreedOneEndsThereLater)
{
    // The rack opens a restored effect on its message thread, downloading the module, which the
    // server sends slowly: the message thread is held ten times as long as the entry waits for it
    // (2000 ms), as a host's UI thread is while it waits for the host's worker.
    using quorvane::test::TestResponse;
    using quorvane::test::waitUntil;
    using Clock = std::chrono::steady_clock;
    constexpr int waitMs = 2000, holdMs = 10 * waitMs, pieceMs = 50;
    quorvane::test::TestServer server;
    auto slow = TestResponse::ok (std::string ((holdMs / pieceMs + 1) * 1024, 'x')); // 1 KiB a piece
    slow.chunkBytes = 1024;
    slow.chunkDelayMs = pieceMs;
    std::atomic<bool> requested { false };
    Clock::time_point heldUntil; // the soonest the server can have sent the whole module
    server.handle ("/wasm/m/slow.wasm", [&] (const quorvane::test::TestRequest&) {
        heldUntil = Clock::now() + std::chrono::milliseconds (holdMs);
        requested = true;
        return slow;
    });
    const auto xml = R"(<QuorvaneRack version="2" selected="0"><EFFECT bypassed="0" slotBase="0" slotCount="1">)"
                     R"(<PLUGIN name="Quorvane Slow" descriptiveName="fx.slow" format="WCLAP" file=")"
                     + server.url ("/wasm/m/slow.wasm") + R"("/></EFFECT><MACROS shown="8" open="0"/></QuorvaneRack>)";

    World w (roles[0]);
    ASSERT_NE (w.plugin, nullptr);
    Features features (256);
    SavedState saved { features.urids, frameworkBase64 (stateChunk (xml)) };
    LilvInstance* first = lilv_plugin_instantiate (w.plugin, 48000.0, features.list);
    ASSERT_NE (first, nullptr);
    const auto* state = static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (first, LV2_STATE__interface));
    ASSERT_NE (state, nullptr);
    state->restore (lilv_instance_get_handle (first), SavedState::retrieve, &saved, 0, features.list);
    ASSERT_TRUE (waitUntil ([&] { return requested.load(); }, 60000));

    // The host's worker makes an instance and frees the first while the message thread is held.
    LilvInstance* second = nullptr;
    bool returnedWhileHeld = false;
    int rackThreadsOnReturn = 0;
    testing::internal::CaptureStderr();
    std::thread worker ([&] {
        second = lilv_plugin_instantiate (w.plugin, 48000.0, features.list);
        lilv_instance_free (first);
        returnedWhileHeld = Clock::now() < heldUntil;
        rackThreadsOnReturn = threadsNamed ("Pool");
    });
    worker.join();
    const auto errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE (returnedWhileHeld) << "the host's thread waited for the message thread";
    EXPECT_EQ (second, nullptr);
    EXPECT_NE (errors.find ("message thread did not answer"), std::string::npos) << errors;
    EXPECT_GT (rackThreadsOnReturn, 0) << "the freed instance was taken down on the host's thread";
    if (second != nullptr)
        lilv_instance_free (second);

    // Once free, the message thread ends the first instance, the last one: the rack's shared
    // preparation threads go with it. Then the host makes and frees instances as before.
    EXPECT_TRUE (waitUntil ([&] { return threadsNamed ("Pool") == 0; }, holdMs + 60000));
    bool again = false;
    std::thread host ([&] {
        LilvInstance* instance = lilv_plugin_instantiate (w.plugin, 48000.0, features.list);
        again = instance != nullptr;
        if (instance != nullptr)
            lilv_instance_free (instance);
    });
    host.join();
    EXPECT_TRUE (again);
    server.stop();
}
