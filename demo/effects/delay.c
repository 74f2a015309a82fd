/* Demo effect: a stereo feedback delay of up to two seconds with a dry/wet mix. */
#include "demo_effect.h"

#include <stdlib.h>
#include <string.h>

/* Runs each channel through its own circular buffer and feeds part of the delayed signal back into
   it. activate sizes and zeroes the buffers for the sample rate, and deactivate frees them. For
   each sample, process reads behind a write position shared by both channels, then overwrites that
   position and moves on. Without buffers it copies input to output. */
enum { TIME, FEEDBACK, MIX };

static const DemoParam params[] = {
    { "Time", "ms", 1.0, 2000.0, 350.0, 0 },
    { "Feedback", "", 0.0, 0.95, 0.4, 0 },
    { "Mix", "", 0.0, 1.0, 0.3, 0 },
};

typedef struct Delay {
    double rate;
    float* line[2];
    uint32_t length; /* samples per channel */
    uint32_t write;
} Delay;

static void reset(void* dsp)
{
    Delay* d = dsp;
    for (int ch = 0; ch < 2; ++ch)
        if (d->line[ch])
            memset(d->line[ch], 0, sizeof(float) * d->length);
    d->write = 0;
}

static void deactivate(void* dsp)
{
    Delay* d = dsp;
    for (int ch = 0; ch < 2; ++ch) {
        free(d->line[ch]);
        d->line[ch] = 0;
    }
    d->length = 0;
}

static int activate(void* dsp, double rate, uint32_t maxFrames)
{
    (void) maxFrames;
    Delay* d = dsp;
    d->rate = rate > 0.0 ? rate : 48000.0;
    /* Two spare samples keep the longest setting inside the buffer: at 48000 Hz, 2000 ms is 96000
       samples and the length is 96002. */
    d->length = (uint32_t) (d->rate * 2.0) + 2;
    for (int ch = 0; ch < 2; ++ch) {
        d->line[ch] = calloc(d->length, sizeof(float));
        if (!d->line[ch]) {
            /* Frees the first buffer if the second failed, and leaves length 0, which process
               takes as pass-through. */
            deactivate(dsp);
            return 0;
        }
    }
    d->write = 0;
    return 1;
}

static void process(void* dsp, const double* values, const float* inL, const float* inR, float* outL, float* outR,
                    uint32_t frames)
{
    Delay* d = dsp;
    if (!d->length) {
        if (outL != inL)
            memcpy(outL, inL, sizeof(float) * frames);
        if (outR != inR)
            memcpy(outR, inR, sizeof(float) * frames);
        return;
    }
    uint32_t delay = (uint32_t) (values[TIME] * d->rate / 1000.0);
    /* A delay of 0 would read the slot about to be overwritten, which holds the oldest sample, not
       the current one. */
    if (delay < 1)
        delay = 1;
    if (delay >= d->length)
        delay = d->length - 1;
    const float feedback = (float) values[FEEDBACK], mix = (float) values[MIX];
    for (uint32_t i = 0; i < frames; ++i) {
        /* Adding the length first keeps the unsigned difference from wrapping: with write 100,
           delay 16800 and length 96002, read is 79302. */
        const uint32_t read = (d->write + d->length - delay) % d->length;
        const float l = inL[i], r = inR[i];
        const float wetL = d->line[0][read], wetR = d->line[1][read];
        d->line[0][d->write] = l + wetL * feedback;
        d->line[1][d->write] = r + wetR * feedback;
        outL[i] = l + (wetL - l) * mix;
        outR[i] = r + (wetR - r) * mix;
        d->write = (d->write + 1) % d->length;
    }
}

static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_DELAY, 0 };

const DemoEffect demoEffect = {
    .id = "com.quorvane.demo.delay",
    .name = "Quorvane Delay",
    .description = "Stereo feedback delay",
    .features = features,
    .params = params,
    .paramCount = 3,
    .dspSize = sizeof(Delay),
    .activate = activate,
    .deactivate = deactivate,
    .reset = reset,
    .process = process,
};
