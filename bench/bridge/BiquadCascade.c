/*
 * Runs audio through a chain of second-order filter sections, one sample at a time, each section's
 * output feeding the next. Both channels share the coefficients, but delay values are kept per
 * channel and survive between calls, so consecutive blocks join up.
 */
#include "BiquadCascade.h"

void biquadCascadeInit(BiquadCascade* f)
{
    /* Direct form II transposed sections of a mild tilt EQ; any stable set would do. */
    static const float low[5] = { 0.2929f, 0.5858f, 0.2929f, 0.0f, 0.1716f };
    static const float high[5] = { 0.9150f, -1.8299f, 0.9150f, -1.8227f, 0.8372f };
    for (int s = 0; s < BIQUAD_STAGES; ++s) {
        const float* c = (s % 2) ? high : low;
        f->b0[s] = c[0];
        f->b1[s] = c[1];
        f->b2[s] = c[2];
        f->a1[s] = c[3];
        f->a2[s] = c[4];
        for (int ch = 0; ch < BIQUAD_CHANNELS; ++ch)
            f->z1[ch][s] = f->z2[ch][s] = 0.0f;
    }
}

void biquadCascadeProcess(BiquadCascade* f, uint32_t channel, const float* in, float* out, uint32_t frames)
{
    if (channel >= BIQUAD_CHANNELS)
        return;
    float* z1 = f->z1[channel];
    float* z2 = f->z2[channel];
    for (uint32_t i = 0; i < frames; ++i) {
        float x = in[i];
        for (int s = 0; s < BIQUAD_STAGES; ++s) {
            const float y = f->b0[s] * x + z1[s];
            /* Must run before z2 is overwritten, since it needs the previous sample's value. */
            z1[s] = f->b1[s] * x - f->a1[s] * y + z2[s];
            z2[s] = f->b2[s] * x - f->a2[s] * y;
            x = y;
        }
        out[i] = x;
    }
}
