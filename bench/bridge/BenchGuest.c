/* The benchmark's guest plug-ins: "bench.noop" (process does nothing), "bench.biquad" (the biquad
 * cascade of BiquadCascade.c over every output channel), "bench.read" (reads every input event's
 * header) and "bench.echo" (reads every input event and pushes it back out). Built for wasm32 and
 * memory64. */
#include "BiquadCascade.h"

#include <clap/clap.h>
#include <stdint.h>
#ifdef WASM_GUEST_FREESTANDING
#include "freestanding.h"
#else
#include <stdlib.h>
#include <string.h>
#endif

/* One allocation per plug-in instance, holding both the CLAP struct given to the host and the
   state behind it. plugin_data points back to the whole block, which is how the callbacks reach
   the filter and the sum. */
typedef struct Bench {
    clap_plugin_t plugin;
    BiquadCascade filter;
    /* Unsigned, so it wraps round on overflow without harm; its value isn't used for anything
       else. */
    uint32_t timeSum;
} Bench;

/* The closing 0 ends the list, as CLAP expects. */
static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, 0 };
/* Sizes both the descriptor table and the table of process functions in create(). The two share an
   index, so a new plug-in needs an entry at the same place in each. */
enum { pluginCount = 4 };
static const clap_plugin_descriptor_t descriptors[pluginCount] = {
    { CLAP_VERSION_INIT, "bench.noop", "Bench No-op", "Quorvane Tests", 0, 0, 0, "1.0.0", 0, features },
    { CLAP_VERSION_INIT, "bench.biquad", "Bench Biquad", "Quorvane Tests", 0, 0, 0, "1.0.0", 0, features },
    { CLAP_VERSION_INIT, "bench.read", "Bench Event Reader", "Quorvane Tests", 0, 0, 0, "1.0.0", 0, features },
    { CLAP_VERSION_INIT, "bench.echo", "Bench Event Echo", "Quorvane Tests", 0, 0, 0, "1.0.0", 0, features },
};

static bool yes(const clap_plugin_t* p)
{
    (void) p;
    return true;
}
static void nothing(const clap_plugin_t* p) { (void) p; }
/* Frees the whole Bench, including the struct `p` points to, so the host can't use the plug-in
   after this. */
static void destroy(const clap_plugin_t* p) { free(p->plugin_data); }
static bool activate(const clap_plugin_t* p, double r, uint32_t a, uint32_t b)
{
    (void) r;
    (void) a;
    (void) b;
    /* Runs for all four plug-ins, whichever process function they have. reset() does nothing, so
       the filter is initialised here and nowhere else in the plug-in's life. */
    biquadCascadeInit(&((Bench*) p->plugin_data)->filter);
    return true;
}
static clap_process_status noopProcess(const clap_plugin_t* p, const clap_process_t* process)
{
    (void) p;
    (void) process;
    return CLAP_PROCESS_CONTINUE;
}
static clap_process_status biquadProcess(const clap_plugin_t* p, const clap_process_t* process)
{
    Bench* b = (Bench*) p->plugin_data;
    /* The first input and output ports are read below, so a block without either is refused. */
    if (process->audio_inputs_count < 1 || process->audio_outputs_count < 1)
        return CLAP_PROCESS_ERROR;
    const clap_audio_buffer_t* in = &process->audio_inputs[0];
    const clap_audio_buffer_t* out = &process->audio_outputs[0];
    /* Goes up to the smaller channel count: with 1 input and 2 output channels only the first
       output is written. The channel number also goes to the cascade along with the shared filter. */
    for (uint32_t c = 0; c < out->channel_count && c < in->channel_count; ++c)
        biquadCascadeProcess(&b->filter, c, in->data32[c], out->data32[c], process->frames_count);
    return CLAP_PROCESS_CONTINUE;
}
/* Reads every input event's header, as an instrument's event loop does; the sum of the times is
 * kept so that the reads are not optimised away. */
static clap_process_status readProcess(const clap_plugin_t* p, const clap_process_t* process)
{
    Bench* b = (Bench*) p->plugin_data;
    const clap_input_events_t* in = process->in_events;
    /* Asked once per block; each event then costs one more call to the host's list, and a null
       event is skipped. */
    const uint32_t count = in->size(in);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t* event = in->get(in, i);
        if (event)
            b->timeSum += event->time;
    }
    return CLAP_PROCESS_CONTINUE;
}
static clap_process_status echoProcess(const clap_plugin_t* p, const clap_process_t* process)
{
    (void) p;
    const clap_input_events_t* in = process->in_events;
    const clap_output_events_t* out = process->out_events;
    const uint32_t count = in->size(in);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t* event = in->get(in, i);
        /* The result of the push is ignored: an event the host's list refuses is dropped and the
           loop goes on. Events keep the order in which they were read. */
        if (event)
            out->try_push(out, event);
    }
    return CLAP_PROCESS_CONTINUE;
}
static const void* noExtension(const clap_plugin_t* p, const char* id)
{
    (void) p;
    (void) id;
    return 0;
}

static uint32_t count(const clap_plugin_factory_t* f)
{
    (void) f;
    return pluginCount;
}
static const clap_plugin_descriptor_t* descriptor(const clap_plugin_factory_t* f, uint32_t i)
{
    (void) f;
    /* An index past the end gives null instead of reading beyond the table. */
    return i < pluginCount ? &descriptors[i] : 0;
}
static const clap_plugin_t* create(const clap_plugin_factory_t* f, const clap_host_t* host, const char* id)
{
    (void) f;
    (void) host;
    /* Stays -1 when no descriptor has this id, and the host then gets null. */
    int which = -1;
    for (int i = 0; i < pluginCount; ++i)
        if (strcmp(id, descriptors[i].id) == 0)
            which = i;
    if (which < 0)
        return 0;
    /* Zeroed memory, so the sum of times starts at 0. */
    Bench* b = calloc(1, sizeof(Bench));
    b->plugin.desc = &descriptors[which];
    b->plugin.plugin_data = b;
    b->plugin.init = yes;
    b->plugin.destroy = destroy;
    b->plugin.activate = activate;
    b->plugin.deactivate = nothing;
    b->plugin.start_processing = yes;
    b->plugin.stop_processing = nothing;
    b->plugin.reset = nothing;
    typedef clap_process_status (*ProcessFunction)(const clap_plugin_t*, const clap_process_t*);
    static const ProcessFunction processes[pluginCount] = { noopProcess, biquadProcess, readProcess, echoProcess };
    /* Chosen once here, so process() itself has no branch on the plug-in's kind that would add to
       the measured time. */
    b->plugin.process = processes[which];
    b->plugin.get_extension = noExtension;
    b->plugin.on_main_thread = nothing;
    /* The plug-in is a member of the block, so this pointer stays valid until destroy(). */
    return &b->plugin;
}

static const clap_plugin_factory_t factory = { count, descriptor, create };
static bool entryInit(const char* path)
{
    (void) path;
    return true;
}
static void entryDeinit(void) {}
/* Only the plug-in factory is offered; a request for another kind gets null. */
static const void* getFactory(const char* id) { return strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : 0; }
/* The symbol a CLAP host looks up by name. From here it reaches getFactory(), then the factory,
   then create(), so it can't be static or renamed. */
const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, entryInit, entryDeinit, getFactory };
