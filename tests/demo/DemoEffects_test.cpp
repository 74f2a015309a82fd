// The demo plug-ins through the bridge: what each declares and serves as its page, the sound each
// makes, their saved state, the page's moves as the host hears them, and the synthesizer's notes.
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
// What one demo is expected to declare. `title` is searched for in the page's HTML, and
// `instrument` turns round the expected audio and note ports.
struct Demo
{
    const char* file;
    const char* id;
    uint32_t params;
    const char* title;
    bool instrument;
};

const Demo demos[] = {
    { "demo_gainpan.wasm", "com.quorvane.demo.gainpan", 2, "<title>Gain Pan</title>", false },
    { "demo_filter.wasm", "com.quorvane.demo.filter", 3, "<title>Filter</title>", false },
    { "demo_delay.wasm", "com.quorvane.demo.delay", 3, "<title>Delay</title>", false },
    { "demo_synth.wasm", "com.quorvane.demo.synth", 4, "<title>Synth</title>", true },
};

struct DemoEffects : ::testing::Test
{
    // Runs before each test, ahead of any BridgedPlugin. A failed assertion here keeps the test's
    // body from running.
    void SetUp() override { ASSERT_TRUE (wclap_global_init (2000)); }
};

/** A sine of `hz` at 48 kHz into both input channels, starting at sample `offset`. */
void sine (BridgedPlugin& p, double hz, uint32_t frames, uint32_t offset = 0)
{
    // Writes only the first `frames` samples. The offset carries the phase across blocks: at 1 kHz
    // a cycle is 48 samples, so a second block of 512 has to start 32 samples into a cycle or the
    // signal would jump.
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            p.in32[c][i] = (float) std::sin (2.0 * M_PI * hz * (offset + i) / 48000.0);
}

// The largest absolute sample in [from, to). An empty range gives 0, and `to` must not pass the
// end of `v`.
float peak (const std::vector<float>& v, uint32_t from, uint32_t to)
{
    float m = 0.0f;
    for (uint32_t i = from; i < to; ++i)
        m = std::max (m, std::fabs (v[i]));
    return m;
}

/** The level of a sine of `hz` in `v[from, to)` at 48 kHz (Hann-windowed Goertzel): its amplitude. */
double levelAt (const std::vector<float>& v, uint32_t from, uint32_t to, double hz)
{
    const double w = 2.0 * M_PI * hz / 48000.0;
    double s1 = 0.0, s2 = 0.0, windowSum = 0.0;
    // The range needs at least two samples, because the window divides by n - 1.
    const uint32_t n = to - from;
    for (uint32_t i = 0; i < n; ++i)
    {
        // The window fades to zero at both ends, which keeps a loud note from leaking into the
        // reading at another note's frequency.
        const double window = 0.5 - 0.5 * std::cos (2.0 * M_PI * i / (n - 1));
        windowSum += window;
        const double s0 = v[from + i] * window + 2.0 * std::cos (w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The last two states of the recurrence give the real and imaginary parts at `hz`. A sine of
    // amplitude A has a magnitude of about A * windowSum / 2, hence the scaling below. For 3600
    // samples windowSum is 1799.5, so a full-scale sine measures about 900 before scaling and 1
    // after.
    const double re = s1 - s2 * std::cos (w), im = s2 * std::sin (w);
    return 2.0 * std::sqrt (re * re + im * im) / windowSum;
}

// Equal temperament from key 69 at 440 Hz: key 81 gives 880 Hz and key 76 about 659.3 Hz.
double hzOf (int key) { return 440.0 * std::pow (2.0, (key - 69) / 12.0); }

// `time` is a sample offset within the next process call. A note_id of -1 means the note has no
// id, so a note off has to find its note by port, channel and key.
void addNote (quorvane::test::InputEventList& in, uint16_t type, uint32_t time, int16_t key, double velocity = 1.0)
{
    clap_event_note_t e {};
    e.header = { sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, type, 0 };
    e.note_id = -1;
    e.port_index = 0;
    e.channel = 0;
    e.key = key;
    e.velocity = velocity;
    in.add (e);
}

// The low four bits of `status` are the channel, so 0x90 and 0x91 are both note ons, on different
// channels.
void addMidi (quorvane::test::InputEventList& in, uint32_t time, uint8_t status, uint8_t a, uint8_t b)
{
    clap_event_midi_t e {};
    e.header = { sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0 };
    e.data[0] = status;
    e.data[1] = a;
    e.data[2] = b;
    in.add (e);
}

/** Hands the plug-in a text as its page sends it. */
bool fromPage (BridgedPlugin& p, const std::string& text)
{
    // The length leaves out the terminating zero. The result is the plug-in's own answer, so false
    // means it refused the text.
    auto* webview = static_cast<const clap_plugin_webview_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_WEBVIEW));
    return webview->receive (p.plugin, text.data(), (uint32_t) text.size());
}

