// The rack's LV2 bundles in a real LV2 host (lilv): what the bundle declares (ports of the role,
// the 2064 host parameters with their identifiers and names), a few blocks run through it,
// instances made and freed on a host thread while the rack's own work is in flight, while the
// message thread runs a restore, and while the host drives the message loop with the UI open.
#include "Polling.h"
#include "TestServer.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include <X11/Xlib.h> // last: its macros (None, Bool, Status) would reach the other headers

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

namespace
{
/** An instance's ports, each connected to a buffer of one block, as a host runs it: controls at
    their defaults, a test signal in, and outputs that the plug-in must fill. */
struct Ports
{
    Ports (const World& w, LilvInstance* instanceToRun, uint32_t blockLength, Urids& urids)
        : instance (instanceToRun), block (blockLength)
    {
        const auto audio = w.uri (LV2_CORE__AudioPort), control = w.uri (LV2_CORE__ControlPort);
        const auto input = w.uri (LV2_CORE__InputPort), atomPort = w.uri (LV2_ATOM__AtomPort);
        const uint32_t ports = lilv_plugin_get_num_ports (w.plugin);
        controls.resize (ports, 0.0f);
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
                sequence->atom.size = isInput ? sizeof (LV2_Atom_Sequence_Body) : atomCapacity();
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
    }

    /** Runs block `b` of the test signal (a sine a channel), every output set to 123 first. */
    void run (int b)
    {
        for (size_t c = 0; c < inputs.size(); ++c)
            for (uint32_t i = 0; i < block; ++i)
                inputs[c][i] = 0.5f * std::sin (0.01f * (float) ((uint32_t) b * block + i) * (float) (c + 1));
        for (auto& o : outputs)
            std::fill (o.begin(), o.end(), 123.0f);
        for (auto* a : atomOutputs)
            a->size = atomCapacity();
        lilv_instance_run (instance, block);
    }

    /** Where the last block's outputs differ from those of a rack whose effects all pass their
        input (the effect's input, the instrument's silence), or empty. */
    std::string mismatch() const
    {
        for (size_t c = 0; c < outputs.size(); ++c)
            for (uint32_t i = 0; i < block; ++i)
                if (const float expected = inputs.empty() ? 0.0f : inputs[c][i]; outputs[c][i] != expected)
                    return "channel " + std::to_string (c) + " sample " + std::to_string (i) + ": " + std::to_string (outputs[c][i])
                           + " for " + std::to_string (expected);
        return {};
    }

    /** Activates the instance, runs `blocks` blocks and deactivates it: the first mismatch, or empty. */
    std::string runBlocks (int blocks)
    {
        lilv_instance_activate (instance);
        std::string found;
        for (int b = 0; b < blocks && found.empty(); ++b)
        {
            run (b);
            if (const auto m = mismatch(); ! m.empty())
                found = "block " + std::to_string (b) + " " + m;
        }
        lilv_instance_deactivate (instance);
        return found;
    }

    uint32_t atomCapacity() const { return (uint32_t) (atoms[0].size() * 8 - sizeof (LV2_Atom)); }

    LilvInstance* const instance;
    const uint32_t block;
    std::vector<std::vector<float>> inputs, outputs;
    std::vector<float> controls;
    std::vector<std::vector<uint64_t>> atoms;
    std::vector<LV2_Atom*> atomOutputs;
};
} // namespace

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
        LilvInstance* instance = lilv_plugin_instantiate (w.plugin, rate, features.list);
        ASSERT_NE (instance, nullptr);
        Ports ports (w, instance, block, features.urids);
        ASSERT_EQ ((int) ports.inputs.size(), role.audioIns);
        ASSERT_EQ ((int) ports.outputs.size(), role.audioOuts);
        EXPECT_EQ (ports.runBlocks (8), "");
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

