// What the rack's tests share: a temporary home with a local catalog server, and a small in-process
// plug-in instance that records what the rack does to it.
#pragma once

#include "JuceTestSupport.h"
#include "PlainInstance.h"
#include "rack/PluginProcessor.h"
#include "TestServer.h"

#include <atomic>
#include <cstdlib>

namespace rack::test
{
/** A temporary HOME, and the catalog served by a local server (never the network). */
struct RackEnvironment
{
    explicit RackEnvironment (std::string catalog = R"({"plugins":[]})")
    {
        server.route ("/wasm/catalog.json", quorvane::test::TestResponse::ok (std::move (catalog), "application/json"));
        setenv ("QUORVANE_WASM_CATALOG", server.url ("/wasm/catalog.json").c_str(), 1);
    }
    ~RackEnvironment() { unsetenv ("QUORVANE_WASM_CATALOG"); }

    int catalogRequests() const { return server.countRequests ("/wasm/catalog.json"); }

    quorvane::test::ScopedTemporaryHome home;
    quorvane::test::TestServer server;
};

/** A plain effect parameter: 0…1, default 0.5, its text the value with two decimals. */
class TestParameter : public juce::AudioPluginInstance::HostedParameter
{
public:
    float getValue() const override { return value.load(); }
    void setValue (float v) override { value = v; }
    float getDefaultValue() const override { return 0.5f; }
    juce::String getName (int maximumLength) const override { return juce::String ("P").substring (0, maximumLength); }
    juce::String getLabel() const override { return "dB"; }
    juce::String getText (float v, int) const override { return juce::String (v, 2); }
    float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }
    juce::String getParameterID() const override { return "p"; }

    std::atomic<float> value { 0.5f };
};

/** A stereo pass-through plug-in instance with one parameter that counts resets and tells when it
    is destroyed. */
class RecordingInstance : public quorvane::test::PlainInstance
{
public:
    explicit RecordingInstance (std::atomic<int>* destroyedCount = nullptr)
        : PlainInstance ("Recording"), destroyed (destroyedCount)
    {
        auto p = std::make_unique<TestParameter>();
        parameter = p.get();
        addHostedParameter (std::move (p));
    }
    ~RecordingInstance() override
    {
        if (destroyed != nullptr)
            ++*destroyed;
    }

    void reset() override { ++resets; }

    TestParameter* parameter = nullptr;
    std::atomic<int> resets { 0 };
    std::atomic<int>* destroyed;
};

/** A chain entry holding a `RecordingInstance`. */
inline std::unique_ptr<RackProcessor::Effect> recordingEffect (RackProcessor& rack, std::atomic<int>* destroyed = nullptr)
{
    juce::PluginDescription d;
    d.name = "Recording";
    auto effect = std::make_unique<RackProcessor::Effect> (rack, d);
    effect->instance = std::make_unique<RecordingInstance> (destroyed);
    effect->instance->addListener (effect->forwarder.get());
    return effect;
}
} // namespace rack::test
