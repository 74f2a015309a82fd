/* A gain plug-in that also reports what it sees, for the bridge's tests. Built for wasm32, memory64
 * and shared-memory wasm32.
 *
 * Audio: every output channel is its input channel times the gain (both 32-bit and 64-bit
 * buffers); a missing input channel gives silence.
 *
 * Input events, each answered on the output list in order:
 *   notes, note expressions, MIDI, MIDI 2, gestures: echoed unchanged.
 *   param value / param mod: echoed with every field kept except header.flags, which carries the
 *     header size the guest saw (48 on wasm32, 56 on memory64). Param values also steer the plug-in:
 *       PARAM_GAIN            the gain for this block onwards
 *       PARAM_POISON          non-zero: the first 8 samples of every output channel become
 *                             99.99, -99.99, 100, -100, +inf, -inf, NaN, 1e30
 *       PARAM_SYSEX_OUT       push a SysEx of `value` bytes (byte i = i & 0x7f)
 *       PARAM_MOVE_OUTPUTS    non-zero: write the output into buffers of the plug-in's own and point
 *                             audio_outputs[0].data32 at them
 *       PARAM_REPORT_ACTIVATE push a param value PARAM_RESULT whose value is what try_push answered
 *                             when the plug-in tried to push during its last activate
 *       PARAM_TRAP            trap (after the block's output was written)
 *       PARAM_REPORT_HOST     push a SysEx holding the host's name, vendor, url and version joined
 *                             by '|' (a missing string reads "<null>")
 *   SysEx: echoed with the same bytes.
 *   After every SysEx push (echo or PARAM_SYSEX_OUT) a param value PARAM_RESULT follows whose value
 *   is 1 when try_push answered true, else 0.
 * Transport: when the process has one, it is pushed first, unchanged.
 */
#include <clap/clap.h>
#include <stdint.h>
#ifdef WASM_GUEST_FREESTANDING
#include "freestanding.h"
#else
#include <stdlib.h>
#include <string.h>
#endif

#ifdef WASM_GUEST_SHARED
void wasi_thread_start(int32_t tid, void* arg)
{
    (void) tid;
    (void) arg;
}
#endif

enum {
    PARAM_GAIN = 1,
    PARAM_POISON = 2,
    PARAM_SYSEX_OUT = 3,
    PARAM_RESULT = 4,
    PARAM_MOVE_OUTPUTS = 5,
    PARAM_REPORT_ACTIVATE = 6,
    PARAM_TRAP = 7,
    PARAM_REPORT_HOST = 8,
};

#define MAX_CHANNELS 8
#define OWN_FRAMES_MAX 65536u

typedef struct Gain {
    clap_plugin_t plugin;
    const clap_host_t* host;
    double gain;
    int poison;
    int moveOutputs;
    uint32_t maxFrames;
    float* ownChannels[MAX_CHANNELS];
    float* ownArray[MAX_CHANNELS];
    const clap_output_events_t* lastOut; /* the list of the last process, kept to push from activate */
    int activatePushResult;
    int trap;
} Gain;

static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_UTILITY, 0 };
static const clap_plugin_descriptor_t descriptor = {
    CLAP_VERSION_INIT, "test.gain", "Test Gain", "Quorvane Tests", "https://example.invalid/gain", 0, 0,
    "1.0.0", "Multiplies by a gain and reports its events", features,
};

static Gain* self(const clap_plugin_t* p) { return (Gain*) p->plugin_data; }

static bool gainInit(const clap_plugin_t* p)
{
    (void) p;
    return true;
}

static void gainDestroy(const clap_plugin_t* p)
{
    Gain* g = self(p);
    for (int c = 0; c < MAX_CHANNELS; ++c)
        free(g->ownChannels[c]);
    free(g);
}

static bool gainActivate(const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames)
{
    (void) rate;
    (void) minFrames;
    Gain* g = self(p);
    /* Its own channel copies serve blocks of up to OWN_FRAMES_MAX frames: a host announcing a huge
       max_frames costs the plug-in no more than that. */
    g->maxFrames = maxFrames < OWN_FRAMES_MAX ? maxFrames : OWN_FRAMES_MAX;
    for (int c = 0; c < MAX_CHANNELS; ++c) {
        free(g->ownChannels[c]);
        g->ownChannels[c] = calloc(g->maxFrames ? g->maxFrames : 1, sizeof(float));
        g->ownArray[c] = g->ownChannels[c];
    }
    /* No process runs now: the bridge must refuse this push. */
    g->activatePushResult = -1;
    if (g->lastOut) {
        clap_event_param_gesture_t e = { { sizeof(e), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_GESTURE_BEGIN, 0 }, 77 };
        g->activatePushResult = g->lastOut->try_push(g->lastOut, &e.header) ? 1 : 0;
    }
    return true;
}

