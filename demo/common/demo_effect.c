/* The CLAP side of a demo plug-in; see demo_effect.h. The page is demo_page.h's bytes, made at build
 * time from the plug-in's page. Messages between page and plug-in are short texts:
 *   page -> plug-in   "get"                       the plug-in answers with "params <json>"
 *                     "begin <id>"                the page's control of a parameter was taken hold of
 *                     "set <id> <value>"          it moved
 *                     "end <id>"                  it was let go
 *                     "noteon <key> <velocity>"   a key of an instrument's page keyboard went down
 *                     "noteoff <key>"             and up (velocity 0...1)
 *   plug-in -> page   "params <json>"             every parameter with its range and value
 *                     "value <id> <value>"        a parameter moved by the host
 *
 * The page's moves and gestures reach the host as CLAP parameter events (gesture begin, values,
 * gesture end) from the next process or flush. They cross from the main thread as flags per
 * parameter, so nothing is ever queued without bound or lost: the latest value is told, and every
 * gesture the page began is ended in the host once the page lets go.
 */
#include "demo_effect.h"
#include "guest_stream.h"

#include <clap/ext/draft/webview.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo_page.h"

#define KEY_WORDS 4 /* 128 keys, a bit each */

typedef struct Plugin {
    clap_plugin_t plugin;
    const clap_host_t* host;
    const clap_host_webview_t* webview;
    const clap_host_params_t* hostParams;
    double values[DEMO_MAX_PARAMS];
    /* What the page did, not yet told to the host (bit per parameter). Set on the main thread by
     * the page's messages, taken by `reportPage` (in process, or in flush). */
    uint32_t pageMoved, pageBegun, pageEnded;
    /* The parameters whose control the page holds now. [main-thread writes] */
    uint32_t pageHeld;
    /* The gestures the host was told of and not yet told the end of. [taken only by `reportPage`] */
    uint32_t toldHeld;
    /* Moved by the host, not yet shown on the page (bit per parameter). */
    uint32_t toPage;
    /* The page keyboard of an instrument: keys held down and keys struck since the last block
     * (main thread), the velocity of each key's last strike, and the keys the instrument was told
     * to play and not yet to end [audio-thread]. */
    uint32_t keysHeld[KEY_WORDS], keysStruck[KEY_WORDS];
    uint8_t keyVelocity[128];
    uint32_t keysSounding[KEY_WORDS];
    void* dsp;
    int active;
} Plugin;

static Plugin* self(const clap_plugin_t* p) { return (Plugin*) p->plugin_data; }

static double clampValue(uint32_t id, double v)
{
    const DemoParam* d = &demoEffect.params[id];
    if (!(v >= d->min))
        v = d->min;
    if (v > d->max)
        v = d->max;
    if (d->stepped)
        v = (double) (int64_t) (v + 0.5);
    return v;
}

