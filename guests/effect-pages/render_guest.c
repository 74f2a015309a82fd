/* A generator for the offline render tests: its output tells which frame it is and what the host
 * told it.
 *
 * Output, per block of n frames: channel 0 frame i = (the count of frames processed since
 * activation + i) / 1024 (a ramp, exact in floats; the bridge zeroes samples of 100 or more, so it
 * reads back up to frame 102399); channel 1 = the "Level" parameter's value. With "NaN at" = k >= 0
 * the frame k is NaN on channel 0.
 *
 * Parameters: 1 "Latency" (samples, reported through "clap.latency" at activation), 2 "NaN at"
 * (-1: none), 3 "Slow" (stepped 0 ... 100: each block spins 2 ms for each step), 12 "Level"
 * (stepped, 0 ... 10).
 *
 * State: "latency=<n> nan=<n> slow=<n> level=<n>\n" followed by one line per processed block
 * "b <frames> <flags> <tempo x 1000> <beats> <seconds> <bar start> <bar> <num>/<denom>" with the
 * transport's fixed-point fields as they came ("b <frames> -" without a transport). A load reads
 * the first line's values and forgets the blocks. */
#include <clap/clap.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "guest_stream.h"

/* Produces a predictable signal and keeps a text record of its own processing. The entry point
   hands out the factory, which allocates one Gen for each instance, and the clap_plugin_t inside
   it leads back to that Gen through plugin_data. Parameter values live in the Gen: events from
   genProcess and paramsFlush reach them through takeEvents, and paramsValue reads them through the
   same id lookup. Each processed block adds a line to the log, which stateSave writes after the
   parameter line and stateLoad empties. The frame counter behind the ramp restarts on activation
   and on reset. */
enum { P_LATENCY = 1, P_NAN = 2, P_SLOW = 3, P_LEVEL = 12 };

typedef struct Gen {
    clap_plugin_t plugin;
    const clap_host_t* host;
    double latency, nanAt, slow, level;
    int64_t counter;
    /* The Gen owns this buffer: append allocates and grows it, and genDestroy frees it. Null until
       the first block is logged. */
    char* log;
    /* size is the length of the text without its terminator, while capacity counts all allocated
       bytes, so size + 1 <= capacity holds once there is a buffer. */
    size_t size, capacity;
} Gen;

static Gen* self(const clap_plugin_t* p) { return (Gen*) p->plugin_data; }

static void append(Gen* g, const char* text)
{
    const size_t n = strlen(text);
    /* The extra 1 is room for the terminator. With capacity 65536, size 65530 and a text of 20
       characters, 65551 bytes are needed and the buffer doubles to 131072. */
    if (g->size + n + 1 > g->capacity) {
        size_t capacity = g->capacity ? g->capacity * 2 : 65536;
        while (capacity < g->size + n + 1)
            capacity *= 2;
        /* The result goes into a variable of its own because a failed realloc leaves the old block
           allocated. The log then stays as it was and only this text is dropped. */
        char* grown = realloc(g->log, capacity);
        if (!grown)
            return;
        g->log = grown;
        g->capacity = capacity;
    }
    /* Copies the terminator too. The next append starts at size and so overwrites it, which keeps
       the log one continuous string. */
    memcpy(g->log + g->size, text, n + 1);
    g->size += n;
}

/* The one mapping from parameter id to field, used for both setting and reading. A new parameter
   needs a case here as well as a row in specs; an unknown id gives null, which callers must check. */
static double* paramSlot(Gen* g, clap_id id)
{
    switch (id) {
    case P_LATENCY: return &g->latency;
    case P_NAN: return &g->nanAt;
    case P_SLOW: return &g->slow;
    case P_LEVEL: return &g->level;
    default: return 0;
    }
}

/* Applies the events in list order, so the last value for a parameter wins. Event times are not
   looked at and values are not clamped to the ranges in specs. */
static void takeEvents(Gen* g, const clap_input_events_t* in)
{
    const uint32_t count = in->size(in);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t* e = in->get(in, i);
        /* Type numbers have a meaning only within their event space, so the space is compared
           before the header is cast to a parameter event. */
        if (e && e->space_id == CLAP_CORE_EVENT_SPACE_ID && e->type == CLAP_EVENT_PARAM_VALUE) {
            const clap_event_param_value_t* v = (const clap_event_param_value_t*) e;
            double* slot = paramSlot(g, v->param_id);
            if (slot)
                *slot = v->value;
        }
    }
}

static bool genInit(const clap_plugin_t* p) { (void) p; return true; }
static void genDestroy(const clap_plugin_t* p)
{
    /* The log is reached through the Gen, so it has to go first. Freeing a null log, when no block
       was ever processed, does nothing. */
    free(self(p)->log);
    free(self(p));
}
static bool genActivate(const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames)
{
    (void) rate, (void) minFrames, (void) maxFrames;
    /* Only the ramp starts over. Parameter values and the log survive, so a later save still lists
       the blocks of earlier activations. */
    self(p)->counter = 0;
    return true;
}
static void genDeactivate(const clap_plugin_t* p) { (void) p; }
static bool genStart(const clap_plugin_t* p) { (void) p; return true; }
static void genStop(const clap_plugin_t* p) { (void) p; }
static void genReset(const clap_plugin_t* p) { self(p)->counter = 0; }