/** The parameter events the plug-in put out, as text: "begin 1", "value 1 0.5", "end 1". */
std::vector<std::string> heard (const quorvane::test::OutputEventRecorder& out)
{
    // Keeps the order in which the events came out and skips other event types. %g prints at most
    // six significant digits, so 0.5 stays "0.5" and 2000 has no decimals.
    std::vector<std::string> texts;
    for (const auto& e : out.events)
    {
        const auto type = e.header().type;
        if (type == CLAP_EVENT_PARAM_GESTURE_BEGIN || type == CLAP_EVENT_PARAM_GESTURE_END)
            texts.push_back ((type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? "begin " : "end ")
                             + std::to_string (e.as<clap_event_param_gesture_t>().param_id));
        else if (type == CLAP_EVENT_PARAM_VALUE)
        {
            char text[64];
            std::snprintf (text, sizeof text, "value %u %g", e.as<clap_event_param_value_t>().param_id,
                           e.as<clap_event_param_value_t>().value);
            texts.push_back (text);
        }
    }
    return texts;
}

std::string collect (const clap_plugin_webview_t* webview, const clap_plugin_t* plugin, const char* path, std::string& mime)
{
    std::string bytes;
    // A lambda without captures can serve as the C callback, so the string travels through ctx.
    // Returning the full size tells the plug-in that everything was taken.
    clap_ostream_t stream { &bytes, [] (const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t {
                               static_cast<std::string*> (s->ctx)->append (static_cast<const char*> (data), size);
                               return (int64_t) size;
                           } };
    char type[64] = {};
    // On refusal `mime` keeps its old value, and the marker text returned can't be confused with a
    // resource that is merely empty.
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
            // Infos are fetched by index but values by the id found in the info. Nothing has been
            // set yet, so each value must equal its default.
            ASSERT_TRUE (params->get_value (p.plugin, info.id, &value));
            EXPECT_EQ (value, info.default_value);
        }

        // Effects: stereo in and out. The instrument: stereo out, no audio in, and one note port
        // that takes CLAP's notes (preferred) or MIDI.
        auto* ports = static_cast<const clap_plugin_audio_ports_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_AUDIO_PORTS));
        ASSERT_NE (ports, nullptr);
        EXPECT_EQ (ports->count (p.plugin, true), demo.instrument ? 0u : 1u);
        ASSERT_EQ (ports->count (p.plugin, false), 1u);
        clap_audio_port_info_t port {};
        ASSERT_TRUE (ports->get (p.plugin, 0, false, &port));
        EXPECT_EQ (port.channel_count, 2u);
        // For the instrument, asking for input port 0 must fail as well as the count being zero.
        EXPECT_EQ (ports->get (p.plugin, 0, true, &port), ! demo.instrument);
        auto* notes = static_cast<const clap_plugin_note_ports_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_NOTE_PORTS));
        // An effect must not offer the note ports extension at all; one with no ports in it would
        // fail here.
        EXPECT_EQ (notes != nullptr, demo.instrument);
        if (notes != nullptr)
        {
            ASSERT_EQ (notes->count (p.plugin, true), 1u);
            EXPECT_EQ (notes->count (p.plugin, false), 0u);
            clap_note_port_info_t info {};
            ASSERT_TRUE (notes->get (p.plugin, 0, true, &info));
            // Compared for equality, so an additional dialect fails the test just as a missing one
            // does.
            EXPECT_EQ (info.supported_dialects, (uint32_t) (CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI));
            EXPECT_EQ (info.preferred_dialect, (uint32_t) CLAP_NOTE_DIALECT_CLAP);
        }

        auto* webview = static_cast<const clap_plugin_webview_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_WEBVIEW));
        ASSERT_NE (webview, nullptr);
        char uri[64] = {};
        ASSERT_GT (webview->get_uri (p.plugin, uri, sizeof uri), 0);
        EXPECT_STREQ (uri, "/ui/index.html");
        std::string mime;
        const auto page = collect (webview, p.plugin, uri, mime);
        EXPECT_EQ (mime, "text/html");
        EXPECT_NE (page.find (demo.title), std::string::npos);
        // A path the plug-in doesn't have must be refused rather than answered with an empty page.
        EXPECT_EQ (collect (webview, p.plugin, "/ui/missing.js", mime), "<refused>");
    }
}