static void setBit(uint32_t* word, uint32_t bit) { __atomic_fetch_or(word, bit, __ATOMIC_ACQ_REL); }
static void clearBit(uint32_t* word, uint32_t bit) { __atomic_fetch_and(word, ~bit, __ATOMIC_ACQ_REL); }
static uint32_t takeBits(uint32_t* word) { return __atomic_exchange_n(word, 0u, __ATOMIC_ACQ_REL); }
static uint32_t readBits(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

static void sendText(Plugin* p, const char* text)
{
    if (p->webview)
        p->webview->send(p->host, text, (uint32_t) strlen(text));
}

static void sendValue(Plugin* p, uint32_t id)
{
    char text[64];
    snprintf(text, sizeof text, "value %u %.6g", id, p->values[id]);
    sendText(p, text);
}

static void sendParams(Plugin* p)
{
    char text[2048];
    size_t n = (size_t) snprintf(text, sizeof text, "params {\"name\":\"%s\",\"instrument\":%s,\"params\":[", demoEffect.name,
                                 demoEffect.instrument ? "true" : "false");
    for (uint32_t i = 0; i < demoEffect.paramCount && n < sizeof text; ++i) {
        const DemoParam* d = &demoEffect.params[i];
        n += (size_t) snprintf(text + n, sizeof text - n,
                               "%s{\"id\":%u,\"name\":\"%s\",\"unit\":\"%s\",\"min\":%.6g,\"max\":%.6g,\"value\":%.6g,\"stepped\":%s}",
                               i ? "," : "", i, d->name, d->unit, d->min, d->max, p->values[i], d->stepped ? "true" : "false");
    }
    if (n < sizeof text)
        snprintf(text + n, sizeof text - n, "]}");
    sendText(p, text);
}

/* ---- parameters -------------------------------------------------------------------------------- */

static uint32_t params_count(const clap_plugin_t* plugin)
{
    (void) plugin;
    return demoEffect.paramCount;
}

static bool params_info(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info)
{
    (void) plugin;
    if (index >= demoEffect.paramCount)
        return false;
    const DemoParam* d = &demoEffect.params[index];
    memset(info, 0, sizeof *info);
    info->id = index;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE | (d->stepped ? CLAP_PARAM_IS_STEPPED : 0);
    snprintf(info->name, sizeof info->name, "%s", d->name);
    info->min_value = d->min;
    info->max_value = d->max;
    info->default_value = d->def;
    return true;
}

static bool params_value(const clap_plugin_t* plugin, clap_id id, double* value)
{
    if (id >= demoEffect.paramCount)
        return false;
    *value = self(plugin)->values[id];
    return true;
}

static bool params_to_text(const clap_plugin_t* plugin, clap_id id, double value, char* text, uint32_t capacity)
{
    (void) plugin;
    if (id >= demoEffect.paramCount || capacity == 0)
        return false;
    const DemoParam* d = &demoEffect.params[id];
    if (d->stepped)
        snprintf(text, capacity, "%d%s%s", (int) value, d->unit[0] ? " " : "", d->unit);
    else
        snprintf(text, capacity, "%.2f%s%s", value, d->unit[0] ? " " : "", d->unit);
    return true;
}

static bool params_from_text(const clap_plugin_t* plugin, clap_id id, const char* text, double* value)
{
    (void) plugin;
    if (id >= demoEffect.paramCount)
        return false;
    char* end = 0;
    const double v = strtod(text, &end);
    if (end == text)
        return false;
    *value = clampValue(id, v);
    return true;
}

static void pushParamEvent(const clap_output_events_t* out, uint16_t type, uint32_t id, double value)
{
    if (type == CLAP_EVENT_PARAM_VALUE) {
        clap_event_param_value_t e;
        memset(&e, 0, sizeof e);
        e.header.size = sizeof e;
        e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        e.header.type = type;
        e.param_id = id;
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
        e.value = value;
        out->try_push(out, &e.header);
    } else {
        clap_event_param_gesture_t e;
        memset(&e, 0, sizeof e);
        e.header.size = sizeof e;
        e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        e.header.type = type;
        e.param_id = id;
        out->try_push(out, &e.header);
    }
}

/* Tells the host what the page did since the last report: for each parameter a gesture begin, its
 * latest value, and the gesture's end, in that order. A gesture that ended and began again in
 * between is told as an end followed by a new begin. [audio-thread in process, main-thread in flush] */
static void reportPage(Plugin* p, const clap_output_events_t* out)
{
    if (!out)
        return;
    /* The flags first, the held set after: the page sets a hold before its begin and clears it
     * before its end, so a hold seen here is never older than the flags taken. */
    const uint32_t begun = takeBits(&p->pageBegun), ended = takeBits(&p->pageEnded), moved = takeBits(&p->pageMoved);
    const uint32_t held = readBits(&p->pageHeld);
    for (uint32_t id = 0; id < demoEffect.paramCount; ++id) {
        const uint32_t bit = 1u << id;
        if (!(p->toldHeld & bit) && ((begun | held) & bit)) {
            pushParamEvent(out, CLAP_EVENT_PARAM_GESTURE_BEGIN, id, 0.0);
            p->toldHeld |= bit;
        }
        if (moved & bit)
            pushParamEvent(out, CLAP_EVENT_PARAM_VALUE, id, p->values[id]);
        if ((p->toldHeld & bit) && ((ended & bit) || !(held & bit))) {
            pushParamEvent(out, CLAP_EVENT_PARAM_GESTURE_END, id, 0.0);
            p->toldHeld &= ~bit;
        }
        if (!(p->toldHeld & bit) && (held & bit)) {
            pushParamEvent(out, CLAP_EVENT_PARAM_GESTURE_BEGIN, id, 0.0);
            p->toldHeld |= bit;
        }
    }
}

/* Notes from CLAP note events and from MIDI, for an instrument. [audio-thread] */
static void applyNote(Plugin* p, const clap_event_header_t* h)
{
    if (!demoEffect.instrument || !demoEffect.note)
        return;
    switch (h->type) {
    case CLAP_EVENT_NOTE_ON:
    case CLAP_EVENT_NOTE_OFF:
    case CLAP_EVENT_NOTE_CHOKE: {
        const clap_event_note_t* e = (const clap_event_note_t*) h;
        if (h->type == CLAP_EVENT_NOTE_ON) {
            if (e->key >= 0 && e->key < 128)
                demoEffect.note(p->dsp, e->velocity > 0.0 ? DEMO_NOTE_ON : DEMO_NOTE_OFF, e->key, e->channel,
                                e->velocity > 1.0 ? 1.0 : e->velocity);
        } else {
            demoEffect.note(p->dsp, h->type == CLAP_EVENT_NOTE_OFF ? DEMO_NOTE_OFF : DEMO_NOTE_CHOKE, e->key, e->channel, 0.0);
        }
        break;
    }
    case CLAP_EVENT_MIDI: {
        const clap_event_midi_t* e = (const clap_event_midi_t*) h;
        const int status = e->data[0] & 0xf0, channel = e->data[0] & 0x0f, key = e->data[1] & 0x7f, velocity = e->data[2] & 0x7f;
        if (status == 0x90 && velocity > 0)
            demoEffect.note(p->dsp, DEMO_NOTE_ON, key, channel, velocity / 127.0);
        else if (status == 0x80 || status == 0x90)
            demoEffect.note(p->dsp, DEMO_NOTE_OFF, key, channel, 0.0);
        else if (status == 0xb0 && key == 120)
            demoEffect.note(p->dsp, DEMO_ALL_SOUND_OFF, -1, channel, 0.0);
        else if (status == 0xb0 && key == 123)
            demoEffect.note(p->dsp, DEMO_ALL_NOTES_OFF, -1, channel, 0.0);
        break;
    }
    default:
        break;
    }
}

/* One input event: a parameter value, or a note for an instrument. [audio-thread, or main-thread in flush] */
static void applyEvent(Plugin* p, const clap_event_header_t* h, int audio)
{
    if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID)
        return;
    if (h->type == CLAP_EVENT_PARAM_VALUE) {
        const clap_event_param_value_t* e = (const clap_event_param_value_t*) h;
        if (e->param_id < demoEffect.paramCount) {
            p->values[e->param_id] = clampValue(e->param_id, e->value);
            setBit(&p->toPage, 1u << e->param_id);
        }
    } else if (audio) {
        applyNote(p, h);
    }
}

