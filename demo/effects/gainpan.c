/* Demo effect: gain and pan. Gain in dB, then a constant-power pan; both glide over each block so
 * that moves never click. */
#include "demo_effect.h"

#include <math.h>

enum { GAIN, PAN };

static const DemoParam params[] = {
    { "Gain", "dB", -36.0, 12.0, 0.0, 0 },
    { "Pan", "", -1.0, 1.0, 0.0, 0 },
};

typedef struct GainPan {
    float left, right; /* the gains of the last block's end */
    int started;
} GainPan;

static void targets(const double* values, float* left, float* right)
{
    const float gain = powf(10.0f, (float) values[GAIN] / 20.0f);
    const float angle = (float) (values[PAN] + 1.0) * 0.25f * 3.14159265f;
    /* Centre keeps unity on both sides: constant power scaled by sqrt(2). */
    *left = gain * cosf(angle) * 1.41421356f;
    *right = gain * sinf(angle) * 1.41421356f;
}

static void reset(void* dsp) { ((GainPan*) dsp)->started = 0; }

static int activate(void* dsp, double rate, uint32_t maxFrames)
{
    (void) rate;
    (void) maxFrames;
    reset(dsp);
    return 1;
}

static void process(void* dsp, const double* values, const float* inL, const float* inR, float* outL, float* outR,
                    uint32_t frames)
{
    GainPan* g = dsp;
    float left, right;
    targets(values, &left, &right);
    if (!g->started) {
        g->left = left;
        g->right = right;
        g->started = 1;
    }
    const float stepL = frames ? (left - g->left) / (float) frames : 0.0f;
    const float stepR = frames ? (right - g->right) / (float) frames : 0.0f;
    for (uint32_t i = 0; i < frames; ++i) {
        g->left += stepL;
        g->right += stepR;
        const float l = inL[i], r = inR[i];
        outL[i] = l * g->left;
        outR[i] = r * g->right;
    }
    g->left = left;
    g->right = right;
}

static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_UTILITY, 0 };

const DemoEffect demoEffect = {
    .id = "com.quorvane.demo.gainpan",
    .name = "Quorvane Gain Pan",
    .description = "Gain and constant-power pan",
    .features = features,
    .params = params,
    .paramCount = 2,
    .dspSize = sizeof(GainPan),
    .activate = activate,
    .reset = reset,
    .process = process,
};