static clap_process_status genProcess(const clap_plugin_t* p, const clap_process_t* process)
{
    Gen* g = self(p);
    /* Comes before everything else so that values arriving with this block already shape all of
       its frames, its delay and its level. */
    takeEvents(g, process->in_events);
    const clap_event_transport_t* t = process->transport;
    char line[256];
    /* A block may come without a transport. The tempo is rounded to the nearest thousandth by
       adding 0.5 before the cast, so 120.5 is logged as 120500. */
    if (t)
        snprintf(line, sizeof(line), "b %u %u %lld %lld %lld %lld %d %u/%u\n", process->frames_count, t->flags,
                 (long long) (t->tempo * 1000.0 + 0.5), (long long) t->song_pos_beats, (long long) t->song_pos_seconds,
                 (long long) t->bar_start, t->bar_number, t->tsig_num, t->tsig_denom);
    else
        snprintf(line, sizeof(line), "b %u -\n", process->frames_count);
    append(g, line);

    /* Below 0.5 the setting rounds to zero steps, so the clock is not touched at all. A value of 3
       gives 2000000 * 3 = 6000000 ns, a busy wait of 6 ms that keeps the thread occupied. */
    if (g->slow >= 0.5) {
        struct timespec start, now;
        const long long spin = 2000000LL * (long long) (g->slow + 0.5);
        clock_gettime(CLOCK_MONOTONIC, &start);
        do
            clock_gettime(CLOCK_MONOTONIC, &now);
        while ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) < spin);
    }
    for (uint32_t b = 0; b < process->audio_outputs_count; ++b) {
        const clap_audio_buffer_t* out = &process->audio_outputs[b];
        for (uint32_t i = 0; i < process->frames_count && out->data32; ++i) {
            /* The position is counted across blocks. With the counter at 4096 and "NaN at" 5000,
               the NaN lands on i = 904 of that block. */
            const int64_t frame = g->counter + i;
            /* The default of -1 fails the first test, so no frame matches. Otherwise frame 512,
               for example, becomes 0.5. */
            if (out->channel_count > 0)
                out->data32[0][i] = g->nanAt >= 0 && (double) frame == g->nanAt ? __builtin_nanf("") : (float) frame / 1024.0f;
            if (out->channel_count > 1)
                out->data32[1][i] = (float) g->level;
        }
    }
    /* Advanced after the loop over the outputs, so all output buffers of one block start at the
       same frame. */
    g->counter += process->frames_count;
    return CLAP_PROCESS_CONTINUE;
}

/* ---- parameters ---- */
typedef struct Spec {
    clap_id id;
    const char* name;
    uint32_t flags;
    double min, max, def;
} Spec;
/* The position in this table is the index a host enumerates by, which is not the id: index 3
   describes id 12. The three numbers at the end of a row are minimum, maximum and default;
   factoryCreate has to start the fields at the same defaults. */
static const Spec specs[] = {
    { P_LATENCY, "Latency", 0, 0, 100000, 0 },
    { P_NAN, "NaN at", 0, -1, 1e9, -1 },
    { P_SLOW, "Slow", CLAP_PARAM_IS_STEPPED, 0, 100, 0 },
    { P_LEVEL, "Level", CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE, 0, 10, 0 },
};
enum { specCount = sizeof(specs) / sizeof(specs[0]) };

static uint32_t paramsCount(const clap_plugin_t* p) { (void) p; return specCount; }
static bool paramsInfo(const clap_plugin_t* p, uint32_t index, clap_param_info_t* info)
{
    (void) p;
    if (index >= specCount)
        return false;
    memset(info, 0, sizeof(*info));
    info->id = specs[index].id;
    info->flags = specs[index].flags;
    /* Copies without a length check, so names in specs must fit the name field with their
       terminator. */
    strcpy(info->name, specs[index].name);
    info->min_value = specs[index].min;
    info->max_value = specs[index].max;
    info->default_value = specs[index].def;
    return true;
}
static bool paramsValue(const clap_plugin_t* p, clap_id id, double* value)
{
    double* slot = paramSlot(self(p), id);
    if (!slot)
        return false;
    *value = *slot;
    return true;
}
static bool paramsToText(const clap_plugin_t* p, clap_id id, double v, char* text, uint32_t capacity)
{
    (void) p, (void) id;
    snprintf(text, capacity, "%g", v);
    return true;
}
/* atof gives 0 for text that does not begin with a number, and the call still answers true. */
static bool paramsFromText(const clap_plugin_t* p, clap_id id, const char* text, double* v)
{
    (void) p, (void) id;
    *v = atof(text);
    return true;
}
/* Lets parameters change without a processed block: no log line is added and the frame counter
   stays put. */