/* The page hears of the host's moves on the main thread, never from the audio thread. */
static void askToShowValues(Plugin* p)
{
    if (readBits(&p->toPage))
        p->host->request_callback(p->host);
}

static void params_flush(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out)
{
    Plugin* p = self(plugin);
    const uint32_t count = in ? in->size(in) : 0;
    for (uint32_t i = 0; i < count; ++i)
        applyEvent(p, in->get(in, i), 0);
    askToShowValues(p);
    reportPage(p, out);
}

static const clap_plugin_params_t paramsExt = { params_count, params_info, params_value, params_to_text, params_from_text, params_flush };

/* ---- audio ports -------------------------------------------------------------------------------- */

static uint32_t ports_count(const clap_plugin_t* plugin, bool isInput)
{
    (void) plugin;
    return isInput && demoEffect.instrument ? 0 : 1;
}

static bool ports_get(const clap_plugin_t* plugin, uint32_t index, bool isInput, clap_audio_port_info_t* info)
{
    if (index >= ports_count(plugin, isInput))
        return false;
    memset(info, 0, sizeof *info);
    info->id = isInput ? 0 : 1;
    snprintf(info->name, sizeof info->name, "%s", isInput ? "Input" : "Output");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    info->in_place_pair = demoEffect.instrument ? CLAP_INVALID_ID : isInput ? 1 : 0;
    return true;
}

