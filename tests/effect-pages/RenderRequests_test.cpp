// An effect page's "render" request: its checks, and the render of a copy of the live effect.
#include "editor/RenderRequests.h"
#include "hosting/WclapParameter.h"
#include "JuceTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using namespace quorvane::test;

juce::var message (const juce::String& jsonText) { return juce::JSON::parse (jsonText); }

TEST (RenderRequest, ValuesOutsideTheLimitsAreRefused)
{
    const juce::File wav ("/tmp/x.wav");
    // Two limits on length meet here. Time: 180 s * 8000 = 1440000 frames pass, one more is
    // refused. Size: 33554432 frames at 768000 last under 44 s, yet one more is too long, and
    // looping adds its crossfade on top of that count.
    const struct
    {
        const char* json;
        // Fills in when the request names no sampleRate. With 0 there is nothing to fall back on,
        // yet a request bringing its own rate still passes, as the 8000 cases show.
        double liveRate;
        const char* error;
    } cases[] = {
        { R"({"frames": 100})", 48000, "" },
        { R"({"frames": 100})", 0, "bad request" }, // never prepared: no rate to use
        { R"({"frames": 100, "sampleRate": 7999})", 48000, "bad request" },
        { R"({"frames": 100, "sampleRate": 768001})", 48000, "bad request" },
        { R"({"frames": 100, "bpm": 0.5})", 48000, "bad request" },
        { R"({"frames": 100, "bpm": 1001})", 48000, "bad request" },
        { R"({"frames": 0})", 48000, "bad request" },
        { R"({"frames": 0.9})", 48000, "bad request" },
        { R"({"frames": 100, "skip": -1})", 48000, "bad request" },
        { R"({"frames": 100, "numerator": 0})", 48000, "bad request" },
        { R"({"frames": 100, "denominator": 0})", 48000, "bad request" },
        { R"({"frames": 100, "numerator": 1e300})", 48000, "bad request" },
        { R"({"frames": 1e300})", 48000, "bad request" },
        { R"({"frames": 1440000, "sampleRate": 8000})", 0, "" },            // 180 s
        { R"({"frames": 1440001, "sampleRate": 8000})", 0, "bad request" },
        { R"({"frames": 100, "skip": 1440001, "sampleRate": 8000})", 0, "bad request" },
        { R"({"frames": 33554433, "sampleRate": 768000})", 0, "too long" }, // within 180 s, past what one render holds
        { R"({"frames": 33554432, "sampleRate": 768000})", 0, "" },
        { R"({"frames": 33554432, "sampleRate": 768000, "loop": true})", 0, "too long" }, // with its crossfade
    };
    for (const auto& c : cases)
    {
        WclapRender::Request request;
        EXPECT_EQ (rack::pages::readRenderRequest (message (c.json), c.liveRate, wav, request), c.error) << c.json;
    }

    auto nan = message (R"({"frames": 100})");
    // JSON has no NaN, so it is put in by hand. Ordered comparisons with it are false, so a check
    // that only looks for values below or above the range would let it through.
    nan.getDynamicObject()->setProperty ("sampleRate", std::numeric_limits<double>::quiet_NaN());
    WclapRender::Request request;
    EXPECT_EQ (rack::pages::readRenderRequest (nan, 48000, wav, request), "bad request");
    EXPECT_EQ (rack::pages::readRenderRequest (message (R"({"frames": 100})"), 48000, juce::File ("/tmp/x.mp3"), request),
               "bad request");

    // Read as the request says: truncated toward zero, defaults, params in order.
    ASSERT_EQ (rack::pages::readRenderRequest (message (R"({"frames": 1000.9, "skip": 64.7, "bpm": 96, "numerator": 6,
        "denominator": 8, "loop": true, "params": {"12": 2.6, "7x": 1, "4294967295": 3}})"), 44100, wav, request), "");
    EXPECT_EQ (request.frames, 1000);
    EXPECT_EQ (request.skip, 64);
    EXPECT_EQ (request.sampleRate, 44100);
    EXPECT_EQ (request.bpm, 96);
    EXPECT_EQ (request.numerator, 6);
    EXPECT_EQ (request.denominator, 8);
    EXPECT_TRUE (request.loop);
    EXPECT_EQ (request.output, wav);
    // Keys are read from their leading digits, so 7x becomes 7, and as unsigned, since 4294967295
    // doesn't fit a signed 32-bit int. 2.6 stays as sent; rounding shows only in the rendered
    // level.
    EXPECT_EQ (request.params, (std::vector<std::pair<uint32_t, double>> { { 12, 2.6 }, { 7, 1.0 }, { 4294967295u, 3.0 } }));
}

// Runs requests against a live effect set to level 4, the value its rendered samples then carry. A
// render answers while the message loop runs, so tests call ask and then wait in answerOf.
class RenderFromPage : public ::testing::Test
{
protected:
    ScopedTemporaryHome home;
    WclapNode::Folders folders { home.getFolder().getChildFile ("presets"), home.getFolder().getChildFile ("data") };
    std::unique_ptr<WclapNode> live;
    WclapRender render;
    std::vector<std::pair<bool, juce::String>> answers;

    void SetUp() override
    {
        ASSERT_TRUE (folders.data.createDirectory());
        live = openLive ("https://example.invalid/render-1.wasm");
        ASSERT_NE (live, nullptr);
        const juce::String state = "latency=0 nan=-1 slow=0 level=4\n";
        live->setStateInformation (state.toRawUTF8(), (int) state.getNumBytesAsUTF8());
        live->prepareToPlay (48000, 256);
    }

    std::unique_ptr<WclapNode> openLive (const juce::String& url)
    {
        juce::String error;
        return WclapNode::open (juce::File (WASM_GUEST_DIR).getChildFile ("render_gen32.wclap"), url, error, folders);
    }

    /** Sends one request; answers the index its answer will have. */
    size_t ask (const juce::String& jsonText)
    {
        // The slot is made before startRender, because a refused request may answer before that
        // call returns. The callback keeps the index and not a reference, as a later emplace_back
        // can move the entries.
        const size_t index = answers.size();
        answers.emplace_back (false, "(no answer)");
        rack::pages::startRender (render, *live, folders, message (jsonText), [this, index] (bool ok, const juce::String& error) {
            answers[index] = { ok, error };
        });
        return index;
    }

    std::pair<bool, juce::String> answerOf (size_t index)
    {
        // A render that never answers fails here after 60 s instead of hanging, and the
        // placeholder is returned, which reads as a failure.
        EXPECT_TRUE (runMessageLoopUntil ([&] { return answers[index].second != "(no answer)"; }, 60000));
        return answers[index];
    }

    float levelIn (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        if (reader == nullptr)
            return -1;
        // Only the first frame is read, and the level is taken from its second channel. The -1
        // above marks a file that isn't readable as WAV, a value no test expects.
        juce::AudioBuffer<float> samples (2, 1);
        reader->read (&samples, 0, 1, 0, true, true);
        return samples.getSample (1, 0);
    }
};

TEST_F (RenderFromPage, OnlyWavFilesInTheDataFolderAreWritten)
{
    for (const char* path : { "presets/x.wav", "data/../x.wav", "data/x.mp3", "x.wav", "data/" })
    {
        const auto index = ask (R"({"frames": 100, "path": ")" + juce::String (path) + R"("})");
        EXPECT_EQ (answerOf (index), std::make_pair (false, juce::String ("not a WAV file in its data folder"))) << path;
    }
    EXPECT_EQ (render.node, nullptr) << "nothing opened for a refused request";

    // The takes folder doesn't exist yet, so it has to be made on the way, and the capital WAV
    // must count as the extension.
    const auto index = ask (R"({"frames": 480, "path": "data/takes/x.WAV"})");
    EXPECT_EQ (answerOf (index), std::make_pair (true, juce::String()));
    EXPECT_EQ (levelIn (folders.data.getChildFile ("takes/x.WAV")), 4.0f) << "the live effect's state was copied";
}

TEST_F (RenderFromPage, ARefusedRequestStillCancelsTheRunningRenderFirst)
{
    // slow=1 and the longest length allowed, 1440000 / 8000 = 180 s, keep the first render busy
    // until the second request arrives.
    const juce::String slow = "latency=0 nan=-1 slow=1 level=0\n";
    live->setStateInformation (slow.toRawUTF8(), (int) slow.getNumBytesAsUTF8());
    const auto first = ask (R"({"frames": 1440000, "sampleRate": 8000, "path": "data/long.wav"})");
    runMessageLoopFor (100);
    ASSERT_TRUE (render.running());
    const auto second = ask (R"({"frames": 0, "path": "data/x.wav"})");
    // Read straight from answers, without running the message loop: both callbacks must have
    // happened inside the second ask.
    EXPECT_EQ (answers[first], std::make_pair (false, juce::String ("cancelled")));
    EXPECT_EQ (answers[second], std::make_pair (false, juce::String ("bad request")));
    EXPECT_FALSE (folders.data.getChildFile ("long.wav").exists());
}

TEST_F (RenderFromPage, ParameterValuesAreClampedAndTheCopyFollowsTheModule)
{
    // 2.6 lands on 3 and 99 is held to 10; 5 leaves the level alone. That last 4 also shows the
    // live state being copied again, or the kept copy would still be at 10.
    const struct
    {
        const char* params;
        float level;
    } cases[] = { { R"({"12": 2.6})", 3.0f }, { R"({"12": 99})", 10.0f }, { R"({"5": 1})", 4.0f } };
    WclapNode* copy = nullptr;
    for (const auto& c : cases)
    {
        const auto index = ask (R"({"frames": 480, "path": "data/p.wav", "params": )" + juce::String (c.params) + "}");
        ASSERT_TRUE (answerOf (index).first) << answers[index].second;
        EXPECT_EQ (levelIn (folders.data.getChildFile ("p.wav")), c.level) << c.params;
        if (copy != nullptr)
        {
            EXPECT_EQ (render.node.get(), copy) << "the copy is kept between requests";
        }
        copy = render.node.get();
    }

    // A newer module of the effect: the copy is opened again from it.
    live = openLive ("https://example.invalid/render-2.wasm");
    // 44100 differs from the first effect's 48000, so the rate check at the end can't pass on a
    // leftover value.
    live->prepareToPlay (44100, 256);
    const auto index = ask (R"({"frames": 441, "path": "data/p.wav"})");
    ASSERT_TRUE (answerOf (index).first);
    // The URL is checked rather than the pointer, since a newly opened node could land at the old
    // address.
    EXPECT_EQ (render.moduleUrl, "https://example.invalid/render-2.wasm");
    EXPECT_EQ (render.request.sampleRate, 44100) << "the live effect's rate";
}
} // namespace
