/* A CLAP effect for the hosted-effect tests: it records what each call saw and takes commands
 * through a parameter. Built at both widths and, for guest threads, with shared memory.
 *
 * Build switches (each with its default):
 *   NODE_RECORD=1    keep a record of the calls (0: a plain pass-through, for benchmarks)
 *   NODE_PORTS=2     0 no "clap.audio-ports"; 1 a stereo main input; 2 main and a stereo second
 *                    input; 3 main and a mono second input; 4 no input at all (an instrument)
 *   NODE_NOTES=1     0 no "clap.note-ports"; 1 a port for CLAP and MIDI that prefers CLAP;
 *                    2 a MIDI-only port; 3 a port for CLAP and MIDI that prefers MIDI
 *   NODE_PARAMS=1    0 no "clap.params"
 *   NODE_INIT_FAILS  the plug-in's init answers false
 *   NODE_BARE        a descriptor without vendor and version
 *   NODE_NO_PLUGINS  the factory lists no plug-in
 *
 * The factory lists two plug-ins; creating the second one traps.
 *
 * Audio: output channel c = main input channel c times the gain, plus second input channel c.
 *
 * The record (with NODE_RECORD) is the plug-in's state: save writes it, a load replaces it (a load
 * whose bytes begin with "reject" answers false and keeps it). One text line per call:
 *   "a <rate> <min> <max>"  activate          "s" / "x"  start / stop processing
 *   "m main=<0|1>"          on_main_thread (with the host's is_main_thread)
 *   "p f=<frames> st=<steady> aud=<is_audio_thread> ins=<count> [in<b>=<channels>/<mask>/<ch0[0]>/<ch1[0]>]...
 *    t=<transport> ev=<events>"   process
 *   "f main=<0|1> ev=<events>"    params flush
 * Samples and plain values are written times 1000, rounded. The transport is "-" or
 * "<flags>/<tempo>/<beats>/<seconds>/<bar start>/<bar>/<num>:<denom>/<loop start>/<loop end>" with
 * the fixed-point fields as they came. Events, separated by ",": "N<type>@<time>/<port>/<channel>/
 * <key>/<velocity>" (notes), "M@<time>/<port>/<b0>.<b1>.<b2>" (MIDI), "V@<time>/<id>/<value>"
 * (parameter values), "E<type>@<time>" (any other).
 *
 * Commands: a value of the parameter "Command" (id 100), in process or flush:
 *   1 request_callback three times         2 request_flush
 *   3 gesture begin, value 0.25 and gesture end of "Gain"
 *   4 trap                                 5 spin until the call's deadline
 *   6 (shared memory) a guest thread sends "thread 1" ... "thread 3" to the page
 *   7 send an empty message to the page    8 gesture begin, 600 values ending at 1.5, gesture end
 *                                            of "Gain"
 *   9 the next save writes "partial" and answers false
 *  18 the next save spins until the call's deadline
 *  10 (wasm32) write "written" into the file "/var/node.txt"
 *  11 set "Gain" to 1.5 by itself and ask the host to rescan the values
 *  12 gesture end, begin, begin, end of "Mode" (an end without a begin, a second begin)
 *  13 gesture begin of "Gain", never ended
 *  14 set "Gain" to 5 (beyond its range) by itself and ask the host to rescan the values
 *  15 report a latency of 3000000000 samples and tell the host
 *  16 send "from process" to the page       17 send 300 messages of 1024 zero bytes to the page
 *  40 send one message of 262144 bytes (byte i = i & 0xff) to the page, then one of 262145
 *  90 keep this call's output list: every later on_main_thread pushes a value of "Gain" into it
 *     (a push outside any process or flush, which the host refuses)
 *  91 the next load keeps its stream: every later on_main_thread reads a byte from it (a read
 *     outside any load, which the host refuses)
 * The page ("clap.webview/3"): the URI "/index.html"; resources "/index.html" and "/blob/<n>" (n
 * bytes, byte i = i & 0xff, "application/octet-stream"); each received message adds "r <size>".
 * "Latency" (id 20) and "Tail" (id 21) set the plug-in's latency and tail in samples and tell the
 * host that they changed. */