static void gainDeactivate(const clap_plugin_t* p) { (void) p; }
static bool gainStartProcessing(const clap_plugin_t* p)
{
    (void) p;
    return true;
}
static void gainStopProcessing(const clap_plugin_t* p) { (void) p; }
static void gainReset(const clap_plugin_t* p) { (void) p; }

static void pushResult(const clap_output_events_t* out, uint32_t time, double value)
{
    clap_event_param_value_t r;
    memset(&r, 0, sizeof(r));
    r.header.size = sizeof(r);
    r.header.time = time;
    r.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    r.header.type = CLAP_EVENT_PARAM_VALUE;
    r.param_id = PARAM_RESULT;
    r.note_id = -1;
    r.port_index = -1;
    r.channel = -1;
    r.key = -1;
    r.value = value;
    out->try_push(out, &r.header);
}

static void pushSysex(const clap_output_events_t* out, uint32_t time, uint16_t port, const uint8_t* data, uint32_t size)
{
    clap_event_midi_sysex_t s;
    memset(&s, 0, sizeof(s));
    s.header.size = sizeof(s);
    s.header.time = time;
    s.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    s.header.type = CLAP_EVENT_MIDI_SYSEX;
    s.port_index = port;
    s.buffer = data;
    s.size = size;
    pushResult(out, time, out->try_push(out, &s.header) ? 1.0 : 0.0);
}

static void handleParam(Gain* g, const clap_event_param_value_t* e, const clap_output_events_t* out)
{
    clap_event_param_value_t echo = *e;
    echo.header.flags = e->header.size;
    out->try_push(out, &echo.header);

    if (e->header.type != CLAP_EVENT_PARAM_VALUE)
        return;
    switch (e->param_id) {
    case PARAM_GAIN: g->gain = e->value; break;
    case PARAM_POISON: g->poison = e->value != 0.0; break;
    case PARAM_MOVE_OUTPUTS: g->moveOutputs = e->value != 0.0; break;
    case PARAM_SYSEX_OUT: {
        uint32_t size = (uint32_t) e->value;
        uint8_t* data = malloc(size ? size : 1);
        for (uint32_t i = 0; i < size; ++i)
            data[i] = (uint8_t) (i & 0x7f);
        pushSysex(out, e->header.time, 0, data, size);
        free(data);
        break;
    }
    case PARAM_REPORT_ACTIVATE: pushResult(out, e->header.time, (double) g->activatePushResult); break;
    case PARAM_TRAP: g->trap = 1; break;
    case PARAM_REPORT_HOST: {
        const char* parts[4] = { g->host->name, g->host->vendor, g->host->url, g->host->version };
        uint8_t text[1024];
        uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const char* part = parts[k] ? parts[k] : "<null>";
            if (k && n < sizeof(text))
                text[n++] = '|';
            while (*part && n < sizeof(text))
                text[n++] = (uint8_t) *part++;
        }
        pushSysex(out, e->header.time, 0, text, n);
        break;
    }
    default: break;
    }
}