static const clap_plugin_audio_ports_t portsExt = { ports_count, ports_get };

/* ---- note ports (instruments): one input taking CLAP's notes or MIDI ---------------------------------- */

static uint32_t notes_count(const clap_plugin_t* plugin, bool isInput)
{
    (void) plugin;
    return isInput && demoEffect.instrument ? 1 : 0;
}

static bool notes_get(const clap_plugin_t* plugin, uint32_t index, bool isInput, clap_note_port_info_t* info)
{
    if (index >= notes_count(plugin, isInput))
        return false;
    memset(info, 0, sizeof *info);
    info->id = 0;
    info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
    info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
    snprintf(info->name, sizeof info->name, "Notes");
    return true;
}

static const clap_plugin_note_ports_t notePortsExt = { notes_count, notes_get };

/* ---- state: "DEMO", the parameter count, then each value as a double --------------------------------- */

static bool state_save(const clap_plugin_t* plugin, const clap_ostream_t* stream)
{
    Plugin* p = self(plugin);
    const uint32_t count = demoEffect.paramCount;
    return guest_write_all(stream, "DEMO", 4) && guest_write_all(stream, &count, sizeof count)
           && guest_write_all(stream, p->values, sizeof(double) * count);
}

static bool state_load(const clap_plugin_t* plugin, const clap_istream_t* stream)
{
    Plugin* p = self(plugin);
    char magic[4];
    uint32_t count = 0;
    double values[DEMO_MAX_PARAMS];
    if (!guest_read_all(stream, magic, 4) || memcmp(magic, "DEMO", 4) != 0 || !guest_read_all(stream, &count, sizeof count)
        || count > DEMO_MAX_PARAMS || !guest_read_all(stream, values, sizeof(double) * count))
        return false;
    for (uint32_t i = 0; i < count && i < demoEffect.paramCount; ++i)
        p->values[i] = clampValue(i, values[i]);
    sendParams(p);
    return true;
}

static const clap_plugin_state_t stateExt = { state_save, state_load };

/* ---- the page -------------------------------------------------------------------------------------- */

static int32_t webview_uri(const clap_plugin_t* plugin, char* uri, uint32_t capacity)
{
    (void) plugin;
    static const char page[] = "/ui/index.html";
    if (capacity < sizeof page)
        return -1;
    memcpy(uri, page, sizeof page);
    return (int32_t) sizeof page; /* the count includes the terminator */
}

static bool webview_resource(const clap_plugin_t* plugin, const char* path, char* mime, uint32_t capacity,
                             const clap_ostream_t* stream)
{
    (void) plugin;
    if (strcmp(path, "/ui/index.html") != 0)
        return false;
    snprintf(mime, capacity, "text/html");
    return guest_write_all(stream, demo_page, sizeof demo_page);
}

static void askToFlush(Plugin* p)
{
    if (p->hostParams)
        p->hostParams->request_flush(p->host);
}

/* The page lets go of everything: its gestures end and its keys go up (it was hidden, or it
 * rebuilt itself). [main-thread] */
static void releasePage(Plugin* p)
{
    const uint32_t held = takeBits(&p->pageHeld);
    if (held) {
        setBit(&p->pageEnded, held);
        askToFlush(p);
    }
    for (int w = 0; w < KEY_WORDS; ++w)
        __atomic_store_n(&p->keysHeld[w], 0u, __ATOMIC_RELEASE);
}