#include <clap/clap.h>
#include <clap/ext/draft/webview.h>
#include <stdint.h>
#ifdef WASM_GUEST_FREESTANDING
#include "freestanding.h"
#else
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#endif

#include "guest_stream.h"

#ifndef NODE_RECORD
#define NODE_RECORD 1
#endif
#ifndef NODE_PORTS
#define NODE_PORTS 2
#endif
#ifndef NODE_NOTES
#define NODE_NOTES 1
#endif
#ifndef NODE_PARAMS
#define NODE_PARAMS 1
#endif

enum {
    PARAM_GAIN = 1,
    PARAM_LATENCY = 20,
    PARAM_TAIL = 21,
    PARAM_COMMAND = 100,
};

/* ---- the record ------------------------------------------------------------------------------ */

typedef struct Record {
    char* data;
    uint32_t size, capacity;
} Record;

static const uint32_t recordLimit = 8u << 20;

static void recordBytes(Record* r, const char* s, uint32_t n)
{
    if (r->size + n > recordLimit)
        return;
    if (r->size + n > r->capacity) {
        uint32_t capacity = r->capacity ? r->capacity : 4096;
        while (capacity < r->size + n)
            capacity *= 2;
        char* grown = realloc(r->data, capacity);
        if (!grown)
            return;
        r->data = grown;
        r->capacity = capacity;
    }
    memcpy(r->data + r->size, s, n);
    r->size += n;
}

static void recordText(Record* r, const char* s) { recordBytes(r, s, (uint32_t) strlen(s)); }