TEST_F (DemoEffects, GainPanScalesAndPlacesTheSignal)
{
    BridgedPlugin p ("demo_gainpan.wasm", "com.quorvane.demo.gainpan", 512);
    ASSERT_TRUE (p.ok()) << p.error();
    const struct
    {
        // -6.0206 dB is 10^(-6.0206 / 20) = 0.5. The pan cases leave both sides at 1 in the centre
        // and give sqrt(2) = 1.41421 to the one side at either end.
        double gainDb, pan;
        float left, right;
    } cases[] = {
        { 0.0, 0.0, 1.0f, 1.0f },
        { -6.0206, 0.0, 0.5f, 0.5f },
        { 0.0, -1.0, 1.41421f, 0.0f },
        { 0.0, 1.0, 0.0f, 1.41421f },
    };
    // One instance runs all the cases, so each starts from the settings of the one before. The
    // first block takes up that change and only the second is measured.
    for (const auto& c : cases)
    {
        p.in.clear();
        p.in.addParam (0, c.gainDb);
        p.in.addParam (1, c.pan);
        sine (p, 1000.0, 512);
        p.process (512); // glides to the new setting
        p.in.clear();
        // Continues the sine where the first block ended. At 48 samples a cycle the crest falls
        // exactly on a sample, so the peak is the true amplitude.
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
        // A new instance for each case, so no filter memory or setting carries over.
        BridgedPlugin p ("demo_filter.wasm", "com.quorvane.demo.filter", 4800);
        ASSERT_TRUE (p.ok()) << p.error();
        p.in.addParam (0, c.cutoff);
        p.in.addParam (2, c.mode);
        sine (p, c.hz, 4800);
        p.process (4800);
        // The first 2400 samples, 50 ms, are left for the filter to settle. The rest still holds
        // two and a half cycles of the lowest tone, 50 Hz, so its crest is included.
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
    // A single full-scale sample at the start, so each echo shows up as one sample of its own.
    p.in32[0][0] = p.in32[1][0] = 1.0f;
    p.process (2048);
    EXPECT_EQ (p.out32[0][0], 0.0f);
    EXPECT_FLOAT_EQ (p.out32[0][480], 1.0f);
    EXPECT_FLOAT_EQ (p.out32[1][960], 0.5f); // fed back once
    // The range stops short of 480, where the first echo lies. Between the impulse and that echo
    // the output must be exactly zero.
    EXPECT_EQ (peak (p.out32[0], 1, 480), 0.0f);

    auto* state = static_cast<const clap_plugin_state_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_STATE));
    ASSERT_NE (state, nullptr);
    std::string saved;
    clap_ostream_t out { &saved, [] (const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t {
                            static_cast<std::string*> (s->ctx)->append (static_cast<const char*> (data), size);
                            return (int64_t) size;
                        } };
    ASSERT_TRUE (state->save (p.plugin, &out));

    // The state goes into a second instance, which has had no settings sent to it, so the values
    // read back can only come from the load.
    BridgedPlugin q ("demo_delay.wasm", "com.quorvane.demo.delay", 2048);
    ASSERT_TRUE (q.ok());
    // The bytes still to be read and the position in them, which has to survive from one read call
    // to the next.
    struct Reader
    {
        std::string bytes;
        size_t at = 0;
    } reader { saved };
    clap_istream_t in { &reader, [] (const clap_istream_t* s, void* data, uint64_t size) -> int64_t {
                           auto& r = *static_cast<Reader*> (s->ctx);
                           // Hands out no more than is left and returns 0 once everything is read,
                           // which tells the plug-in that the stream has ended.
                           const auto n = std::min<uint64_t> (size, r.bytes.size() - r.at);
                           std::memcpy (data, r.bytes.data() + r.at, n);
                           r.at += n;
                           return (int64_t) n;
                       } };
    auto* qState = static_cast<const clap_plugin_state_t*> (q.plugin->get_extension (q.plugin, CLAP_EXT_STATE));
    ASSERT_TRUE (qState->load (q.plugin, &in));
    auto* params = static_cast<const clap_plugin_params_t*> (q.plugin->get_extension (q.plugin, CLAP_EXT_PARAMS));
    // Starts at values different from the expected 10 and 1, so a get_value that wrote nothing
    // would be noticed.
    double time = 0, mix = 0;
    params->get_value (q.plugin, 0, &time);
    params->get_value (q.plugin, 2, &mix);
    EXPECT_EQ (time, 10.0);
    EXPECT_EQ (mix, 1.0);

    // A state of another kind is refused and changes nothing.
    Reader junk { "JUNKJUNKJUNK" };
    // The same stream now reads from another Reader, which starts at its own position 0.
    in.ctx = &junk;
    EXPECT_FALSE (qState->load (q.plugin, &in));
    params->get_value (q.plugin, 0, &time);
    EXPECT_EQ (time, 10.0);
}

