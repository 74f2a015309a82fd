// A catalog of small test effects on a local server, a temporary home, and helpers that drive the
// rack as the page would.
#pragma once

#include "content/Sha256.h"
#include "JuceTestSupport.h"
#include "rack/PluginProcessor.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace rack::test
{
inline std::string guestBytes (const std::string& name)
{
    juce::MemoryBlock data;
    juce::File (WASM_GUEST_DIR).getChildFile (name).loadFileAsData (data);
    return std::string ((const char*) data.getData(), data.getSize());
}

/** One catalog entry: its id, name and the guest its module is. */
struct Offer
{
    std::string id, name, guest;
    bool withContent = false;
};

/** The effects every chain test can add. The module of each is served as "/m/<id>-<version>.wasm". */
inline std::vector<Offer> standardOffers()
{
    return {
        { "fx.pass", "Quorvane Pass", "rack_pass32.wasm" },
        { "fx.half", "Quorvane Half", "rack_gain32.wasm" },
        { "fx.swap", "Quorvane Swap", "rack_swap32.wasm" },
        { "fx.delay", "Quorvane Delay", "rack_delay32.wasm", true },
        { "fx.side", "Quorvane Side", "rack_sidechain32.wasm" },
        { "fx.trap", "Quorvane Trap", "rack_trap32.wasm" },
        { "fx.missing", "Quorvane Missing", "" },
        { "fx.broken", "Quorvane Broken", "" },
    };
}

class ChainFixture : public ::testing::Test
{
protected:
    ChainFixture()
    {
        setenv ("QUORVANE_CONTENT_ORIGIN", server.origin().c_str(), 1);
        setenv ("QUORVANE_WASM_CATALOG", server.url ("/wasm/catalog.json").c_str(), 1);
        serveCatalog (1);
    }

    ~ChainFixture() override
    {
        rack.reset();
        server.stop();
        unsetenv ("QUORVANE_WASM_CATALOG");
        unsetenv ("QUORVANE_CONTENT_ORIGIN");
    }

    std::string moduleUrl (const Offer& o, int version) const { return server.url ("/m/" + o.id + "-" + std::to_string (version) + ".wasm"); }

    /** Serves the catalog naming every offer's module of `version`, with those modules and the
        delay's content. */
    void serveCatalog (int version)
    {
        juce::Array<juce::var> plugins;
        for (auto& o : offers)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("id", juce::String (o.id));
            entry->setProperty ("name", juce::String (o.name));
            entry->setProperty ("version", version);
            entry->setProperty ("url", juce::String (moduleUrl (o, version)));
            if (o.withContent)
            {
                auto* content = new juce::DynamicObject();
                content->setProperty ("version", "1");
                content->setProperty ("manifest", juce::String (server.url ("/c/" + o.id + "/manifest.json")));
                content->setProperty ("bytes", (int) contentFile.size());
                entry->setProperty ("content", juce::var (content));
            }
            plugins.add (juce::var (entry));

            const auto path = "/m/" + o.id + "-" + std::to_string (version) + ".wasm";
            if (o.id == "fx.broken")
                server.route (path, quorvane::test::TestResponse::ok (std::string ("\0asm\x01\0\0\0\xff\xff", 10)));
            else if (! o.guest.empty())
                server.route (path, quorvane::test::TestResponse::ok (guestBytes (o.guest)));
            if (o.withContent)
                serveContent (o.id);
        }
        auto* catalog = new juce::DynamicObject();
        catalog->setProperty ("format", 3);
        catalog->setProperty ("plugins", plugins);
        server.route ("/wasm/catalog.json",
                      quorvane::test::TestResponse::ok (juce::JSON::toString (juce::var (catalog)).toStdString(), "application/json"));
    }

    /** The list of an effect's content, version "1": one file, "impulse.bin" (`contentFile`). */
    quorvane::test::TestResponse contentManifest() const
    {
        auto* file = new juce::DynamicObject();
        file->setProperty ("path", "impulse.bin");
        file->setProperty ("bytes", (int) contentFile.size());
        rack::Sha256 sha;
        sha.update (contentFile.data(), contentFile.size());
        file->setProperty ("sha256", sha.finish());
        auto* manifest = new juce::DynamicObject();
        manifest->setProperty ("version", "1");
        manifest->setProperty ("files", juce::Array<juce::var> { juce::var (file) });
        return quorvane::test::TestResponse::ok (juce::JSON::toString (juce::var (manifest)).toStdString());
    }

    void serveContent (const std::string& id)
    {
        server.route ("/c/" + id + "/manifest.json", contentManifest());
        auto body = quorvane::test::TestResponse::ok (contentFile);
        body.delayMs = 200; // long enough that the add is seen waiting
        server.route ("/c/" + id + "/impulse.bin", body);
    }

    /** Opens the rack and waits for its catalog. */
    RackProcessor& open (const char* type = "aufx")
    {
        rack = createRackProcessor (type);
        EXPECT_TRUE (quorvane::test::runMessageLoopUntil ([&] { return ! rack->catalog->fetching && rack->catalog->entries.size() > 0; }, 30000));
        return *rack;
    }

    juce::PluginDescription entry (const std::string& id) const
    {
        for (auto& e : rack->catalog->entries)
            if (e.descriptiveName == juce::String (id))
                return e;
        ADD_FAILURE() << "no catalog entry " << id;
        return {};
    }

    /** Adds (index < 0) or replaces through the preparation pool and waits until the add ends;
        answers whether it succeeded. */
    bool addReady (const std::string& id, int index = -1)
    {
        bool done = false;
        rack->addWhenReady (entry (id), index, [&done] { done = true; });
        EXPECT_TRUE (quorvane::test::runMessageLoopUntil ([&] { return rack->adding.isEmpty(); }, 60000));
        return done;
    }

    /** Processes one block of `buffer` on the calling thread. */
    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        rack->processBlock (buffer, midi);
    }

    std::string contentFile = std::string (1000, 'c');
    std::vector<Offer> offers = standardOffers();
    quorvane::test::ScopedTemporaryHome home;
    quorvane::test::TestServer server;
    std::unique_ptr<RackProcessor> rack;
};

/** A block of `channels` x `n` test samples: a different, non-repeating value on every sample and
    channel, each a multiple of 1/1024 so that gains of 0.5 and 2 stay exact. */
inline juce::AudioBuffer<float> testSignal (int channels, int n, int offset = 0)
{
    juce::AudioBuffer<float> b (channels, n);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample (c, i, (float) (((i + offset) * 7 + c * 311) % 1000 - 500) / 1024.0f);
    return b;
}
} // namespace rack::test