/** The saved state of a rack whose chain is one WebAssembly effect with its module at `url`. */
std::string oneEffectChain (const std::string& name, const std::string& id, const std::string& url)
{
    const auto xml = R"(<QuorvaneRack version="2" selected="0"><EFFECT bypassed="0" slotBase="0" slotCount="1">)"
                     R"(<PLUGIN name=")" + name + R"(" descriptiveName=")" + id + R"(" format="WCLAP" file=")" + url
                     + R"("/></EFFECT><MACROS shown="8" open="0"/></QuorvaneRack>)";
    return frameworkBase64 (stateChunk (xml));
}

/** Hands `saved` to `instance` through its state interface, as a host restores a session; false
    when the instance has none. */
bool restore (LilvInstance* instance, SavedState& saved, const LV2_Feature* const* features)
{
    const auto* state = static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance, LV2_STATE__interface));
    if (state == nullptr)
        return false;
    state->restore (lilv_instance_get_handle (instance), SavedState::retrieve, &saved, 0, features);
    return true;
}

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

    const auto chain = oneEffectChain ("Quorvane Lv2 Pass", "fx.lv2", server.url ("/wasm/m/pass.wasm"));

    for (const auto& role : roles)
    {
        SCOPED_TRACE (role.name);
        World w (role);
        ASSERT_NE (w.plugin, nullptr);
        Features features (256);
        SavedState saved { features.urids, chain };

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
                    restore (instance, saved, features.list);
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
using Clock = std::chrono::steady_clock;

/** A module that the server sends in pieces over `holdMs` from its request on: a restore that
    downloads it holds the message thread at least until `heldUntil()`. */
class SlowModule
{
public:
    SlowModule (quorvane::test::TestServer& server, const std::string& path, const std::string& bytes, int holdMs)
    {
        constexpr int pieceMs = 100;
        const auto pauses = (size_t) (holdMs / pieceMs);
        auto response = quorvane::test::TestResponse::ok (bytes);
        response.chunkBytes = std::max<size_t> (1, bytes.size() / (pauses + 1)); // at least one piece more than pauses
        response.chunkDelayMs = pieceMs;
        server.handle (path, [seen = request, response, holdMs] (const quorvane::test::TestRequest&) {
            seen->heldUntil = Clock::now() + std::chrono::milliseconds (holdMs);
            seen->made = true;
            return response;
        });
    }

    bool requested() const { return request->made.load(); }
    /** Once `requested()`. */
    Clock::time_point heldUntil() const { return request->heldUntil; }

private:
    struct Request
    {
        std::atomic<bool> made { false };
        Clock::time_point heldUntil; // written before `made`
    };
    const std::shared_ptr<Request> request = std::make_shared<Request>(); // shared with the server's thread
};

/** On a host thread: runs blocks through `instance`, frees it, and makes and frees another, as a
    host goes on once the message thread answers again. Empty when all of it worked, else what failed. */
std::string runFreeAndMakeAnother (const World& w, LilvInstance* instance, Features& features)
{
    std::string failed;
    std::thread host ([&] {
        failed = Ports (w, instance, 256, features.urids).runBlocks (4);
        lilv_instance_free (instance);
        LilvInstance* another = lilv_plugin_instantiate (w.plugin, 48000.0, features.list);
        if (another == nullptr)
            failed += "no new instance";
        else
            lilv_instance_free (another);
    });
    host.join();
    return failed;
}

long long msSince (Clock::time_point start)
{
    return (long long) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
}
} // namespace