TEST_F (DemoEffects, ThePagesMovesReachTheHostAsGesturesWithTheirLatestValue)
{
    // What the delay's page sends, with the host's flushes and process calls and a hidden page
    // between, and what the host hears from the plug-in.
    const struct
    {
        // Steps run in order. Moves between two flushes merge into the latest value, so "set 2
        // 0.25" then "set 2 0.75" comes out as 0.75 alone. When a gesture ends and restarts before
        // a flush, both edges are kept but 0.5 gives way to 0.6, which goes out inside the first
        // gesture.
        std::vector<std::string> steps;
        std::vector<std::string> heard;
    } cases[] = {
        { { "begin 1", "set 1 0.5", "end 1", "flush" }, { "begin 1", "value 1 0.5", "end 1" } },
        { { "begin 2", "set 2 0.25", "set 2 0.75", "end 2", "process" }, { "begin 2", "value 2 0.75", "end 2" } },
        { { "begin 1", "set 1 0.5", "flush", "set 1 0.6", "flush", "end 1", "flush" },
          { "begin 1", "value 1 0.5", "value 1 0.6", "end 1" } },
        { { "set 0 20", "flush" }, { "value 0 20" } },                                     // a move alone
        { { "begin 0", "set 0 5000", "end 0", "flush" }, { "begin 0", "value 0 2000", "end 0" } }, // kept in range
        { { "begin 1", "set 1 0.5", "end 1", "begin 1", "set 1 0.6", "flush", "end 1", "flush" },
          { "begin 1", "value 1 0.6", "end 1", "begin 1", "end 1" } }, // let go and taken again in between
        { { "begin 2", "set 2 0.3", "flush", "hide", "flush" }, { "begin 2", "value 2 0.3", "end 2" } }, // the page went
        { { "begin 2", "flush", "get", "flush" }, { "begin 2", "end 2" } }, // or loaded anew
        { { "end 1", "flush", "begin 1", "flush", "begin 1", "flush" }, { "begin 1" } }, // no end unbegun, no second begin
    };
    // Each case needs a fresh plug-in, because an open gesture or a waiting value would spill into
    // the next one.
    for (const auto& c : cases)
    {
        BridgedPlugin p ("demo_delay.wasm", "com.quorvane.demo.delay", 256);
        ASSERT_TRUE (p.ok()) << p.error();
        auto* params = static_cast<const clap_plugin_params_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_PARAMS));
        auto* gui = static_cast<const clap_plugin_gui_t*> (p.plugin->get_extension (p.plugin, CLAP_EXT_GUI));
        std::string trace;
        for (const auto& step : c.steps)
        {
            trace += step + "; ";
            if (step == "flush")
                params->flush (p.plugin, p.in.clapEvents(), p.out.clapEvents());
            else if (step == "process")
                p.process (256);
            else if (step == "hide")
                gui->hide (p.plugin);
            else
                ASSERT_TRUE (fromPage (p, step)) << step;
        }
        // The recorder gathers events over all the flushes of a case, so the comparison covers the
        // whole sequence and not just the last step.
        EXPECT_EQ (heard (p.out), c.heard) << trace;
        // Moves from the page arrive outside processing, so the plug-in has to ask the host to
        // collect them.
        EXPECT_FALSE (p.host.callsStartingWith ("params.request_flush").empty()) << trace;
    }

    // Texts that aren't the page's are refused and tell the host nothing.
    BridgedPlugin p ("demo_delay.wasm", "com.quorvane.demo.delay", 256);
    ASSERT_TRUE (p.ok()) << p.error();
    // The delay's ids are 0 to 2, so 3 is out of range. "noteon 60 1" is well formed but belongs
    // to the synthesizer's page, and an effect must refuse it.
    for (const char* text : { "set 3 1", "set 1", "set 1 x", "set 1 0.5 more", "begin", "begin 3", "end x", "noteon 60 1", "" })
        EXPECT_FALSE (fromPage (p, text)) << text;
    EXPECT_FALSE (fromPage (p, std::string (200, 's')));
    // A process call would bring out anything a refused text had left waiting.
    p.process (256);
    EXPECT_TRUE (heard (p.out).empty());
}