static void paramsFlush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out)
{
    (void) out;
    takeEvents(self(p), in);
}
static const clap_plugin_params_t paramsExt = { paramsCount, paramsInfo, paramsValue, paramsToText, paramsFromText, paramsFlush };

/* ---- state, latency, ports ---- */
static bool stateSave(const clap_plugin_t* p, const clap_ostream_t* stream)
{
    Gen* g = self(p);
    char head[160];
    /* The parameter line must come first because stateLoad parses from the very start of the
       stream. Values are rounded to whole numbers; a fresh instance gives "latency=0 nan=-1 slow=0
       level=0". */
    const int n = snprintf(head, sizeof(head), "latency=%.0f nan=%.0f slow=%.0f level=%.0f\n", g->latency, g->nanAt, g->slow, g->level);
    if (stream->write(stream, head, n) != n)
        return false;
    /* With no blocks logged the size is 0, so the null log is never read and the save succeeds. */
    return guest_write_all(stream, g->log, g->size);
}
static bool stateLoad(const clap_plugin_t* p, const clap_istream_t* stream)
{
    Gen* g = self(p);
    char head[161];
    int64_t got = 0;
    /* A read may return only part of what was asked, so this collects pieces until 160 bytes are
       there or the stream ends. The buffer has one byte more for the terminator. */
    while (got < 160) {
        const int64_t n = stream->read(stream, head + got, (uint64_t) (160 - got));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += n;
    }
    head[got] = 0;
    double latency, nanAt, slow, level;
    /* Parses into locals so that a malformed line leaves the instance unchanged. Block lines that
       were read along with the first line are ignored, since the format ends after the level. */
    if (sscanf(head, "latency=%lf nan=%lf slow=%lf level=%lf", &latency, &nanAt, &slow, &level) != 4)
        return false;
    g->latency = latency;
    g->nanAt = nanAt;
    g->slow = slow;
    g->level = level;
    /* The buffer itself is kept for reuse; only its text is emptied. */
    g->size = 0;
    if (g->log)
        g->log[0] = 0;
    return true;
}
static const clap_plugin_state_t stateExt = { stateSave, stateLoad };

static uint32_t latencyGet(const clap_plugin_t* p) { return (uint32_t) self(p)->latency; }
static const clap_plugin_latency_t latencyExt = { latencyGet };

static uint32_t portsCount(const clap_plugin_t* p, bool isInput) { (void) p, (void) isInput; return 1; }
static bool portsGet(const clap_plugin_t* p, uint32_t index, bool isInput, clap_audio_port_info_t* info)
{
    (void) p, (void) isInput;
    if (index != 0)
        return false;
    memset(info, 0, sizeof(*info));
    strcpy(info->name, "Main");
    info->channel_count = 2;
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->port_type = CLAP_PORT_STEREO;
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}
static const clap_plugin_audio_ports_t portsExt = { portsCount, portsGet };

static const void* genExtension(const clap_plugin_t* p, const char* id)
{
    (void) p;
    if (strcmp(id, CLAP_EXT_PARAMS) == 0)
        return &paramsExt;
    if (strcmp(id, CLAP_EXT_STATE) == 0)
        return &stateExt;
    if (strcmp(id, CLAP_EXT_LATENCY) == 0)
        return &latencyExt;
    if (strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0)
        return &portsExt;
    return 0;
}
static void genOnMainThread(const clap_plugin_t* p) { (void) p; }

/* ---- factory and entry ---- */
static const char* const features[] = { CLAP_PLUGIN_FEATURE_INSTRUMENT, 0 };
static const clap_plugin_descriptor_t descriptor = { CLAP_VERSION_INIT, "test.render.generator", "Render Generator",
                                                     "Quorvane Tests", 0, 0, 0, "1.0.0", 0, features };

static uint32_t factoryCount(const clap_plugin_factory_t* f) { (void) f; return 1; }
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
    /* Zeroed memory gives the other parameters their default of 0 and the log its empty state,
       which append takes as "nothing allocated yet". */
    Gen* g = calloc(1, sizeof(Gen));
    g->host = host;
    /* Zero would be a valid frame number and put a NaN on the first frame, so "none" has to be set
       explicitly. */
    g->nanAt = -1;
    g->plugin.desc = &descriptor;
    g->plugin.plugin_data = g;
    g->plugin.init = genInit;
    g->plugin.destroy = genDestroy;
    g->plugin.activate = genActivate;
    g->plugin.deactivate = genDeactivate;
    g->plugin.start_processing = genStart;
    g->plugin.stop_processing = genStop;
    g->plugin.reset = genReset;
    g->plugin.process = genProcess;
    g->plugin.get_extension = genExtension;
    g->plugin.on_main_thread = genOnMainThread;
    return &g->plugin;
}
static const clap_plugin_factory_t factory = { factoryCount, factoryDescriptor, factoryCreate };

static bool entryInit(const char* path) { (void) path; return true; }
static void entryDeinit(void) {}
static const void* entryGetFactory(const char* id) { return strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : 0; }
const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, entryInit, entryDeinit, entryGetFactory };