__attribute__((unused)) static void recordSigned(Record* r, int64_t v)
{
    char digits[24];
    int n = 0;
    uint64_t u = v < 0 ? (uint64_t) 0 - (uint64_t) v : (uint64_t) v;
    do {
        digits[n++] = (char) ('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        recordText(r, "-");
    while (n)
        recordBytes(r, &digits[--n], 1);
}

/* Each text of `seps` followed by the matching value. */
__attribute__((unused)) static void recordList(Record* r, int n, const char* const* seps, const int64_t* values)
{
    for (int i = 0; i < n; ++i) {
        recordText(r, seps[i]);
        recordSigned(r, values[i]);
    }
}

__attribute__((unused)) static int64_t milli(double v) { return (int64_t) (v * 1000.0 + (v >= 0 ? 0.5 : -0.5)); }

/* ---- the plug-in ------------------------------------------------------------------------------ */

typedef struct Node {
    clap_plugin_t plugin;
    const clap_host_t* host;
    const clap_host_params_t* hostParams;
    const clap_host_latency_t* hostLatency;
    const clap_host_tail_t* hostTail;
    const clap_host_thread_check_t* threadCheck;
    const clap_host_webview_t* hostWebview;
    double gain;
    uint32_t latency, tail;
    int failNextSave; /* 1 answer false (command 9), 2 spin (command 18) */
    const clap_output_events_t* keptOut; /* command 90 */
    int keepNextStream;                  /* command 91 */
    const clap_istream_t* keptIn;
    Record record;
} Node;

static Node* self(const clap_plugin_t* p) { return (Node*) p->plugin_data; }

__attribute__((unused)) static int onMain(Node* n) { return n->threadCheck && n->threadCheck->is_main_thread(n->host); }
__attribute__((unused)) static int onAudio(Node* n) { return n->threadCheck && n->threadCheck->is_audio_thread(n->host); }

static void pushValue(const clap_output_events_t* out, clap_id id, double value)
{
    clap_event_param_value_t e;
    memset(&e, 0, sizeof(e));
    e.header.size = sizeof(e);
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.header.type = CLAP_EVENT_PARAM_VALUE;
    e.param_id = id;
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    out->try_push(out, &e.header);
}

static void pushGesture(const clap_output_events_t* out, clap_id id, uint16_t type)
{
    clap_event_param_gesture_t e = { { sizeof(e), 0, CLAP_CORE_EVENT_SPACE_ID, type, 0 }, id };
    out->try_push(out, &e.header);
}

#ifdef WASM_GUEST_SHARED
static void senderBody(void* arg)
{
    Node* n = arg;
    char text[] = "thread 0";
    for (char i = '1'; i <= '3'; ++i) {
        text[7] = i;
        n->hostWebview->send(n->host, text, sizeof(text) - 1);
    }
}
void wasi_thread_start(int32_t tid, void* arg);
#endif

static void command(Node* n, int code, const clap_output_events_t* out)
{
    switch (code) {
    case 1:
        for (int i = 0; i < 3; ++i)
            n->host->request_callback(n->host);
        break;
    case 2:
        if (n->hostParams)
            n->hostParams->request_flush(n->host);
        break;
    case 3:
        pushGesture(out, PARAM_GAIN, CLAP_EVENT_PARAM_GESTURE_BEGIN);
        pushValue(out, PARAM_GAIN, 0.25);
        pushGesture(out, PARAM_GAIN, CLAP_EVENT_PARAM_GESTURE_END);
        break;
    case 4: __builtin_trap();
    case 5: {
        volatile int forever = 1;
        while (forever) {
        }
        break;
    }
#ifdef WASM_GUEST_SHARED
    case 6:
        if (n->hostWebview)
            freestanding_thread_spawn(senderBody, n, 65536);
        break;
#endif
    case 7:
        if (n->hostWebview)
            n->hostWebview->send(n->host, "", 0);
        break;
    case 8:
        pushGesture(out, PARAM_GAIN, CLAP_EVENT_PARAM_GESTURE_BEGIN);
        for (int i = 1; i <= 600; ++i)
            pushValue(out, PARAM_GAIN, i * 0.0025);
        pushGesture(out, PARAM_GAIN, CLAP_EVENT_PARAM_GESTURE_END);
        break;
    case 9: n->failNextSave = 1; break;
    case 18: n->failNextSave = 2; break;
#ifndef WASM_GUEST_FREESTANDING
    case 10: {
        FILE* f = fopen("/var/node.txt", "w");
        if (f) {
            fputs("written", f);
            fclose(f);
        }
        break;
    }
#endif
    case 12:
        pushGesture(out, 2, CLAP_EVENT_PARAM_GESTURE_END);
        pushGesture(out, 2, CLAP_EVENT_PARAM_GESTURE_BEGIN);
        pushGesture(out, 2, CLAP_EVENT_PARAM_GESTURE_BEGIN);
        pushGesture(out, 2, CLAP_EVENT_PARAM_GESTURE_END);
        break;
    case 13: pushGesture(out, PARAM_GAIN, CLAP_EVENT_PARAM_GESTURE_BEGIN); break;
    case 16:
        if (n->hostWebview)
            n->hostWebview->send(n->host, "from process", 12);
        break;
    case 17: {
        static const char kilo[1024];
        for (int i = 0; i < 300 && n->hostWebview; ++i)
            n->hostWebview->send(n->host, kilo, sizeof(kilo));
        break;
    }
    case 40: {
        static unsigned char large[262145];
        for (uint32_t i = 0; i < sizeof(large); ++i)
            large[i] = (unsigned char) i;
        for (uint32_t size = 262144; size <= 262145 && n->hostWebview; ++size)
            n->hostWebview->send(n->host, large, size);
        break;
    }
    case 90: n->keptOut = out; break;
    case 91: n->keepNextStream = 1; break;
    case 11:
    case 14:
        n->gain = code == 11 ? 1.5 : 5.0;
        if (n->hostParams)
            n->hostParams->rescan(n->host, CLAP_PARAM_RESCAN_VALUES);
        break;
    case 15:
        n->latency = 3000000000u;
        if (n->hostLatency)
            n->hostLatency->changed(n->host);
        break;
    default: break;
    }
}

/* Records the events and obeys the parameter values among them. */
static void takeEvents(Node* n, const clap_input_events_t* in, const clap_output_events_t* out)
{
    Record* r = &n->record;
    (void) r;
    const uint32_t count = in->size(in);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t* e = in->get(in, i);
        if (!e)
            continue;
#if NODE_RECORD
        if (i)
            recordText(r, ",");
        if (e->space_id == CLAP_CORE_EVENT_SPACE_ID && (e->type == CLAP_EVENT_NOTE_ON || e->type == CLAP_EVENT_NOTE_OFF)) {
            const clap_event_note_t* note = (const clap_event_note_t*) e;
            const char* seps[] = { "N", "@", "/", "/", "/", "/" };
            const int64_t values[] = { e->type, e->time, note->port_index, note->channel, note->key, milli(note->velocity) };
            recordList(r, 6, seps, values);
        } else if (e->space_id == CLAP_CORE_EVENT_SPACE_ID && e->type == CLAP_EVENT_MIDI) {
            const clap_event_midi_t* midi = (const clap_event_midi_t*) e;
            const char* seps[] = { "M@", "/", "/", ".", "." };
            const int64_t values[] = { e->time, midi->port_index, midi->data[0], midi->data[1], midi->data[2] };
            recordList(r, 5, seps, values);
        } else if (e->space_id == CLAP_CORE_EVENT_SPACE_ID && e->type == CLAP_EVENT_PARAM_VALUE) {
            const clap_event_param_value_t* v = (const clap_event_param_value_t*) e;
            const char* seps[] = { "V@", "/", "/" };
            const int64_t values[] = { e->time, v->param_id, milli(v->value) };
            recordList(r, 3, seps, values);
        } else {
            const char* seps[] = { "E", "@" };
            const int64_t values[] = { e->type, e->time };
            recordList(r, 2, seps, values);
        }
#endif
        if (e->space_id != CLAP_CORE_EVENT_SPACE_ID || e->type != CLAP_EVENT_PARAM_VALUE)
            continue;
        const clap_event_param_value_t* v = (const clap_event_param_value_t*) e;
        switch (v->param_id) {
        case PARAM_GAIN: n->gain = v->value; break;
        case PARAM_LATENCY:
            n->latency = (uint32_t) v->value;
            if (n->hostLatency)
                n->hostLatency->changed(n->host);
            break;
        case PARAM_TAIL:
            n->tail = (uint32_t) v->value;
            if (n->hostTail)
                n->hostTail->changed(n->host);
            break;
        case PARAM_COMMAND: command(n, (int) v->value, out); break;
        default: break;
        }
    }
}

static bool nodeInit(const clap_plugin_t* p)
{
    Node* n = self(p);
    n->hostParams = n->host->get_extension(n->host, CLAP_EXT_PARAMS);
    n->hostLatency = n->host->get_extension(n->host, CLAP_EXT_LATENCY);
    n->hostTail = n->host->get_extension(n->host, CLAP_EXT_TAIL);
    n->threadCheck = n->host->get_extension(n->host, CLAP_EXT_THREAD_CHECK);
    n->hostWebview = n->host->get_extension(n->host, CLAP_EXT_WEBVIEW);
#ifdef NODE_INIT_FAILS
    return false;
#else
    return true;
#endif
}

static void nodeDestroy(const clap_plugin_t* p)
{
    Node* n = self(p);
    free(n->record.data);
    free(n);
}

static bool nodeActivate(const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames)
{
    Record* r = &self(p)->record;
    (void) r, (void) rate, (void) minFrames, (void) maxFrames;
#if NODE_RECORD
    const char* seps[] = { "a ", " ", " " };
    const int64_t values[] = { (int64_t) rate, minFrames, maxFrames };
    recordList(r, 3, seps, values);
    recordText(r, "\n");
#endif
    return true;
}

static void nodeDeactivate(const clap_plugin_t* p) { (void) p; }

static bool nodeStartProcessing(const clap_plugin_t* p)
{
    (void) p;
#if NODE_RECORD
    recordText(&self(p)->record, "s\n");
#endif
    return true;
}

static void nodeStopProcessing(const clap_plugin_t* p)
{
    (void) p;
#if NODE_RECORD
    recordText(&self(p)->record, "x\n");
#endif
}

static void nodeReset(const clap_plugin_t* p) { (void) p; }

#if NODE_RECORD
static void recordInput(Record* r, uint32_t b, const clap_audio_buffer_t* buffer)
{
    const char* seps[] = { " in", "=", "/" };
    const int64_t values[] = { b, buffer->channel_count, (int64_t) buffer->constant_mask };
    recordList(r, 3, seps, values);
    for (uint32_t c = 0; c < 2; ++c) {
        recordText(r, "/");
        if (c < buffer->channel_count && buffer->data32)
            recordSigned(r, milli(buffer->data32[c][0]));
        else
            recordText(r, "-");
    }
}

static void recordTransport(Record* r, const clap_event_transport_t* t)
{
    recordText(r, " t=");
    if (!t) {
        recordText(r, "-");
        return;
    }
    const char* seps[] = { "", "/", "/", "/", "/", "/", "/", ":", "/", "/" };
    const int64_t values[] = { t->flags,          milli(t->tempo), t->song_pos_beats,  t->song_pos_seconds, t->bar_start,
                               t->bar_number,     t->tsig_num,     t->tsig_denom,      t->loop_start_beats, t->loop_end_beats };
    recordList(r, 10, seps, values);
}
#endif

static clap_process_status nodeProcess(const clap_plugin_t* p, const clap_process_t* process)
{
    Node* n = self(p);
    Record* r = &n->record;
    (void) r;
#if NODE_RECORD
    const char* seps[] = { "p f=", " st=", " aud=", " ins=" };
    const int64_t values[] = { process->frames_count, process->steady_time, onAudio(n), process->audio_inputs_count };
    recordList(r, 4, seps, values);
    for (uint32_t b = 0; b < process->audio_inputs_count; ++b)
        recordInput(r, b, &process->audio_inputs[b]);
    recordTransport(r, process->transport);
    recordText(r, " ev=");
#endif
    takeEvents(n, process->in_events, process->out_events);
#if NODE_RECORD
    recordText(r, "\n");
#endif

    const uint32_t frames = process->frames_count;
    const clap_audio_buffer_t* main = process->audio_inputs_count > 0 ? &process->audio_inputs[0] : 0;
    const clap_audio_buffer_t* side = process->audio_inputs_count > 1 ? &process->audio_inputs[1] : 0;
    for (uint32_t b = 0; b < process->audio_outputs_count; ++b) {
        const clap_audio_buffer_t* out = &process->audio_outputs[b];
        for (uint32_t c = 0; c < out->channel_count && out->data32; ++c) {
            const float* a = b == 0 && main && c < main->channel_count && main->data32 ? main->data32[c] : 0;
            const float* s = b == 0 && side && c < side->channel_count && side->data32 ? side->data32[c] : 0;
            float* dst = out->data32[c];
            const float gain = (float) n->gain;
            for (uint32_t i = 0; i < frames; ++i)
                dst[i] = (a ? a[i] * gain : 0.0f) + (s ? s[i] : 0.0f);
        }
    }
    return CLAP_PROCESS_CONTINUE;
}

static void nodeOnMainThread(const clap_plugin_t* p)
{
    Node* n = self(p);
    if (n->keptOut)
        pushValue(n->keptOut, PARAM_GAIN, 0.5);
    if (n->keptIn) {
        char byte;
        n->keptIn->read(n->keptIn, &byte, 1);
    }
#if NODE_RECORD
    recordText(&n->record, "m main=");
    recordSigned(&n->record, onMain(n));
    recordText(&n->record, "\n");
#endif
}

/* ---- parameters -------------------------------------------------------------------------------- */

#if NODE_PARAMS
typedef struct ParamSpec {
    clap_id id;
    const char* name;
    uint32_t flags;
    double min, max, def;
} ParamSpec;

#define AUTO CLAP_PARAM_IS_AUTOMATABLE
#define STEP CLAP_PARAM_IS_STEPPED
static const ParamSpec paramSpecs[] = {
    { PARAM_GAIN, "Gain", AUTO, 0.0, 2.0, 1.0 },
    { 2, "Mode", AUTO | STEP, 0.0, 4.0, 0.0 },
    { 3, "Switch", AUTO | STEP, 0.0, 1.0, 0.0 },
    { 4, "Flat", AUTO, 5.0, 5.0, 5.0 },
    { 5, "Huge", STEP, -1.0e308, 1.0e308, 0.0 },
    { 6, "Inverted", STEP, 10.0, 0.0, 5.0 },
    { 7, "NotANumber", STEP, __builtin_nan(""), 1.0, __builtin_nan("") },
    { 8, "Infinite", STEP, -__builtin_inf(), __builtin_inf(), 0.0 },
    { 9, 0, 0, 0.0, 1.0, 0.5 }, /* a name and module that fill their whole buffers */
    { PARAM_LATENCY, "Latency", 0, 0.0, 100000.0, 64.0 },
    { PARAM_TAIL, "Tail", 0, 0.0, 4294967295.0, 24000.0 },
    { PARAM_COMMAND, "Command", STEP, 0.0, 100.0, 0.0 },
};
enum { paramCount = sizeof(paramSpecs) / sizeof(paramSpecs[0]) };

static uint32_t paramsCount(const clap_plugin_t* p)
{
    (void) p;
    return paramCount;
}

static bool paramsGetInfo(const clap_plugin_t* p, uint32_t index, clap_param_info_t* info)
{
    (void) p;
    if (index >= paramCount)
        return false;
    const ParamSpec* s = &paramSpecs[index];
    memset(info, 0, sizeof(*info));
    info->id = s->id;
    info->flags = s->flags;
    info->cookie = (void*) (uintptr_t) (0x1000 + s->id);
    if (s->name) {
        memcpy(info->name, s->name, strlen(s->name) + 1);
    } else {
        memset(info->name, 'L', sizeof(info->name));
        memset(info->module, 'M', sizeof(info->module));
    }
    info->min_value = s->min;
    info->max_value = s->max;
    info->default_value = s->def;
    return true;
}

static bool paramsGetValue(const clap_plugin_t* p, clap_id id, double* value)
{
    Node* n = self(p);
    if (id == PARAM_GAIN) {
        *value = n->gain;
        return true;
    }
    if (id == PARAM_LATENCY) {
        *value = n->latency;
        return true;
    }
    for (uint32_t i = 0; i < paramCount; ++i)
        if (paramSpecs[i].id == id) {
            *value = paramSpecs[i].def;
            return true;
        }
    return false;
}

static bool paramsValueToText(const clap_plugin_t* p, clap_id id, double value, char* text, uint32_t capacity)
{
    (void) p;
    if (id == 2 && capacity >= 8) {
        memcpy(text, "mode ", 5);
        text[5] = (char) ('0' + ((int) value) % 10);
        text[6] = 0;
        return true;
    }
    if (id == 9) {
        memset(text, 'T', capacity); /* no terminator */
        return true;
    }
    return false;
}

static bool paramsTextToValue(const clap_plugin_t* p, clap_id id, const char* text, double* value)
{
    (void) p;
    if (id == 2 && strncmp(text, "mode ", 5) == 0 && text[5] >= '0' && text[5] <= '9') {
        *value = text[5] - '0';
        return true;
    }
    return false;
}

static void paramsFlush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out)
{
    Node* n = self(p);
    (void) n;
#if NODE_RECORD
    recordText(&n->record, "f main=");
    recordSigned(&n->record, onMain(n));
    recordText(&n->record, " ev=");
#endif
    takeEvents(n, in, out);
#if NODE_RECORD
    recordText(&n->record, "\n");
#endif
}

