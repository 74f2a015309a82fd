/* The frame of the demo plug-ins: each effect or instrument file describes its parameters and its
 * sound, and this frame makes it a CLAP plug-in (stereo out, stereo in for an effect or one note
 * port for an instrument, automatable parameters with the page's gestures, saved state and a web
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

/* What an instrument is told of notes. */
typedef enum DemoNoteKind {
    DEMO_NOTE_ON,
    DEMO_NOTE_OFF,     /* the key was let go: release */
    DEMO_NOTE_CHOKE,   /* stop at once */
    DEMO_ALL_NOTES_OFF, /* release every note (`key` and `channel` are -1) */
    DEMO_ALL_SOUND_OFF, /* silence every voice at once */
} DemoNoteKind;

typedef struct DemoEffect {
    const char* id;          /* the plug-in id */
    const char* name;        /* the plug-in name */
    const char* description;
    const char* const* features;
    const DemoParam* params; /* the parameter with id i is params[i] */
    uint32_t paramCount;
    size_t dspSize;          /* bytes of the effect's own state, zeroed at creation */
    /* An instrument has no audio input and one note port; it is told of notes through `note`. */
    int instrument;
    /* [main-thread] May allocate; `maxFrames` is the largest block to come. */
    int (*activate)(void* dsp, double sampleRate, uint32_t maxFrames);
    void (*deactivate)(void* dsp);
    /* [audio-thread] */
    void (*reset)(void* dsp);
    /* [audio-thread] One stretch of a block, `values` in parameter order. An effect's in and out may
     * be the same buffers; an instrument gets null inputs and adds nothing it doesn't write. The
     * frame cuts each block at its events, so a stretch starts where an event took effect. */
    void (*process)(void* dsp, const double* values, const float* inL, const float* inR, float* outL, float* outR,
                    uint32_t frames);
    /* [audio-thread] Instruments only: a note event at the start of the next stretch. `velocity` is
     * 0...1; `key` 0...127 and `channel` 0...15 (or -1 for every one, as CLAP's wildcards). */
    void (*note)(void* dsp, DemoNoteKind kind, int key, int channel, double velocity);
} DemoEffect;

/* Defined by each effect. */
extern const DemoEffect demoEffect;