TEST (Lv2Bundle, WhileTheMessageThreadRunsARestoreAHostThreadWaitsForItThenMakesAndFreesInstancesThere)
{
    // A host that loads a session with two racks makes the second while the first one's restore
    // runs on the message thread, downloading the effect's module, which the server sends over 5 s.
    // No plug-in UI is open: the framework's own message thread runs, and the host's worker waits
    // for it as long as it takes (the bound for a host-driven loop, shortened here, doesn't apply).
    // Then the host frees the first rack while the second one's restore downloads.
    using quorvane::test::waitUntil;
    constexpr int holdMs = 5000;
    const ScopedVariable bound ("QUORVANE_LV2_HOST_LOOP_WAIT_MS", "1000");
    const auto module = fileBytes (std::string (WASM_GUEST_DIR) + "/rack_pass32.wasm");
    ASSERT_FALSE (module.empty());
    quorvane::test::TestServer server;
    SlowModule slow (server, "/wasm/m/slow.wasm", module, holdMs), slowToo (server, "/wasm/m/slow2.wasm", module, holdMs);

    World w (roles[0]);
    ASSERT_NE (w.plugin, nullptr);
    Features features (256);
    SavedState saved { features.urids, oneEffectChain ("Quorvane Slow", "fx.slow", server.url ("/wasm/m/slow.wasm")) };
    SavedState savedToo { features.urids, oneEffectChain ("Quorvane Slow Too", "fx.slow2", server.url ("/wasm/m/slow2.wasm")) };
    LilvInstance* first = lilv_plugin_instantiate (w.plugin, 48000.0, features.list);
    ASSERT_NE (first, nullptr);
    ASSERT_TRUE (restore (first, saved, features.list));
    ASSERT_TRUE (waitUntil ([&] { return slow.requested(); }, 60000));

    LilvInstance* second = nullptr;
    long long secondWaitedMs = 0;
    bool secondAfterHold = false, firstFreedAfterHold = false, requestedToo = false;
    std::string firstRuns = "not run", secondRuns = "not run";
    testing::internal::CaptureStderr();
    std::thread worker ([&] {
        const auto start = Clock::now();
        second = lilv_plugin_instantiate (w.plugin, 48000.0, features.list);
        secondWaitedMs = msSince (start);
        secondAfterHold = Clock::now() >= slow.heldUntil();
        if (second == nullptr)
        {
            lilv_instance_free (first);
            return;
        }
        // Both racks work.
        firstRuns = Ports (w, first, 256, features.urids).runBlocks (4);
        secondRuns = Ports (w, second, 256, features.urids).runBlocks (4);

        restore (second, savedToo, features.list);
        requestedToo = waitUntil ([&] { return slowToo.requested(); }, 60000);
        lilv_instance_free (first);
        firstFreedAfterHold = Clock::now() >= slowToo.heldUntil();
    });
    worker.join();
    const auto errors = testing::internal::GetCapturedStderr();
    ASSERT_NE (second, nullptr) << "refused after " << secondWaitedMs << " ms: " << errors;
    EXPECT_TRUE (secondAfterHold) << "made after " << secondWaitedMs << " ms, while the message thread was held";
    EXPECT_EQ (firstRuns, "");
    EXPECT_EQ (secondRuns, "");
    EXPECT_TRUE (requestedToo);
    EXPECT_TRUE (firstFreedAfterHold) << "the first instance was handed to the message thread instead of freed on the host's";
    EXPECT_EQ (errors.find ("message thread did not answer"), std::string::npos) << errors;

    // The second rack, now with its own chain, works, and the host makes and frees instances as before.
    EXPECT_EQ (runFreeAndMakeAnother (w, second, features), "");
    server.stop();
}

namespace
{
/** The plug-in's UI as a host finds it: the first UI that the bundle declares for the plug-in, from
    the library that it names, with that UI's bundle folder. Null when there is none. */
const LV2UI_Descriptor* findUi (const World& w, std::string& bundleFolder)
{
    LilvUIs* uis = lilv_plugin_get_uis (w.plugin);
    const LV2UI_Descriptor* found = nullptr;
    LILV_FOREACH (uis, i, uis)
    {
        const LilvUI* ui = lilv_uis_get (uis, i);
        char* library = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_binary_uri (ui)), nullptr);
        char* folder = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_bundle_uri (ui)), nullptr);
        void* code = dlopen (library, RTLD_NOW | RTLD_LOCAL); // kept open: the plug-in's code stays loaded
        const auto entry = code != nullptr ? reinterpret_cast<LV2UI_DescriptorFunction> (dlsym (code, "lv2ui_descriptor")) : nullptr;
        for (uint32_t n = 0; entry != nullptr && found == nullptr; ++n)
        {
            const auto* descriptor = entry (n);
            if (descriptor == nullptr)
                break;
            if (std::strcmp (descriptor->URI, lilv_node_as_uri (lilv_ui_get_uri (ui))) == 0)
                found = descriptor;
        }
        if (found != nullptr)
            bundleFolder = folder;
        lilv_free (library);
        lilv_free (folder);
        if (found != nullptr)
            break;
    }
    lilv_uis_free (uis);
    return found;
}

