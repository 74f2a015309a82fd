/* Demo effect: a resonant filter (low-pass, high-pass or band-pass), one biquad per channel. The
 * coefficients follow the cutoff once per block. */
#include "demo_effect.h"

#include <math.h>

/* Filters both channels with one shared set of coefficients and a separate two-value history for
   each. Every process call first has design turn the parameters into coefficients, then runs the
   samples through them, carrying the history over to the next call. activate must set the rate
   before that, since design divides by it; reset clears only the history. */
enum { CUTOFF, RESONANCE, MODE };

static const DemoParam params[] = {
    { "Cutoff", "Hz", 20.0, 20000.0, 1200.0, 0 },
    { "Resonance", "Q", 0.5, 12.0, 0.707, 0 },
    { "Mode", "", 0.0, 2.0, 0.0, 1 }, /* 0 low-pass, 1 high-pass, 2 band-pass */
};

typedef struct Filter {
    double rate;
    double b0, b1, b2, a1, a2;
    double z1[2], z2[2];
} Filter;

static void reset(void* dsp)
{
    Filter* f = dsp;
    f->z1[0] = f->z1[1] = f->z2[0] = f->z2[1] = 0.0;
}

static int activate(void* dsp, double rate, uint32_t maxFrames)
{
    (void) maxFrames;
    Filter* f = dsp;
    f->rate = rate > 0.0 ? rate : 48000.0;
    reset(dsp);
    return 1;
}

static void design(Filter* f, const double* values)
{
    double cutoff = values[CUTOFF];
    /* Keeps the cutoff below half the sample rate, so sin(w) and alpha stay positive and the
       filter stable. At 32000 Hz, a setting of 20000 becomes 15680. */
    if (cutoff > 0.49 * f->rate)
        cutoff = 0.49 * f->rate;
    const double w = 2.0 * 3.14159265358979 * cutoff / f->rate;
    const double alpha = sin(w) / (2.0 * values[RESONANCE]);
    const double c = cos(w);
    double b0, b1, b2;
    /* Only the numerator depends on the mode; the poles are the same for all three. At 0 Hz the
       low-pass has unity gain, while the other two sum to zero and block it. */
    switch ((int) values[MODE]) {
    case 1: b0 = (1.0 + c) / 2.0; b1 = -(1.0 + c); b2 = b0; break;
    case 2: b0 = alpha; b1 = 0.0; b2 = -alpha; break;
    default: b0 = (1.0 - c) / 2.0; b1 = 1.0 - c; b2 = b0; break;
    }
    /* Dividing everything by a0 makes the leading denominator coefficient 1, so process needs no
       division per sample. */
    const double a0 = 1.0 + alpha;
    f->b0 = b0 / a0;
    f->b1 = b1 / a0;
    f->b2 = b2 / a0;
    f->a1 = -2.0 * c / a0;
    f->a2 = (1.0 - alpha) / a0;
}

static void process(void* dsp, const double* values, const float* inL, const float* inR, float* outL, float* outR,
                    uint32_t frames)
{
    Filter* f = dsp;
    design(f, values);
    const float* in[2] = { inL, inR };
    float* out[2] = { outL, outR };
    for (int ch = 0; ch < 2; ++ch) {
        double z1 = f->z1[ch], z2 = f->z2[ch];
        for (uint32_t i = 0; i < frames; ++i) {
            const double x = in[ch][i];
            const double y = f->b0 * x + z1; /* transposed direct form II */
            /* Must run before z2 is updated, as it needs the previous sample's z2. */
            z1 = f->b1 * x - f->a1 * y + z2;
            z2 = f->b2 * x - f->a2 * y;
            out[ch][i] = (float) y;
        }
        f->z1[ch] = z1;
        f->z2[ch] = z2;
    }
}

static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_FILTER, 0 };

const DemoEffect demoEffect = {
    .id = "com.quorvane.demo.filter",
    .name = "Quorvane Filter",
    .description = "Resonant low-pass, high-pass and band-pass filter",
    .features = features,
    .params = params,
    .paramCount = 3,
    .dspSize = sizeof(Filter),
    .activate = activate,
    .reset = reset,
    .process = process,
};