static bool webview_receive(const clap_plugin_t* plugin, const void* buffer, uint32_t size)
{
    Plugin* p = self(plugin);
    char text[128];
    if (size >= sizeof text)
        return false; /* no message of the page is that long */
    memcpy(text, buffer, size);
    text[size] = 0;
    if (strcmp(text, "get") == 0) {
        releasePage(p); /* a page that (re)loaded holds nothing yet */
        sendParams(p);
        return true;
    }
    unsigned id = 0;
    double value = 0;
    char end = 0;
    if (sscanf(text, "set %u %lf %c", &id, &value, &end) == 2 && id < demoEffect.paramCount) {
        p->values[id] = clampValue(id, value);
        setBit(&p->pageMoved, 1u << id);
        askToFlush(p);
        return true;
    }
    if (sscanf(text, "begin %u %c", &id, &end) == 1 && id < demoEffect.paramCount) {
        setBit(&p->pageHeld, 1u << id); /* the hold before the flag: see reportPage */
        setBit(&p->pageBegun, 1u << id);
        askToFlush(p);
        return true;
    }
    if (sscanf(text, "end %u %c", &id, &end) == 1 && id < demoEffect.paramCount) {
        clearBit(&p->pageHeld, 1u << id);
        setBit(&p->pageEnded, 1u << id);
        askToFlush(p);
        return true;
    }
    unsigned key = 0;
    if (demoEffect.instrument && sscanf(text, "noteon %u %lf %c", &key, &value, &end) == 2 && key < 128) {
        const uint32_t bit = 1u << (key % 32);
        const double velocity = value > 1.0 ? 1.0 : value > 0.0 ? value : 0.0;
        p->keyVelocity[key] = (uint8_t) (velocity * 127.0 + 0.5);
        setBit(&p->keysHeld[key / 32], bit);
        setBit(&p->keysStruck[key / 32], bit);
        return true;
    }
    if (demoEffect.instrument && sscanf(text, "noteoff %u %c", &key, &end) == 1 && key < 128) {
        clearBit(&p->keysHeld[key / 32], 1u << (key % 32));
        return true;
    }
    return false;
}

static const clap_plugin_webview_t webviewExt = { webview_uri, webview_resource, webview_receive };

/* ---- clap.gui: shown as the web page ---------------------------------------------------------------- */

static bool gui_supported(const clap_plugin_t* plugin, const char* api, bool floating)
{
    (void) plugin;
    return !floating && strcmp(api, CLAP_WINDOW_API_WEBVIEW) == 0;
}
static bool gui_preferred(const clap_plugin_t* plugin, const char** api, bool* floating)
{
    (void) plugin;
    *api = CLAP_WINDOW_API_WEBVIEW;
    *floating = false;
    return true;
}
static bool gui_create(const clap_plugin_t* plugin, const char* api, bool floating)
{
    return gui_supported(plugin, api, floating);
}
static void gui_destroy(const clap_plugin_t* plugin) { releasePage(self(plugin)); }
static bool gui_scale(const clap_plugin_t* plugin, double scale)
{
    (void) plugin;
    (void) scale;
    return true;
}
static bool gui_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height)
{
    (void) plugin;
    *width = demoEffect.instrument ? 560 : 480;
    *height = demoEffect.instrument ? 440 : 320; /* room for the keyboard */
    return true;
}
static bool gui_can_resize(const clap_plugin_t* plugin)
{
    (void) plugin;
    return true;
}
static bool gui_hints(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints)
{
    (void) plugin;
    hints->can_resize_horizontally = true;
    hints->can_resize_vertically = true;
    hints->preserve_aspect_ratio = false;
    return true;
}
static bool gui_adjust(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height)
{
    (void) plugin;
    (void) width;
    (void) height;
    return true;
}
static bool gui_set_size(const clap_plugin_t* plugin, uint32_t width, uint32_t height)
{
    (void) plugin;
    (void) width;
    (void) height;
    return true;
}
static bool gui_window(const clap_plugin_t* plugin, const clap_window_t* window)
{
    (void) plugin;
    (void) window;
    return true;
}
static void gui_title(const clap_plugin_t* plugin, const char* title)
{
    (void) plugin;
    (void) title;
}
static bool gui_show(const clap_plugin_t* plugin)
{
    sendParams(self(plugin));
    return true;
}
static bool gui_hide(const clap_plugin_t* plugin)
{
    releasePage(self(plugin));
    return true;
}

static const clap_plugin_gui_t guiExt = { gui_supported, gui_preferred, gui_create,  gui_destroy, gui_scale,
                                          gui_size,      gui_can_resize, gui_hints,  gui_adjust,  gui_set_size,
                                          gui_window,    gui_window,     gui_title,  gui_show,    gui_hide };

