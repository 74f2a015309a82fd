/* A small stereo effect for the rack's tests, benchmark and demo, shaped by build switches:
 *   FX_GAIN=<float>   output = input times the gain (default 1); the gain is the plug-in's state
 *                     (4 bytes, a little-endian float), so a saved state carries it
 *   FX_DELAY=<n>      the signal is delayed by n samples (at most 4096), reported as latency and tail
 *   FX_SWAP           left and right change places (after gain and delay)
 *   FX_SIDECHAIN      a second stereo input, added to the output
 *   FX_TRAP           process traps
 *   FX_NAME="..."     the plug-in's name (default "Rack FX") */
#include <clap/clap.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifndef FX_GAIN
#define FX_GAIN 1.0f
#endif
#ifndef FX_DELAY
#define FX_DELAY 0
#endif
#ifndef FX_NAME
#define FX_NAME "Rack FX"
#endif
#define MAX_DELAY 4096

/* One instance, allocated in factoryCreate and released in fxDestroy. The host only holds a
   pointer to the embedded plugin struct, so that struct lives and dies with the whole block. */
typedef struct Fx {
    clap_plugin_t plugin;
    float gain;
    /* Slot in ring that is read and then overwritten next. Both channels share it. */
    uint32_t pos;
    /* One row of past samples per channel. Only the first FX_DELAY slots of each row are used. */
    float ring[2][MAX_DELAY];
} Fx;

static Fx* self(const clap_plugin_t* p) { return (Fx*) p->plugin_data; }

static bool fxInit(const clap_plugin_t* p) { (void) p; return true; }
static void fxDestroy(const clap_plugin_t* p) { free(self(p)); }
/* Starts each activation from silence, so delayed samples from an earlier run can't leak into the
   new one. The gain is left alone, since it is saved state and not signal history. */
static bool fxActivate(const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames)
{
    (void) rate; (void) minFrames; (void) maxFrames;
    Fx* fx = self(p);
    memset(fx->ring, 0, sizeof(fx->ring));
    fx->pos = 0;
    return true;
}
static void fxDeactivate(const clap_plugin_t* p) { (void) p; }
static bool fxStart(const clap_plugin_t* p) { (void) p; return true; }
static void fxStop(const clap_plugin_t* p) { (void) p; }
static void fxReset(const clap_plugin_t* p)
{
    Fx* fx = self(p);
    memset(fx->ring, 0, sizeof(fx->ring));
    fx->pos = 0;
}

/* Reads one input sample and tolerates absent input: a missing buffer, no channels or no 32-bit
   data all read as silence. A channel index past the end falls back to the last channel, so with a
   mono buffer c = 1 reads channel 0 and both sides get the same signal. */
static float sampleOf(const clap_audio_buffer_t* b, uint32_t c, uint32_t i)
{
    if (!b || b->channel_count == 0 || !b->data32)
        return 0.0f;
    return b->data32[c < b->channel_count ? c : b->channel_count - 1][i];
}

static clap_process_status fxProcess(const clap_plugin_t* p, const clap_process_t* process)
{
#ifdef FX_TRAP
    __builtin_trap();
#endif
    Fx* fx = self(p);
    const clap_audio_buffer_t* in = process->audio_inputs_count > 0 ? &process->audio_inputs[0] : 0;
    const clap_audio_buffer_t* side = process->audio_inputs_count > 1 ? &process->audio_inputs[1] : 0;
    const clap_audio_buffer_t* out = process->audio_outputs_count > 0 ? &process->audio_outputs[0] : 0;
    /* The loop below writes channels 0 and 1 without further checks, so a narrower output is left
       untouched. */
    if (!out || out->channel_count < 2)
        return CLAP_PROCESS_CONTINUE;
    (void) side;
    for (uint32_t i = 0; i < process->frames_count; ++i) {
        float y[2];
        for (uint32_t c = 0; c < 2; ++c) {
            /* Gain is applied before the ring, so a gain change is heard FX_DELAY samples late. */
            float x = sampleOf(in, c, i) * fx->gain;
#if FX_DELAY > 0
            /* The old sample must be taken out before the new one replaces it, or the delay would
               vanish. With FX_DELAY 3, pos runs 0, 1, 2, 0, so the sample stored at frame 0 comes
               out at frame 3. */
            const float d = fx->ring[c][fx->pos];
            fx->ring[c][fx->pos] = x;
            x = d;
#endif
            y[c] = x;
        }
#if FX_DELAY > 0
        /* Moves on only after both channels have used the slot. Wrapping at FX_DELAY rather than
           MAX_DELAY is what sets the length of the delay. */
        fx->pos = (fx->pos + 1) % FX_DELAY;
#endif
#ifdef FX_SWAP
        const float t = y[0]; y[0] = y[1]; y[1] = t;
#endif
        for (uint32_t c = 0; c < 2; ++c) {
#ifdef FX_SIDECHAIN
            /* Added last, so the sidechain is neither scaled, delayed nor swapped. An unconnected
               one adds 0. */
            y[c] += sampleOf(side, c, i);
#endif
            out->data32[c][i] = y[c];
        }
    }
    return CLAP_PROCESS_CONTINUE;
}

