/* Demo instrument: a small polyphonic synthesizer. Eight voices, each an oscillator that blends a
 * sine into a band-limited saw under a linear attack and an exponential release; each voice sits a
 * little left or right by its key, and the level glides so that moves never click. Voices are
 * taken free first, then the quietest releasing one, then the oldest. */
#include "demo_effect.h"

#include <math.h>
#include <string.h>

enum { LEVEL, ATTACK, RELEASE, TONE };

static const DemoParam params[] = {
    { "Level", "dB", -48.0, 0.0, -6.0, 0 },
    { "Attack", "ms", 1.0, 2000.0, 6.0, 0 },
    { "Release", "ms", 10.0, 5000.0, 450.0, 0 },
    { "Tone", "", 0.0, 1.0, 0.45, 0 }, /* 0 a sine ... 1 a saw */
};

#define VOICES 8
#define SILENT 0.0005f /* a releasing voice this quiet (-66 dB) is done */

typedef enum Stage { IDLE, ATTACKING, HOLDING, RELEASING } Stage;

typedef struct Voice {
    Stage stage;
    int key, channel;
    double phase, step; /* in cycles, and cycles per sample */
    float env, velocity;
    float left, right; /* pan gains */
    uint32_t age;      /* the strike that took it, for stealing */
} Voice;

typedef struct Synth {
    double rate;
    Voice voices[VOICES];
    uint32_t strikes;
    float gain;  /* the level as it glides */
    int started; /* the glide has a starting point */
} Synth;

static void reset(void* dsp)
{
    Synth* s = dsp;
    memset(s->voices, 0, sizeof s->voices);
    s->started = 0;
}

static int activate(void* dsp, double rate, uint32_t maxFrames)
{
    (void) maxFrames;
    Synth* s = dsp;
    s->rate = rate > 0.0 ? rate : 48000.0;
    reset(dsp);
    return 1;
}

static int matches(const Voice* v, int key, int channel)
{
    return v->stage != IDLE && (key < 0 || v->key == key) && (channel < 0 || v->channel == channel);
}

static Voice* voiceFor(Synth* s, int key, int channel)
{
    Voice* best = 0;
    for (int i = 0; i < VOICES; ++i) /* the same key again takes its own voice */
        if (matches(&s->voices[i], key, channel) && s->voices[i].stage != RELEASING)
            return &s->voices[i];
    for (int i = 0; i < VOICES; ++i)
        if (s->voices[i].stage == IDLE)
            return &s->voices[i];
    for (int i = 0; i < VOICES; ++i)
        if (s->voices[i].stage == RELEASING && (!best || s->voices[i].env < best->env))
            best = &s->voices[i];
    if (best)
        return best;
    best = &s->voices[0];
    for (int i = 1; i < VOICES; ++i)
        if ((int32_t) (s->voices[i].age - best->age) < 0)
            best = &s->voices[i];
    return best;
}

static void note(void* dsp, DemoNoteKind kind, int key, int channel, double velocity)
{
    Synth* s = dsp;
    if (kind == DEMO_NOTE_ON) {
        if (key < 0 || key > 127)
            return;
        Voice* v = voiceFor(s, key, channel);
        if (v->stage == IDLE) {
            v->phase = 0.0;
            v->env = 0.0f;
        }
        /* A taken voice starts its attack from where its envelope is, so nothing jumps. */
        v->stage = ATTACKING;
        v->key = key;
        v->channel = channel;
        v->step = 440.0 * pow(2.0, (key - 69) / 12.0) / s->rate;
        v->velocity = (float) velocity;
        v->age = ++s->strikes;
        float pan = (float) (key - 60) / 36.0f;
        pan = pan < -1.0f ? -1.0f : pan > 1.0f ? 1.0f : pan;
        const float angle = (0.5f * pan + 1.0f) * 0.25f * 3.14159265f;
        v->left = cosf(angle) * 1.41421356f;
        v->right = sinf(angle) * 1.41421356f;
        return;
    }
    for (int i = 0; i < VOICES; ++i) {
        Voice* v = &s->voices[i];
        const int all = kind == DEMO_ALL_NOTES_OFF || kind == DEMO_ALL_SOUND_OFF;
        if (!matches(v, all ? -1 : key, channel))
            continue;
        if (kind == DEMO_NOTE_CHOKE || kind == DEMO_ALL_SOUND_OFF)
            v->stage = IDLE;
        else if (v->stage != RELEASING)
            v->stage = RELEASING;
    }
}

/* The saw's jump, smoothed over one sample either side (PolyBLEP). */
static double blep(double t, double dt)
{
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt) {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}

static void process(void* dsp, const double* values, const float* inL, const float* inR, float* outL, float* outR,
                    uint32_t frames)
{
    (void) inL;
    (void) inR;
    Synth* s = dsp;
    const double attackSamples = values[ATTACK] * s->rate / 1000.0;
    const float attackStep = (float) (1.0 / (attackSamples > 1.0 ? attackSamples : 1.0));
    const float releaseFactor = (float) exp(log(0.001) / (values[RELEASE] / 1000.0 * s->rate)); /* -60 dB over the time */
    const float tone = (float) values[TONE];

    for (int n = 0; n < VOICES; ++n) {
        Voice* v = &s->voices[n];
        for (uint32_t i = 0; i < frames && v->stage != IDLE; ++i) {
            if (v->stage == ATTACKING) {
                v->env += attackStep;
                if (v->env >= 1.0f) {
                    v->env = 1.0f;
                    v->stage = HOLDING;
                }
            } else if (v->stage == RELEASING) {
                v->env *= releaseFactor;
                if (v->env < SILENT) {
                    v->stage = IDLE;
                    v->env = 0.0f;
                    break;
                }
            }
            const double t = v->phase;
            const float sine = sinf((float) (2.0 * 3.14159265358979 * t));
            const float saw = (float) (2.0 * t - 1.0 - blep(t, v->step));
            const float x = (sine + (saw - sine) * tone) * v->env * v->velocity * 0.35f;
            outL[i] += x * v->left;
            outR[i] += x * v->right;
            v->phase += v->step;
            if (v->phase >= 1.0)
                v->phase -= 1.0;
        }
    }

    /* The level glides to its setting with a 10 ms time constant. */
    const float target = powf(10.0f, (float) values[LEVEL] / 20.0f);
    if (!s->started) {
        s->gain = target;
        s->started = 1;
    }
    const float glide = (float) (1.0 - exp(-1.0 / (0.01 * s->rate)));
    for (uint32_t i = 0; i < frames; ++i) {
        s->gain += (target - s->gain) * glide;
        outL[i] *= s->gain;
        outR[i] *= s->gain;
    }
}

static const char* const features[] = { CLAP_PLUGIN_FEATURE_INSTRUMENT, CLAP_PLUGIN_FEATURE_SYNTHESIZER,
                                        CLAP_PLUGIN_FEATURE_STEREO, 0 };

const DemoEffect demoEffect = {
    .id = "com.quorvane.demo.synth",
    .name = "Quorvane Synth",
    .description = "A small polyphonic synthesizer",
    .features = features,
    .params = params,
    .paramCount = 4,
    .dspSize = sizeof(Synth),
    .instrument = 1,
    .activate = activate,
    .reset = reset,
    .process = process,
    .note = note,
};