TEST_F (DemoEffects, TheSynthPlaysEachNoteAtItsPitchFromItsOwnSampleAndLetsItGo)
{
    BridgedPlugin p ("demo_synth.wasm", "com.quorvane.demo.synth", 4800);
    ASSERT_TRUE (p.ok()) << p.error();
    ASSERT_EQ (p.process (4800), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ (peak (p.out32[0], 0, 4800), 0.0f) << "silence before any note";

    p.in.addParam (1, 1.0);  // attack 1 ms
    p.in.addParam (2, 10.0); // release 10 ms
    p.in.addParam (3, 0.0);  // a pure sine
    // Both notes start on one sample inside the block, after the parameters above, which take
    // effect at sample 0. The second has half the velocity so that their levels can be compared.
    addNote (p.in, CLAP_EVENT_NOTE_ON, 1200, 69, 1.0);
    addNote (p.in, CLAP_EVENT_NOTE_ON, 1200, 76, 0.5);
    p.process (4800);
    EXPECT_EQ (peak (p.out32[0], 0, 1200), 0.0f) << "nothing before the notes' sample";
    EXPECT_GT (peak (p.out32[0], 1200, 1300), 0.01f);
    for (uint32_t c = 0; c < 2; ++c)
    {
        // Measuring starts at the notes' own sample; the silence before it would lower the
        // reading. Key 73, about 554 Hz, lies more than 100 Hz from both notes, far enough for the
        // window to tell them apart over 3600 samples.
        const double a = levelAt (p.out32[c], 1200, 4800, hzOf (69)), e = levelAt (p.out32[c], 1200, 4800, hzOf (76));
        EXPECT_GT (a, 0.05) << c;
        // The two keys sit at different places in the stereo field, so the ratio differs between
        // channels, and the tolerance has to cover both.
        EXPECT_NEAR (e / a, 0.5, 0.2) << c << ": the softer note is softer";
        EXPECT_LT (levelAt (p.out32[c], 1200, 4800, hzOf (73)), 0.005) << c << ": no other pitch";
    }
    EXPECT_GT (levelAt (p.out32[1], 1200, 4800, hzOf (76)), levelAt (p.out32[0], 1200, 4800, hzOf (76)))
        << "a higher key sits further right";

    // Let go at sample 100: 10 ms later the voices are done and write nothing more.
    p.in.clear();
    // The notes are held from the block before, so the list was cleared first; otherwise their
    // note ons would be sent again.
    addNote (p.in, CLAP_EVENT_NOTE_OFF, 100, 69, 0.0);
    addNote (p.in, CLAP_EVENT_NOTE_OFF, 100, 76, 0.0);
    p.process (4800);
    EXPECT_GT (peak (p.out32[0], 0, 100), 0.05f);
    // The release is 480 samples, and 48 * 12 = 576 allows 2 ms more. From sample 676 on the
    // output must be exactly zero, so a voice that merely fades to a tiny level fails.
    EXPECT_EQ (peak (p.out32[0], 100 + 48 * 12, 4800), 0.0f);
}

TEST_F (DemoEffects, TheSynthTakesMidiAndItsPageKeysAndGivesANewNoteTheOldestVoice)
{
    BridgedPlugin p ("demo_synth.wasm", "com.quorvane.demo.synth", 4800);
    ASSERT_TRUE (p.ok()) << p.error();
    p.in.addParam (2, 10.0);
    p.in.addParam (3, 0.0);
    // Skips the first 10 ms so that the attack doesn't lower the reading. The 4320 samples left
    // are enough to separate the closest pair tested below, keys 36 and 43 at about 65 and 98 Hz.
    const auto sounding = [&p] (int key) { return levelAt (p.out32[0], 480, 4800, hzOf (key)) > 0.01; };
    // Holds only for a block whose notes end at its start: the release set above takes 480
    // samples, well before 1200.
    const auto silentAfterRelease = [&p] { return peak (p.out32[0], 1200, 4800) == 0.0f; };

    const struct
    {
        // A row gives either three MIDI bytes each for on and off, or the two page texts. A null
        // page text selects the MIDI bytes, which must then be there.
        const char* what;
        std::vector<uint8_t> on, off; // MIDI
        const char* pageOn;
        const char* pageOff;
        int key;
    } cases[] = {
        { "MIDI", { 0x90, 60, 100 }, { 0x80, 60, 0 }, nullptr, nullptr, 60 },
        { "MIDI, a note on of velocity 0 ends it", { 0x91, 62, 90 }, { 0x91, 62, 0 }, nullptr, nullptr, 62 },
        { "MIDI, all notes off", { 0x90, 65, 90 }, { 0xb0, 123, 0 }, nullptr, nullptr, 65 },
        { "the page's keys", {}, {}, "noteon 64 0.8", "noteoff 64", 64 },
    };
    // All rows share one plug-in, so each has to end in silence before the next begins.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (c.pageOn != nullptr)
            ASSERT_TRUE (fromPage (p, c.pageOn));
        else
            addMidi (p.in, 0, c.on[0], c.on[1], c.on[2]);
        p.process (4800);
        EXPECT_TRUE (sounding (c.key));
        p.in.clear();
        if (c.pageOff != nullptr)
            ASSERT_TRUE (fromPage (p, c.pageOff));
        else
            addMidi (p.in, 0, c.off[0], c.off[1], c.off[2]);
        p.process (4800);
        EXPECT_TRUE (silentAfterRelease());
        p.in.clear();
    }

    // Eight keys a fifth apart take every voice; a ninth takes the oldest one's.
    const int keys[] = { 36, 43, 50, 57, 64, 71, 78, 85 };
    // Each note starts one sample after the last, which gives every voice a distinct age and makes
    // key 36 the oldest.
    for (uint32_t i = 0; i < 8; ++i)
        addNote (p.in, CLAP_EVENT_NOTE_ON, i, (int16_t) keys[i]);
    p.process (4800);
    for (const int key : keys)
        EXPECT_TRUE (sounding (key)) << key;
    p.in.clear();
    // The eight notes are still held, since no note off was sent, so no voice is free for this
    // key.
    addNote (p.in, CLAP_EVENT_NOTE_ON, 0, 96);
    p.process (4800);
    EXPECT_TRUE (sounding (96));
    EXPECT_FALSE (sounding (36));
    // Starts at 1 because keys[0] lost its voice; the other seven must go on undisturbed.
    for (size_t i = 1; i < 8; ++i)
        EXPECT_TRUE (sounding (keys[i])) << keys[i];

    // All sound off: silence from its sample on, without a release.
    p.in.clear();
    // Controller 120 cuts the sound at once, unlike 123 above, which lets the notes release. Eight
    // voices are sounding here, so exact silence from sample 0 shows that none of them faded out.
    addMidi (p.in, 0, 0xb0, 120, 0);
    p.process (4800);
    EXPECT_EQ (peak (p.out32[0], 0, 4800), 0.0f);
}