static bool stateSave(const clap_plugin_t* p, const clap_ostream_t* stream)
{
    const float g = self(p)->gain;
    return stream->write(stream, &g, sizeof(g)) == (int64_t) sizeof(g);
}

/* The gain is replaced only once all four bytes have arrived; a failed or short read keeps the old
   value. */
static bool stateLoad(const clap_plugin_t* p, const clap_istream_t* stream)
{
    float g;
    if (stream->read(stream, &g, sizeof(g)) != (int64_t) sizeof(g))
        return false;
    self(p)->gain = g;
    return true;
}

static const clap_plugin_state_t stateExt = { stateSave, stateLoad };

/* Serves both latency and tail: the last input sample leaves FX_DELAY samples after it came in, so
   the two numbers are equal. */
static uint32_t delayGet(const clap_plugin_t* p) { (void) p; return FX_DELAY; }
static const clap_plugin_latency_t latencyExt = { delayGet };
static const clap_plugin_tail_t tailExt = { delayGet };

static uint32_t portsCount(const clap_plugin_t* p, bool isInput)
{
    (void) p;
#ifdef FX_SIDECHAIN
    return isInput ? 2 : 1;
#else
    (void) isInput;
    return 1;
#endif
}

static bool portsGet(const clap_plugin_t* p, uint32_t index, bool isInput, clap_audio_port_info_t* info)
{
    if (index >= portsCount(p, isInput))
        return false;
    memset(info, 0, sizeof(*info));
    info->id = index;
    strcpy(info->name, index ? "Sidechain" : "Main");
    info->flags = index ? 0 : CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    /* Declares no in-place partner, so the host is not offered a shared input and output buffer. */
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

static const clap_plugin_audio_ports_t portsExt = { portsCount, portsGet };

static const void* fxGetExtension(const clap_plugin_t* p, const char* id)
{
    (void) p;
    if (strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0)
        return &portsExt;
    if (strcmp(id, CLAP_EXT_STATE) == 0)
        return &stateExt;
    if (strcmp(id, CLAP_EXT_LATENCY) == 0)
        return &latencyExt;
    if (strcmp(id, CLAP_EXT_TAIL) == 0)
        return &tailExt;
    return 0;
}

static void fxOnMainThread(const clap_plugin_t* p) { (void) p; }

/* The list ends with a null pointer, which is how a host finds its end. */
static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, 0 };
static const clap_plugin_descriptor_t descriptor = {
    CLAP_VERSION_INIT, "test.rack.fx", FX_NAME, "Quorvane Tests", 0, 0, 0, "1.0.0", 0, features
};

static uint32_t factoryCount(const clap_plugin_factory_t* f) { (void) f; return 1; }
static const clap_plugin_descriptor_t* factoryDescriptor(const clap_plugin_factory_t* f, uint32_t index)
{
    (void) f;
    return index == 0 ? &descriptor : 0;
}

static const clap_plugin_t* factoryCreate(const clap_plugin_factory_t* f, const clap_host_t* host, const char* id)
{
    (void) f; (void) host;
    if (strcmp(id, descriptor.id) != 0)
        return 0;
    /* Zeroed memory gives an empty ring and pos 0, so only the gain and the plugin struct need
       filling in. */
    Fx* fx = calloc(1, sizeof(Fx));
    fx->gain = FX_GAIN;
    fx->plugin.desc = &descriptor;
    /* This back pointer is what self() follows in the callbacks. */
    fx->plugin.plugin_data = fx;
    fx->plugin.init = fxInit;
    fx->plugin.destroy = fxDestroy;
    fx->plugin.activate = fxActivate;
    fx->plugin.deactivate = fxDeactivate;
    fx->plugin.start_processing = fxStart;
    fx->plugin.stop_processing = fxStop;
    fx->plugin.reset = fxReset;
    fx->plugin.process = fxProcess;
    fx->plugin.get_extension = fxGetExtension;
    fx->plugin.on_main_thread = fxOnMainThread;
    return &fx->plugin;
}

static const clap_plugin_factory_t factory = { factoryCount, factoryDescriptor, factoryCreate };

static bool entryInit(const char* path) { (void) path; return true; }
static void entryDeinit(void) {}
static const void* entryGetFactory(const char* id) { return strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : 0; }

/* The one symbol here that isn't static: a CLAP host looks it up by this name, then goes through
   entryGetFactory to the factory and on to factoryCreate. */
const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, entryInit, entryDeinit, entryGetFactory };