void writeNothing (LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {}
} // namespace

TEST (Lv2Bundle, WhileTheHostDrivesTheMessageLoopAHostThreadWaitsForItOnlyUpToTheBound)
{
    // With the plug-in's UI open, the host's UI thread is the message thread, and it runs the
    // plug-in's messages only when it calls the UI's idle function. Here that thread waits for a
    // host worker that makes an instance and frees another: the worker is refused the one and hands
    // the other to the message thread once the bound (shortened to 1.5 s) has passed, and the UI
    // thread's next idle call frees it.
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    constexpr int boundMs = 1500, defaultBoundMs = 60000;
    const ScopedVariable bound ("QUORVANE_LV2_HOST_LOOP_WAIT_MS", std::to_string (boundMs));

    World w (roles[0]);
    ASSERT_NE (w.plugin, nullptr);
    Features features (256);
    LilvInstance* first = lilv_plugin_instantiate (w.plugin, 48000.0, features.list);
    LilvInstance* other = lilv_plugin_instantiate (w.plugin, 48000.0, features.list);
    ASSERT_NE (first, nullptr);
    ASSERT_NE (other, nullptr);

    // The UI, opened on this thread, in a window of the host's.
    std::string uiFolder;
    const auto* ui = findUi (w, uiFolder);
    ASSERT_NE (ui, nullptr);
    const auto* idle = static_cast<const LV2UI_Idle_Interface*> (ui->extension_data (LV2_UI__idleInterface));
    ASSERT_NE (idle, nullptr);
    const Window parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1000, 700, 0, 0, 0);
    XMapWindow (display, parent);
    XSync (display, False);
    const LV2_Feature access { LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle (first) };
    const LV2_Feature parentWindow { LV2_UI__parent, reinterpret_cast<void*> ((uintptr_t) parent) };
    const LV2_Feature idleCalls { LV2_UI__idleInterface, nullptr };
    const LV2_Feature* uiFeatures[] = { &features.map, &features.unmap, &features.opts, &access, &parentWindow, &idleCalls, nullptr };
    LV2UI_Widget widget = nullptr;
    LV2UI_Handle handle = ui->instantiate (ui, EFFECT_URI, uiFolder.c_str(), writeNothing, nullptr, &widget, uiFeatures);
    ASSERT_NE (handle, nullptr);
    EXPECT_NE (widget, nullptr);
    idle->idle (handle);

    LilvInstance* second = nullptr;
    long long refusedMs = 0, freedMs = 0;
    testing::internal::CaptureStderr();
    std::thread worker ([&] {
        auto start = Clock::now();
        second = lilv_plugin_instantiate (w.plugin, 48000.0, features.list);
        refusedMs = msSince (start);
        start = Clock::now();
        lilv_instance_free (other);
        freedMs = msSince (start);
    });
    worker.join(); // the UI thread waits for the worker and calls no idle meanwhile
    const auto errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ (second, nullptr);
    EXPECT_GE (refusedMs, boundMs);
    EXPECT_LT (refusedMs, defaultBoundMs) << "the bound was not the shortened one";
    EXPECT_GE (freedMs, boundMs);
    EXPECT_LT (freedMs, defaultBoundMs);
    EXPECT_NE (errors.find ("Quorvane Orlix FX: the plug-in's message thread did not answer within 1500 ms, so no instance was made."),
               std::string::npos)
        << errors;
    if (second != nullptr)
        lilv_instance_free (second);

    // The UI thread runs the plug-in's messages again (the handed-over instance is freed now), then
    // the UI goes, and the framework's own message thread runs again.
    idle->idle (handle);
    ui->cleanup (handle);
    XDestroyWindow (display, parent);
    XCloseDisplay (display);

    EXPECT_EQ (runFreeAndMakeAnother (w, first, features), "");
}