static const clap_plugin_params_t paramsExt = { paramsCount, paramsGetInfo, paramsGetValue, paramsValueToText, paramsTextToValue, paramsFlush };
#endif

/* ---- state, latency, tail, ports -------------------------------------------------------------- */

static bool stateSave(const clap_plugin_t* p, const clap_ostream_t* stream)
{
    Node* n = self(p);
    if (n->failNextSave == 2) {
        volatile int forever = 1;
        while (forever) {
        }
    }
    if (n->failNextSave) {
        n->failNextSave = 0;
        stream->write(stream, "partial", 7);
        return false;
    }
    return guest_write_all(stream, n->record.data, n->record.size);
}

static bool stateLoad(const clap_plugin_t* p, const clap_istream_t* stream)
{
    Node* n = self(p);
    if (n->keepNextStream) {
        n->keepNextStream = 0;
        n->keptIn = stream;
    }
    Record loaded = { 0, 0, 0 };
    char chunk[700];
    for (;;) {
        const int64_t got = stream->read(stream, chunk, sizeof(chunk));
        if (got < 0) {
            free(loaded.data);
            return false;
        }
        if (got == 0)
            break;
        recordBytes(&loaded, chunk, (uint32_t) got);
    }
    if (loaded.size >= 6 && memcmp(loaded.data, "reject", 6) == 0) {
        free(loaded.data);
        return false;
    }
    free(n->record.data);
    n->record = loaded;
    return true;
}