/* ---- the plug-in ---------------------------------------------------------------------------------- */

static bool plugin_init(const clap_plugin_t* plugin)
{
    Plugin* p = self(plugin);
    p->webview = (const clap_host_webview_t*) p->host->get_extension(p->host, CLAP_EXT_WEBVIEW);
    p->hostParams = (const clap_host_params_t*) p->host->get_extension(p->host, CLAP_EXT_PARAMS);
    return true;
}

static void plugin_destroy(const clap_plugin_t* plugin)
{
    Plugin* p = self(plugin);
    if (p->active && demoEffect.deactivate)
        demoEffect.deactivate(p->dsp);
    free(p->dsp);
    free(p);
}

static bool plugin_activate(const clap_plugin_t* plugin, double rate, uint32_t minFrames, uint32_t maxFrames)
{
    (void) minFrames;
    Plugin* p = self(plugin);
    if (p->active && demoEffect.deactivate)
        demoEffect.deactivate(p->dsp);
    p->active = demoEffect.activate ? demoEffect.activate(p->dsp, rate, maxFrames) : 1;
    return p->active != 0;
}

static void plugin_deactivate(const clap_plugin_t* plugin)
{
    Plugin* p = self(plugin);
    if (p->active && demoEffect.deactivate)
        demoEffect.deactivate(p->dsp);
    p->active = 0;
}

static bool plugin_start(const clap_plugin_t* plugin)
{
    (void) plugin;
    return true;
}
static void plugin_stop(const clap_plugin_t* plugin) { (void) plugin; }

static void plugin_reset(const clap_plugin_t* plugin)
{
    Plugin* p = self(plugin);
    if (demoEffect.reset)
        demoEffect.reset(p->dsp);
}

/* The keys of the page keyboard that went down or up since the last block. [audio-thread] */
static void playPageKeys(Plugin* p)
{
    for (int w = 0; w < KEY_WORDS; ++w) {
        const uint32_t struck = takeBits(&p->keysStruck[w]);
        const uint32_t held = readBits(&p->keysHeld[w]);
        for (uint32_t bits = struck; bits; bits &= bits - 1) {
            const int key = w * 32 + __builtin_ctz(bits);
            demoEffect.note(p->dsp, DEMO_NOTE_ON, key, 0, p->keyVelocity[key] / 127.0);
        }
        p->keysSounding[w] |= struck;
        const uint32_t let = p->keysSounding[w] & ~held;
        for (uint32_t bits = let; bits; bits &= bits - 1)
            demoEffect.note(p->dsp, DEMO_NOTE_OFF, w * 32 + __builtin_ctz(bits), 0, 0.0);
        p->keysSounding[w] &= ~let;
    }
}

static clap_process_status plugin_process(const clap_plugin_t* plugin, const clap_process_t* process)
{
    Plugin* p = self(plugin);
    reportPage(p, process->out_events);
    if (process->audio_outputs_count < 1 || process->audio_outputs[0].channel_count < 2
        || !process->audio_outputs[0].data32)
        return CLAP_PROCESS_ERROR;
    const uint32_t frames = process->frames_count;
    float* outL = process->audio_outputs[0].data32[0];
    float* outR = process->audio_outputs[0].data32[1];
    const float* inL = 0;
    const float* inR = 0;
    if (demoEffect.instrument) {
        memset(outL, 0, sizeof(float) * frames);
        memset(outR, 0, sizeof(float) * frames);
        if (demoEffect.note)
            playPageKeys(p);
    } else if (process->audio_inputs_count > 0 && process->audio_inputs[0].channel_count > 0
               && process->audio_inputs[0].data32) {
        inL = process->audio_inputs[0].data32[0];
        inR = process->audio_inputs[0].channel_count > 1 ? process->audio_inputs[0].data32[1] : inL;
    } else {
        memset(outL, 0, sizeof(float) * frames);
        memset(outR, 0, sizeof(float) * frames);
        inL = outL;
        inR = outR;
    }

    /* Each event takes effect at its own sample: the block is played in stretches between them. */
    const clap_input_events_t* in = process->in_events;
    const uint32_t count = in ? in->size(in) : 0;
    uint32_t at = 0;
    for (uint32_t i = 0; i <= count; ++i) {
        const clap_event_header_t* h = 0;
        if (i < count && !(h = in->get(in, i)))
            continue;
        const uint32_t until = !h ? frames : h->time < frames ? h->time : frames;
        if (until > at) {
            demoEffect.process(p->dsp, p->values, inL ? inL + at : 0, inR ? inR + at : 0, outL + at, outR + at, until - at);
            at = until;
        }
        if (h)
            applyEvent(p, h, 1);
    }
    askToShowValues(p);
    return CLAP_PROCESS_CONTINUE;
}

