/* The biquad cascade as a native CLAP plug-in: what a native host calls when the same effect is
 * built natively. The benchmark compiles this file and BiquadCascade.c with the guests' compiler and
 * flags (clang -O2, no -march), so the native and WebAssembly sides run code from the same compiler. */
#include "NativeBiquad.h"

#include "BiquadCascade.h"

#include <stddef.h>

static BiquadCascade filter;

static clap_process_status process(const clap_plugin_t* p, const clap_process_t* process)
{
    (void) p;
    if (process->audio_inputs_count < 1 || process->audio_outputs_count < 1)
        return CLAP_PROCESS_ERROR;
    const clap_audio_buffer_t* in = &process->audio_inputs[0];
    const clap_audio_buffer_t* out = &process->audio_outputs[0];
    for (uint32_t c = 0; c < out->channel_count && c < in->channel_count; ++c)
        biquadCascadeProcess(&filter, c, in->data32[c], out->data32[c], process->frames_count);
    return CLAP_PROCESS_CONTINUE;
}

static clap_plugin_t plugin;

const clap_plugin_t* nativeBiquadPlugin(void)
{
    biquadCascadeInit(&filter);
    plugin.process = process;
    return &plugin;
}