static const clap_plugin_state_t stateExt = { stateSave, stateLoad };

static uint32_t latencyGet(const clap_plugin_t* p) { return self(p)->latency; }
static const clap_plugin_latency_t latencyExt = { latencyGet };

static uint32_t tailGet(const clap_plugin_t* p) { return self(p)->tail; }
static const clap_plugin_tail_t tailExt = { tailGet };

#if NODE_PORTS != 0
static uint32_t audioPortsCount(const clap_plugin_t* p, bool isInput)
{
    (void) p;
    if (!isInput)
        return 1;
    return NODE_PORTS == 4 ? 0 : NODE_PORTS == 1 ? 1 : 2;
}

static bool audioPortsGet(const clap_plugin_t* p, uint32_t index, bool isInput, clap_audio_port_info_t* info)
{
    if (index >= audioPortsCount(p, isInput))
        return false;
    memset(info, 0, sizeof(*info));
    info->id = index;
    memcpy(info->name, index ? "Sidechain" : "Main", index ? 10 : 5);
    info->flags = index ? 0 : CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = isInput && index == 1 && NODE_PORTS == 3 ? 1 : 2;
    info->port_type = info->channel_count == 2 ? CLAP_PORT_STEREO : CLAP_PORT_MONO;
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

static const clap_plugin_audio_ports_t audioPortsExt = { audioPortsCount, audioPortsGet };
#endif

#if NODE_NOTES != 0
static uint32_t notePortsCount(const clap_plugin_t* p, bool isInput)
{
    (void) p;
    return isInput ? 1 : 0;
}

static bool notePortsGet(const clap_plugin_t* p, uint32_t index, bool isInput, clap_note_port_info_t* info)
{
    (void) p;
    if (!isInput || index != 0)
        return false;
    memset(info, 0, sizeof(*info));
    memcpy(info->name, "Notes", 6);
    info->supported_dialects = NODE_NOTES == 2 ? CLAP_NOTE_DIALECT_MIDI : CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
    info->preferred_dialect = NODE_NOTES == 1 ? CLAP_NOTE_DIALECT_CLAP : CLAP_NOTE_DIALECT_MIDI;
    return true;
}

static const clap_plugin_note_ports_t notePortsExt = { notePortsCount, notePortsGet };
#endif

/* ---- the page ---------------------------------------------------------------------------------- */

static int32_t webviewGetUri(const clap_plugin_t* p, char* uri, uint32_t capacity)
{
    (void) p;
    static const char text[] = "/index.html";
    if (capacity >= sizeof(text))
        memcpy(uri, text, sizeof(text));
    return (int32_t) sizeof(text);
}

static void copyText(char* to, uint32_t capacity, const char* text)
{
    const uint32_t n = (uint32_t) strlen(text);
    if (capacity > n)
        memcpy(to, text, n + 1);
}

static bool webviewGetResource(const clap_plugin_t* p, const char* path, char* mime, uint32_t mimeCapacity, const clap_ostream_t* stream)
{
    (void) p;
    if (strcmp(path, "/index.html") == 0) {
        static const char page[] = "<!doctype html><title>Node Recorder</title><p>recorder</p>";
        copyText(mime, mimeCapacity, "text/html");
        return stream->write(stream, page, sizeof(page) - 1) == (int64_t) sizeof(page) - 1;
    }
    if (strncmp(path, "/blob/", 6) != 0)
        return false;
    const char* digits = path + 6;
    uint32_t size = 0;
    while (*digits >= '0' && *digits <= '9')
        size = size * 10 + (uint32_t) (*digits++ - '0');
    copyText(mime, mimeCapacity, "application/octet-stream");
    uint8_t chunk[4096];
    for (uint32_t done = 0; done < size;) {
        uint32_t n = size - done < sizeof(chunk) ? size - done : (uint32_t) sizeof(chunk);
        for (uint32_t i = 0; i < n; ++i)
            chunk[i] = (uint8_t) ((done + i) & 0xff);
        const int64_t written = stream->write(stream, chunk, n);
        if (written <= 0)
            return false;
        done += (uint32_t) written;
    }
    return true;
}

static bool webviewReceive(const clap_plugin_t* p, const void* buffer, uint32_t size)
{
    (void) buffer;
    Record* r = &self(p)->record;
    (void) r, (void) size;
#if NODE_RECORD
    recordText(r, "r ");
    recordSigned(r, size);
    recordText(r, "\n");
#endif
    return true;
}

static const clap_plugin_webview_t webviewExt = { webviewGetUri, webviewGetResource, webviewReceive };

static const void* nodeGetExtension(const clap_plugin_t* p, const char* id)
{
    (void) p;
    if (strcmp(id, CLAP_EXT_WEBVIEW) == 0)
        return &webviewExt;
#if NODE_PARAMS
    if (strcmp(id, CLAP_EXT_PARAMS) == 0)
        return &paramsExt;
#endif
#if NODE_PORTS != 0
    if (strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0)
        return &audioPortsExt;
#endif
#if NODE_NOTES != 0
    if (strcmp(id, CLAP_EXT_NOTE_PORTS) == 0)
        return &notePortsExt;
#endif
    if (strcmp(id, CLAP_EXT_STATE) == 0)
        return &stateExt;
    if (strcmp(id, CLAP_EXT_LATENCY) == 0)
        return &latencyExt;
    if (strcmp(id, CLAP_EXT_TAIL) == 0)
        return &tailExt;
    return 0;
}

/* ---- factory and entry ------------------------------------------------------------------------ */

static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, 0 };
static const clap_plugin_descriptor_t descriptors[2] = {
#ifdef NODE_BARE
    { CLAP_VERSION_INIT, "test.node.recorder", "Node Recorder", 0, 0, 0, 0, 0, 0, features },
#else
    { CLAP_VERSION_INIT, "test.node.recorder", "Node Recorder", "Quorvane Tests", 0, 0, 0, "1.2.3", 0, features },
#endif
    { CLAP_VERSION_INIT, "test.node.second", "Node Second", "Quorvane Tests", 0, 0, 0, "9.9.9", 0, features },
};

