/* A cascade of biquad filters over stereo float audio: the DSP of the bridge benchmark, compiled
 * both into the benchmark guest (WebAssembly) and natively into the benchmark, so that the two run
 * the very same C code. Plain C, no library calls. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BIQUAD_STAGES 8
#define BIQUAD_CHANNELS 2

typedef struct BiquadCascade {
    float b0[BIQUAD_STAGES], b1[BIQUAD_STAGES], b2[BIQUAD_STAGES], a1[BIQUAD_STAGES], a2[BIQUAD_STAGES];
    float z1[BIQUAD_CHANNELS][BIQUAD_STAGES], z2[BIQUAD_CHANNELS][BIQUAD_STAGES];
} BiquadCascade;

/* Fixed, stable coefficients (alternating gentle low and high shelves); zeroed state. */
void biquadCascadeInit(BiquadCascade* f);

/* Filters `frames` samples of channel `channel` from `in` to `out` (they may be the same). */
void biquadCascadeProcess(BiquadCascade* f, uint32_t channel, const float* in, float* out, uint32_t frames);

#ifdef __cplusplus
}
#endif