static const void* plugin_extension(const clap_plugin_t* plugin, const char* id)
{
    (void) plugin;
    if (strcmp(id, CLAP_EXT_PARAMS) == 0)
        return &paramsExt;
    if (strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0)
        return &portsExt;
    if (strcmp(id, CLAP_EXT_NOTE_PORTS) == 0 && demoEffect.instrument)
        return &notePortsExt;
    if (strcmp(id, CLAP_EXT_STATE) == 0)
        return &stateExt;
    if (strcmp(id, CLAP_EXT_WEBVIEW) == 0)
        return &webviewExt;
    if (strcmp(id, CLAP_EXT_GUI) == 0)
        return &guiExt;
    return 0;
}

static void plugin_main_thread(const clap_plugin_t* plugin)
{
    Plugin* p = self(plugin);
    const uint32_t moved = takeBits(&p->toPage);
    for (uint32_t id = 0; id < demoEffect.paramCount; ++id)
        if (moved & (1u << id))
            sendValue(p, id);
}

static clap_plugin_descriptor_t descriptor;

static const clap_plugin_t* factory_create(const clap_plugin_factory_t* factory, const clap_host_t* host, const char* id)
{
    (void) factory;
    if (strcmp(id, demoEffect.id) != 0 || demoEffect.paramCount > DEMO_MAX_PARAMS)
        return 0;
    Plugin* p = calloc(1, sizeof *p);
    if (!p)
        return 0;
    p->dsp = calloc(1, demoEffect.dspSize ? demoEffect.dspSize : 1);
    if (!p->dsp) {
        free(p);
        return 0;
    }
    p->host = host;
    for (uint32_t i = 0; i < demoEffect.paramCount; ++i)
        p->values[i] = demoEffect.params[i].def;
    p->plugin.desc = &descriptor;
    p->plugin.plugin_data = p;
    p->plugin.init = plugin_init;
    p->plugin.destroy = plugin_destroy;
    p->plugin.activate = plugin_activate;
    p->plugin.deactivate = plugin_deactivate;
    p->plugin.start_processing = plugin_start;
    p->plugin.stop_processing = plugin_stop;
    p->plugin.reset = plugin_reset;
    p->plugin.process = plugin_process;
    p->plugin.get_extension = plugin_extension;
    p->plugin.on_main_thread = plugin_main_thread;
    return &p->plugin;
}

static uint32_t factory_count(const clap_plugin_factory_t* factory)
{
    (void) factory;
    return 1;
}

static const clap_plugin_descriptor_t* factory_descriptor(const clap_plugin_factory_t* factory, uint32_t index)
{
    (void) factory;
    return index == 0 ? &descriptor : 0;
}

static const clap_plugin_factory_t factory = { factory_count, factory_descriptor, factory_create };

static bool entry_init(const char* path)
{
    (void) path;
    descriptor.clap_version = (clap_version_t) CLAP_VERSION_INIT;
    descriptor.id = demoEffect.id;
    descriptor.name = demoEffect.name;
    descriptor.vendor = "Quorvane demo";
    descriptor.url = "";
    descriptor.manual_url = "";
    descriptor.support_url = "";
    descriptor.version = "1.0.0";
    descriptor.description = demoEffect.description;
    descriptor.features = demoEffect.features;
    return true;
}

static void entry_deinit(void) {}

static const void* entry_factory(const char* id) { return strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : 0; }

CLAP_EXPORT const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, entry_init, entry_deinit, entry_factory };