static uint32_t factoryCount(const clap_plugin_factory_t* f)
{
    (void) f;
#ifdef NODE_NO_PLUGINS
    return 0;
#else
    return 2;
#endif
}

static const clap_plugin_descriptor_t* factoryDescriptor(const clap_plugin_factory_t* f, uint32_t index)
{
    (void) f;
    return index < 2 ? &descriptors[index] : 0;
}

static const clap_plugin_t* factoryCreate(const clap_plugin_factory_t* f, const clap_host_t* host, const char* id)
{
    (void) f;
    if (strcmp(id, descriptors[1].id) == 0)
        __builtin_trap(); /* only the first plug-in of a bundle is ever made */
    if (strcmp(id, descriptors[0].id) != 0)
        return 0;
    Node* n = calloc(1, sizeof(Node));
    n->host = host;
    n->gain = 1.0;
    n->latency = 64;
    n->tail = 24000;
    n->plugin.desc = &descriptors[0];
    n->plugin.plugin_data = n;
    n->plugin.init = nodeInit;
    n->plugin.destroy = nodeDestroy;
    n->plugin.activate = nodeActivate;
    n->plugin.deactivate = nodeDeactivate;
    n->plugin.start_processing = nodeStartProcessing;
    n->plugin.stop_processing = nodeStopProcessing;
    n->plugin.reset = nodeReset;
    n->plugin.process = nodeProcess;
    n->plugin.get_extension = nodeGetExtension;
    n->plugin.on_main_thread = nodeOnMainThread;
    return &n->plugin;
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
