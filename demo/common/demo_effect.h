/* The frame of the demo effects: each effect file describes its parameters and its sound, and this
 * frame makes it a CLAP plug-in (stereo in and out, automatable parameters, saved state and a web
 * page that it serves itself through "clap.webview/3"). */
#pragma once

#include <clap/clap.h>
#include <stddef.h>
#include <stdint.h>

#define DEMO_MAX_PARAMS 8

typedef struct DemoParam {
    const char* name;
    const char* unit;
    double min, max, def;
    int stepped; /* whole values only */
} DemoParam;

typedef struct DemoEffect {
    const char* id;          /* the plug-in id */
    const char* name;        /* the plug-in name */
    const char* description;
    const char* const* features;
    const DemoParam* params; /* the parameter with id i is params[i] */
    uint32_t paramCount;
    size_t dspSize;          /* bytes of the effect's own state, zeroed at creation */
    /* [main-thread] May allocate; `maxFrames` is the largest block to come. */
    int (*activate)(void* dsp, double sampleRate, uint32_t maxFrames);
    void (*deactivate)(void* dsp);
    /* [audio-thread] */
    void (*reset)(void* dsp);
    /* [audio-thread] One block, `values` in parameter order. In and out may be the same buffers. */
    void (*process)(void* dsp, const double* values, const float* inL, const float* inR, float* outL, float* outR,
                    uint32_t frames);
} DemoEffect;

/* Defined by each effect. */
extern const DemoEffect demoEffect;