static void applyGain(Gain* g, const clap_process_t* process)
{
    const uint32_t frames = process->frames_count;
    for (uint32_t b = 0; b < process->audio_outputs_count; ++b) {
        clap_audio_buffer_t* out = &process->audio_outputs[b];
        const clap_audio_buffer_t* in = b < process->audio_inputs_count ? &process->audio_inputs[b] : 0;
        if (b == 0 && g->moveOutputs && out->data32 && out->channel_count <= MAX_CHANNELS && frames <= g->maxFrames)
            out->data32 = g->ownArray;
        for (uint32_t c = 0; c < out->channel_count; ++c) {
            if (out->data32) {
                const float* src = in && in->data32 && c < in->channel_count ? in->data32[c] : 0;
                float* dst = out->data32[c];
                for (uint32_t i = 0; i < frames; ++i)
                    dst[i] = src ? (float) (src[i] * g->gain) : 0.0f;
                if (g->poison) {
                    static const float pattern[8] = { 99.99f, -99.99f, 100.0f, -100.0f, __builtin_inff(), -__builtin_inff(),
                                                      __builtin_nanf(""), 1e30f };
                    for (uint32_t i = 0; i < 8 && i < frames; ++i)
                        dst[i] = pattern[i];
                }
            }
            if (out->data64) {
                const double* src = in && in->data64 && c < in->channel_count ? in->data64[c] : 0;
                double* dst = out->data64[c];
                for (uint32_t i = 0; i < frames; ++i)
                    dst[i] = src ? src[i] * g->gain : 0.0;
                if (g->poison) {
                    static const double pattern[8] = { 99.99, -99.99, 100.0, -100.0, __builtin_inf(), -__builtin_inf(),
                                                       __builtin_nan(""), 1e300 };
                    for (uint32_t i = 0; i < 8 && i < frames; ++i)
                        dst[i] = pattern[i];
                }
            }
        }
    }
}

static clap_process_status gainProcess(const clap_plugin_t* p, const clap_process_t* process)
{
    Gain* g = self(p);
    const clap_input_events_t* in = process->in_events;
    const clap_output_events_t* out = process->out_events;
    g->lastOut = out;

    if (process->transport)
        out->try_push(out, &process->transport->header);

    const uint32_t count = in->size(in);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t* e = in->get(in, i);
        if (!e || e->space_id != CLAP_CORE_EVENT_SPACE_ID)
            continue;
        switch (e->type) {
        case CLAP_EVENT_PARAM_VALUE:
        case CLAP_EVENT_PARAM_MOD: handleParam(g, (const clap_event_param_value_t*) e, out); break;
        case CLAP_EVENT_MIDI_SYSEX: {
            const clap_event_midi_sysex_t* s = (const clap_event_midi_sysex_t*) e;
            pushSysex(out, e->time, s->port_index, s->buffer, s->size);
            break;
        }
        default: out->try_push(out, e); break;
        }
    }
    /* get at or past the end answers null, also for indices that are negative as signed numbers */
    if (in->get(in, count) != 0 || in->get(in, count + 1) != 0 || in->get(in, 0x80000000u) != 0
        || in->get(in, 0xffffffffu) != 0)
        pushResult(out, 0, -2.0);

    applyGain(g, process);
    if (g->trap)
        __builtin_trap();
    return CLAP_PROCESS_CONTINUE;
}

static const void* gainGetExtension(const clap_plugin_t* p, const char* id)
{
    (void) p;
    (void) id;
    return 0;
}
static void gainOnMainThread(const clap_plugin_t* p) { (void) p; }

/* ---- factory and entry ------------------------------------------------------------------------ */

static uint32_t factoryCount(const clap_plugin_factory_t* f)
{
    (void) f;
    return 1;
}
static const clap_plugin_descriptor_t* factoryDescriptor(const clap_plugin_factory_t* f, uint32_t index)
{
    (void) f;
    return index == 0 ? &descriptor : 0;
}
static const clap_plugin_t* factoryCreate(const clap_plugin_factory_t* f, const clap_host_t* host, const char* id)
{
    (void) f;
    if (strcmp(id, descriptor.id) != 0)
        return 0;
    Gain* g = calloc(1, sizeof(Gain));
    g->host = host;
    g->gain = 1.0;
    g->plugin.desc = &descriptor;
    g->plugin.plugin_data = g;
    g->plugin.init = gainInit;
    g->plugin.destroy = gainDestroy;
    g->plugin.activate = gainActivate;
    g->plugin.deactivate = gainDeactivate;
    g->plugin.start_processing = gainStartProcessing;
    g->plugin.stop_processing = gainStopProcessing;
    g->plugin.reset = gainReset;
    g->plugin.process = gainProcess;
    g->plugin.get_extension = gainGetExtension;
    g->plugin.on_main_thread = gainOnMainThread;
    return &g->plugin;
}

static const clap_plugin_factory_t factory = { factoryCount, factoryDescriptor, factoryCreate };

static bool entryInit(const char* path)
{
    (void) path;
    return true;
}
static void entryDeinit(void) {}
static const void* entryGetFactory(const char* id) { return strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : 0; }

const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, entryInit, entryDeinit, entryGetFactory };
