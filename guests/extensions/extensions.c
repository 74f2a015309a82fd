/* A CLAP plug-in that offers every plug-in extension the bridge translates, with answers the
 * bridge's tests recognise, and reports what it was handed as lines on the host's log
 * ("<ext>.<function> <values>"). Built at both widths.
 *
 *   "test.ext.full"  every extension below;
 *   "test.ext.bare"  only "clap.webview/3" and "test.ext.unknown-id" (an id no bridge knows).
 *
 * render.set with mode 99 traps, so that a test can see every extension answer its default once
 * the module has failed. */
#include <clap/clap.h>
#include <clap/ext/draft/webview.h>
#include <stdint.h>
#ifdef WASM_GUEST_FREESTANDING
#include "freestanding.h"
#else
#include <stdlib.h>
#include <string.h>
#endif

/* ---- text for the log (no printf in freestanding guests) -------------------------------------- */

#define GUEST_TEXT_CAPACITY 1400
#include "guest_text.h"

/* Answers extension calls with fixed, recognisable values and logs many of them. The entry point
   leads to the factory, which allocates one Plugin for each instance; plugin_init then fetches the
   host's log, and plugin_get_extension searches one of two offer tables, chosen by the instance's
   full flag. A call that logs builds a Line on its own stack, begins it with lineStart and hands
   it to say. State bytes, the GUI size and the log pointer belong to the instance, while the
   streams of the last save and load are static and shared by all instances. */
typedef GuestText Line;

static void lineAdd(Line* l, const char* s) { guestTextAdd(l, s); }
static void lineNum(Line* l, int64_t v) { guestTextAddSigned(l, v); }
/* The leading space separates values in a log line. lineNum is for numbers that follow a mark such
   as "[", ":" or "=" directly. */
static void lineSpaceNum(Line* l, int64_t v)
{
    guestTextAdd(l, " ");
    guestTextAddSigned(l, v);
}
/* Has to be the first call on a Line. The callers declare theirs without an initial value, and
   this sets the size and the terminator that the adding functions build on. */
static void lineStart(Line* l, const char* s) { guestTextStart(l, s); }

/* Writes no terminator. Filling a whole text field this way gives the reader of the field nothing
   but its size to stop at. */
static void fill(char* dst, char c, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        dst[i] = c;
}
/* Cuts the text to fit and terminates it: with capacity 4, "0.25 dB" becomes "0.2". The capacity
   must be at least 1, because the terminator is written in any case. */
static void copyText(char* dst, const char* src, size_t capacity)
{
    size_t i = 0;
    for (; src[i] && i + 1 < capacity; ++i)
        dst[i] = src[i];
    dst[i] = 0;
}

/* ---- the plug-in -------------------------------------------------------------------------------- */

typedef struct Plugin {
    clap_plugin_t plugin;
    const clap_host_t* host;
    /* Null until plugin_init has run, and afterwards too if the host offers no log; say then drops
       the line. */
    const clap_host_log_t* log;
    /* Chooses the offer table in plugin_get_extension: nonzero for "test.ext.full", zero for
       "test.ext.bare". */
    int full;
    uint8_t state[8192];
    /* The number of valid bytes in state: 3000 after creation, then whatever the last successful
       load delivered, at most 8192. */
    uint32_t stateSize;
    int32_t renderMode;
    /* Both are 0 until gui_set_size stores a size. A width of 0 is the mark for "no size yet" that
       gui_get_size and gui_get_resize_hints test. */
    uint32_t guiWidth, guiHeight;
} Plugin;

static Plugin* self(const clap_plugin_t* plugin) { return (Plugin*) plugin->plugin_data; }

/* The line is passed on as a pointer into the caller's Line, so it lives only until the calling
   function returns. */
static void say(const clap_plugin_t* plugin, const Line* l)
{
    Plugin* p = self(plugin);
    if (p->log)
        p->log->log(p->host, CLAP_LOG_INFO, l->data);
}

/* ---- params ------------------------------------------------------------------------------------- */

static uint32_t params_count(const clap_plugin_t* plugin)
{
    (void) plugin;
    return 2;
}

static bool params_get_info(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info)
{
    (void) plugin;
    if (index >= 2)
        return false; /* writes nothing */
    /* Index 0 becomes id 10 and index 1 becomes id 11. params_get_value and params_value_to_text
       tell the two apart by these ids. */
    info->id = 10 + index;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    /* Not a real address, just a recognisable number: 0x1234 for the first parameter and 0x1235
       for the second. Nothing here dereferences it. */
    info->cookie = (void*) (uintptr_t) (0x1234 + index);
    info->min_value = -1.0;
    info->max_value = 2.0;
    info->default_value = 0.5;
    if (index == 0) {
        copyText(info->name, "Gain", sizeof(info->name));
        copyText(info->module, "Main/Out", sizeof(info->module));
    } else {
        /* Both text fields filled to the brim, without a terminator. */
        fill(info->name, 'N', sizeof(info->name));
        fill(info->module, 'M', sizeof(info->module));
    }
    return true;
}

static bool params_get_value(const clap_plugin_t* plugin, clap_id id, double* value)
{
    (void) plugin;
    /* Id 11 is refused although params_get_info lists it, so a caller also meets a known parameter
       without a value. The output is left untouched then. */
    if (id != 10)
        return false;
    *value = 0.25;
    return true;
}

static bool params_value_to_text(const clap_plugin_t* plugin, clap_id id, double value, char* text,
                                 uint32_t capacity)
{
    Line l;
    lineStart(&l, "params.value_to_text");
    lineSpaceNum(&l, id);
    /* The log lines carry whole numbers only, so the value is scaled by 100 and truncated: 0.25
       shows as 25. */
    lineSpaceNum(&l, (int64_t) (value * 100));
    lineSpaceNum(&l, capacity);
    say(plugin, &l);
    /* Must come before both ways of writing text, since copyText writes a terminator even for
       capacity 0. The call is still logged and answers true. */
    if (capacity == 0)
        return true;
    if (id == 11) {
        fill(text, 'x', capacity); /* no terminator */
        return true;
    }
    copyText(text, "0.25 dB", capacity);
    return true;
}

static bool params_text_to_value(const clap_plugin_t* plugin, clap_id id, const char* text, double* value)
{
    Line l;
    lineStart(&l, "params.text_to_value");
    lineSpaceNum(&l, id);
    lineAdd(&l, " ");
    lineAdd(&l, text);
    say(plugin, &l);
    /* Only the exact text "half" is accepted and gives 0.5. Anything else is logged and refused,
       with the output left alone. */
    if (strcmp(text, "half") != 0)
        return false;
    *value = 0.5;
    return true;
}

/* Reports every input event and pushes one param value event (id + 100, value doubled) for each
 * param value it was given. */
static void params_flush(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out)
{
    uint32_t n = in->size(in);
    Line l;
    lineStart(&l, "params.flush");
    lineSpaceNum(&l, n);
    for (uint32_t i = 0; i < n; ++i) {
        const clap_event_header_t* h = in->get(in, i);
        lineSpaceNum(&l, h->type);
        /* The type number is logged for each event, but the cast to a parameter event is valid
           only after both the space and the type match. */
        if (h->space_id == CLAP_CORE_EVENT_SPACE_ID && h->type == CLAP_EVENT_PARAM_VALUE) {
            const clap_event_param_value_t* pv = (const clap_event_param_value_t*) h;
            lineAdd(&l, ":");
            lineNum(&l, pv->param_id);
            lineAdd(&l, "=");
            lineNum(&l, (int64_t) (pv->value * 1000));
            /* The reply starts as a copy, so it keeps the event's time, note address and cookie.
               Id 10 with value 0.25 is logged as ":10=250" and goes out as id 110 with value 0.5. */
            clap_event_param_value_t reply = *pv;
            /* The copied header carries the size of the incoming event; the reply is exactly one
               of this struct, so its size is set anew. */
            reply.header.size = sizeof(reply);
            reply.param_id = pv->param_id + 100;
            reply.value = pv->value * 2;
            /* try_push may refuse the event, for instance when the list is full. The log line
               records which way it went, and the loop goes on with the next event. */
            lineAdd(&l, out->try_push(out, &reply.header) ? " pushed" : " refused");
        }
    }
    say(plugin, &l);
}

static const clap_plugin_params_t paramsExt = { params_count, params_get_info, params_get_value,
                                                params_value_to_text, params_text_to_value, params_flush };

/* ---- state and state context ---------------------------------------------------------------------- */

/* The streams of the last save and load, kept so that a timer can use them after they ended. */
static const clap_ostream_t* lastOstream;
/* Like lastOstream, a borrowed pointer that is never freed here. It is replaced at the start of
   each load through loadState, even one that fails later. */
static const clap_istream_t* lastIstream;

/* Writes the whole state with one write call per remaining piece, asking for all of it each time. */
static bool saveState(const clap_plugin_t* plugin, const clap_ostream_t* stream, const char* what)
{
    Plugin* p = self(plugin);
    lastOstream = stream;
    Line l;
    lineStart(&l, what);
    uint32_t done = 0;
    /* A stream may take less than offered. If it takes 1000 bytes at a time, the 3000 initial
       bytes are logged as "state.save 1000 1000 1000"; an empty state makes no write call and logs
       the name alone. */
    while (done < p->stateSize) {
        int64_t r = stream->write(stream, p->state + done, p->stateSize - done);
        lineSpaceNum(&l, r);
        /* An answer of 0 counts as failure like a negative one, as retrying without progress could
           loop forever. The line is logged first, so the answer that ended the save can be seen. */
        if (r <= 0) {
            say(plugin, &l);
            return false;
        }
        done += (uint32_t) r;
    }
    say(plugin, &l);
    return true;
}

/* Reads with requests of 64 bytes (or all that fits when `big`) until the stream ends, and logs
 * every answer. */
static bool loadState(const clap_plugin_t* plugin, const clap_istream_t* stream, const char* what)
{
    Plugin* p = self(plugin);
    lastIstream = stream;
    Line l;
    lineStart(&l, what);
    uint32_t done = 0;
    for (;;) {
        /* Each request is the space left, capped at 2000 bytes. A stream that fills each request
           is read as four times 2000 and then 192, which makes the 8192 bytes of the buffer. */
        uint64_t want = sizeof(p->state) - done;
        if (want > 2000)
            want = 2000;
        /* A full buffer ends the load as a success. Whatever the stream still holds is left
           unread. */
        if (want == 0)
            break;
        int64_t r = stream->read(stream, p->state + done, want);
        lineSpaceNum(&l, r);
        /* stateSize keeps its old value on this path, although bytes read before the failure have
           already been written into state. */
        if (r < 0) {
            say(plugin, &l);
            return false;
        }
        if (r == 0)
            break;
        done += (uint32_t) r;
    }
    /* Set once the stream has ended or the buffer is full, so a following save writes back exactly
       the number of bytes that were loaded. */
    p->stateSize = done;
    say(plugin, &l);
    return true;
}

static bool state_save(const clap_plugin_t* plugin, const clap_ostream_t* stream)
{
    return saveState(plugin, stream, "state.save");
}
static bool state_load(const clap_plugin_t* plugin, const clap_istream_t* stream)
{
    return loadState(plugin, stream, "state.load");
}
static const clap_plugin_state_t stateExt = { state_save, state_load };

static bool stateContext_save(const clap_plugin_t* plugin, const clap_ostream_t* stream, uint32_t type)
{
    /* The type is tested first, so any context other than the preset one is refused without using
       the stream, without a log line and without changing lastOstream. */
    return type == CLAP_STATE_CONTEXT_FOR_PRESET && saveState(plugin, stream, "state_context.save");
}
static bool stateContext_load(const clap_plugin_t* plugin, const clap_istream_t* stream, uint32_t type)
{
    return type == CLAP_STATE_CONTEXT_FOR_PRESET && loadState(plugin, stream, "state_context.load");
}
static const clap_plugin_state_context_t stateContextExt = { stateContext_save, stateContext_load };

/* Hands the stream a buffer that lies outside guest memory: the bridge must refuse it (-1). */
static bool badStream_save(const clap_plugin_t* plugin, const clap_ostream_t* stream, uint32_t type)
{
    (void) type;
    Line l;
    lineStart(&l, "bad_stream.write");
    /* The range starts 100 below the highest address and is 500 long, so it runs past the end of
       the address space. A sum of start and size at pointer width would wrap around to 399 and
       look small, which makes this a strict case for a bounds check. */
    lineSpaceNum(&l, stream->write(stream, (const void*) (uintptr_t) (UINTPTR_MAX - 100), 500));
    say(plugin, &l);
    /* Answers true whatever the stream said, so the outcome shows in the log line and not in the
       result of the save. */
    return true;
}
static bool badStream_load(const clap_plugin_t* plugin, const clap_istream_t* stream, uint32_t type)
{
    (void) type;
    Line l;
    lineStart(&l, "bad_stream.read");
    lineSpaceNum(&l, stream->read(stream, (void*) (uintptr_t) (UINTPTR_MAX - 100), 500));
    say(plugin, &l);
    return true;
}

/* ---- latency, tail, render ---------------------------------------------------------------------------- */

static uint32_t latency_get(const clap_plugin_t* plugin)
{
    (void) plugin;
    return 128;
}
static const clap_plugin_latency_t latencyExt = { latency_get };

static uint32_t tail_get(const clap_plugin_t* plugin)
{
    (void) plugin;
    return 4410;
}
static const clap_plugin_tail_t tailExt = { tail_get };

static bool render_has_hard_realtime_requirement(const clap_plugin_t* plugin)
{
    (void) plugin;
    return true;
}
static bool render_set(const clap_plugin_t* plugin, clap_plugin_render_mode mode)
{
    /* The trap comes before the mode is stored and ends the call without a return value. */
    if (mode == 99)
        __builtin_trap();
    /* The mode is stored even when the answer is false; only realtime and offline are accepted. */
    self(plugin)->renderMode = mode;
    return mode == CLAP_RENDER_REALTIME || mode == CLAP_RENDER_OFFLINE;
}
static const clap_plugin_render_t renderExt = { render_has_hard_realtime_requirement, render_set };

/* ---- audio ports and their family ------------------------------------------------------------------- */

/* Input port types, one per port: the four CLAP names, then names that are not quite them. */
#define INPUT_PORTS 10
/* Index 7 is a null type and index 9 falls to the default. audioPorts_get checks the index against
   INPUT_PORTS first, so a new entry needs that count raised too. */
static const char* inputPortType(uint32_t index)
{
    switch (index) {
    case 0: return CLAP_PORT_STEREO;
    case 1: return CLAP_PORT_MONO;
    case 2: return CLAP_PORT_SURROUND;
    case 3: return CLAP_PORT_AMBISONIC;
    case 4: return "Stereo";
    case 5: return "stereox";
    case 6: return "";
    case 7: return 0;
    case 8: return (const char*) (uintptr_t) (UINTPTR_MAX - 8); /* outside guest memory */
    default: return "ambisonic-and-more-than-16";
    }
}

static uint32_t audioPorts_count(const clap_plugin_t* plugin, bool is_input)
{
    (void) plugin;
    return is_input ? INPUT_PORTS : 1;
}

static bool audioPorts_get(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_audio_port_info_t* info)
{
    (void) plugin;
    if (index >= (is_input ? INPUT_PORTS : 1u))
        return false; /* writes nothing */
    /* Input ids run from 100 to 109 and the single output is 200, so an id alone tells the
       direction. */
    info->id = (is_input ? 100 : 200) + index;
    info->flags = index == 0 ? CLAP_AUDIO_PORT_IS_MAIN : 0;
    info->channel_count = 2;
    /* Each input names output 200 as its in-place partner, while the output names input 100, the
       main one. */
    info->in_place_pair = is_input ? 200 : 100;
    if (is_input) {
        info->port_type = inputPortType(index);
        copyText(info->name, "In", sizeof(info->name));
    } else {
        info->port_type = CLAP_PORT_STEREO;
        fill(info->name, 'P', sizeof(info->name)); /* no terminator */
    }
    return true;
}
static const clap_plugin_audio_ports_t audioPortsExt = { audioPorts_count, audioPorts_get };

static uint32_t audioPortsConfig_count(const clap_plugin_t* plugin)
{
    (void) plugin;
    /* Two configurations are counted, but audioPortsConfig_get answers only index 0. A caller has
       to cope with an index inside the count being refused. */
    return 2;
}
static bool audioPortsConfig_get(const clap_plugin_t* plugin, uint32_t index, clap_audio_ports_config_t* config)
{
    (void) plugin;
    if (index != 0)
        return false;
    /* This id ties the configuration calls together: select accepts only 5, the current
       configuration is 5, and audioPortsConfigInfo_get answers for 5 alone. */
    config->id = 5;
    fill(config->name, 'C', sizeof(config->name)); /* no terminator */
    config->input_port_count = 1;
    config->output_port_count = 2;
    config->has_main_input = true;
    config->main_input_channel_count = 1;
    config->main_input_port_type = CLAP_PORT_MONO;
    config->has_main_output = true;
    config->main_output_channel_count = 6;
    config->main_output_port_type = CLAP_PORT_SURROUND;
    return true;
}
static bool audioPortsConfig_select(const clap_plugin_t* plugin, clap_id config_id)
{
    (void) plugin;
    return config_id == 5;
}
static const clap_plugin_audio_ports_config_t audioPortsConfigExt = { audioPortsConfig_count, audioPortsConfig_get,
                                                                      audioPortsConfig_select };

static clap_id audioPortsConfigInfo_current_config(const clap_plugin_t* plugin)
{
    (void) plugin;
    return 5;
}
static bool audioPortsConfigInfo_get(const clap_plugin_t* plugin, clap_id config_id, uint32_t port_index,
                                     bool is_input, clap_audio_port_info_t* info)
{
    (void) plugin;
    if (config_id != 5)
        return false;
    /* Any port index is accepted and comes back as the id, so the caller's argument can be
       recognised in the answer. */
    info->id = port_index;
    copyText(info->name, is_input ? "Config in" : "Config out", sizeof(info->name));
    info->channel_count = 6;
    info->port_type = CLAP_PORT_SURROUND;
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}
static const clap_plugin_audio_ports_config_info_t audioPortsConfigInfoExt = { audioPortsConfigInfo_current_config,
                                                                               audioPortsConfigInfo_get };

/* Shared by can_apply and apply, which differ only in the name that starts the line. One stereo
   input request without details gives "configurable.apply 1 [1 0 2 stereo null]". A list with at
   least one request is accepted, an empty one refused. */
static bool reportRequests(const clap_plugin_t* plugin, const char* what,
                           const struct clap_audio_port_configuration_request* requests, uint32_t count)
{
    Line l;
    lineStart(&l, what);
    lineSpaceNum(&l, count);
    for (uint32_t i = 0; i < count; ++i) {
        const struct clap_audio_port_configuration_request* r = &requests[i];
        lineAdd(&l, " [");
        lineNum(&l, r->is_input);
        lineSpaceNum(&l, r->port_index);
        lineSpaceNum(&l, r->channel_count);
        lineAdd(&l, " ");
        lineAdd(&l, r->port_type);
        /* The details have no type of their own; what they point to follows from port_type. That
           must be a valid string whenever details are given, because the comparisons below read
           it. */
        if (!r->port_details)
            lineAdd(&l, " null");
        else if (strcmp(r->port_type, CLAP_PORT_SURROUND) == 0) {
            /* For surround the details are one byte for each channel, so channel_count decides how
               many are read. */
            const uint8_t* map = (const uint8_t*) r->port_details;
            lineAdd(&l, " map");
            for (uint32_t c = 0; c < r->channel_count; ++c)
                lineSpaceNum(&l, map[c]);
        } else if (strcmp(r->port_type, CLAP_PORT_AMBISONIC) == 0) {
            /* For ambisonic they are a single config struct, whatever the channel count is. */
            const clap_ambisonic_config_t* a = (const clap_ambisonic_config_t*) r->port_details;
            lineAdd(&l, " ambisonic");
            lineSpaceNum(&l, a->ordering);
            lineSpaceNum(&l, a->normalization);
        } else
            lineAdd(&l, " details");
        lineAdd(&l, "]");
    }
    say(plugin, &l);
    return count > 0;
}
static bool configurable_can_apply(const clap_plugin_t* plugin,
                                   const struct clap_audio_port_configuration_request* requests, uint32_t count)
{
    return reportRequests(plugin, "configurable.can_apply", requests, count);
}
static bool configurable_apply(const clap_plugin_t* plugin,
                               const struct clap_audio_port_configuration_request* requests, uint32_t count)
{
    return reportRequests(plugin, "configurable.apply", requests, count);
}
static const clap_plugin_configurable_audio_ports_t configurableExt = { configurable_can_apply, configurable_apply };

static bool activation_can_activate_while_processing(const clap_plugin_t* plugin)
{
    (void) plugin;
    return true;
}
static bool activation_set_active(const clap_plugin_t* plugin, bool is_input, uint32_t port_index, bool is_active,
                                  uint32_t sample_size)
{
    /* Echoes all arguments in order: input port 0 switched on with 32-bit samples is logged as
       "activation.set_active 1 0 1 32". */
    Line l;
    lineStart(&l, "activation.set_active");
    lineSpaceNum(&l, is_input);
    lineSpaceNum(&l, port_index);
    lineSpaceNum(&l, is_active);
    lineSpaceNum(&l, sample_size);
    say(plugin, &l);
    return true;
}
static const clap_plugin_audio_ports_activation_t activationExt = { activation_can_activate_while_processing,
                                                                    activation_set_active };

/* ---- notes ------------------------------------------------------------------------------------------- */

static uint32_t notePorts_count(const clap_plugin_t* plugin, bool is_input)
{
    (void) plugin;
    /* There is one note port, on the input side. notePorts_get keeps to the same limits and leaves
       the struct untouched for anything else. */
    return is_input ? 1 : 0;
}
static bool notePorts_get(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_note_port_info_t* info)
{
    (void) plugin;
    if (!is_input || index != 0)
        return false;
    info->id = 3;
    info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
    info->preferred_dialect = CLAP_NOTE_DIALECT_MIDI;
    fill(info->name, 'Q', sizeof(info->name)); /* no terminator */
    return true;
}
static const clap_plugin_note_ports_t notePortsExt = { notePorts_count, notePorts_get };

static uint32_t noteName_count(const clap_plugin_t* plugin)
{
    (void) plugin;
    return 1;
}
static bool noteName_get(const clap_plugin_t* plugin, uint32_t index, clap_note_name_t* name)
{
    (void) plugin;
    if (index != 0)
        return false;
    fill(name->name, 'K', sizeof(name->name)); /* no terminator */
    name->port = 0;
    name->key = 60;
    /* In CLAP, -1 stands for every channel, so the name applies to key 60 on port 0 whatever the
       channel. */
    name->channel = -1;
    return true;
}
static const clap_plugin_note_name_t noteNameExt = { noteName_count, noteName_get };

/* ---- the rest -------------------------------------------------------------------------------------- */

static void lineColor(Line* l, const clap_color_t* c)
{
    /* The colour is optional. " nocolor" takes the place of the four numbers, which otherwise
       follow in the order alpha, red, green, blue. */
    if (!c) {
        lineAdd(l, " nocolor");
        return;
    }
    lineSpaceNum(l, c->alpha);
    lineSpaceNum(l, c->red);
    lineSpaceNum(l, c->green);
    lineSpaceNum(l, c->blue);
}
/* Writes "(null)" for a null pointer, so that a missing text and an empty one look different in
   the log; guestTextAdd alone would add nothing for both. */
static void lineText(Line* l, const char* s)
{
    lineAdd(l, " ");
    lineAdd(l, s ? s : "(null)");
}

static void indication_set_mapping(const clap_plugin_t* plugin, clap_id param_id, bool has_mapping,
                                   const clap_color_t* color, const char* label, const char* description)
{
    Line l;
    lineStart(&l, "indication.set_mapping");
    lineSpaceNum(&l, param_id);
    lineSpaceNum(&l, has_mapping);
    lineColor(&l, color);
    lineText(&l, label);
    lineText(&l, description);
    say(plugin, &l);
}
static void indication_set_automation(const clap_plugin_t* plugin, clap_id param_id, uint32_t automation_state,
                                      const clap_color_t* color)
{
    Line l;
    lineStart(&l, "indication.set_automation");
    lineSpaceNum(&l, param_id);
    lineSpaceNum(&l, automation_state);
    lineColor(&l, color);
    say(plugin, &l);
}
static const clap_plugin_param_indication_t indicationExt = { indication_set_mapping, indication_set_automation };

static bool presetLoad_from_location(const clap_plugin_t* plugin, uint32_t location_kind, const char* location,
                                     const char* load_key)
{
    Line l;
    lineStart(&l, "preset_load.from_location");
    lineSpaceNum(&l, location_kind);
    lineText(&l, location);
    lineText(&l, load_key);
    say(plugin, &l);
    /* Success depends on the location alone. A null load key is logged as "(null)" and still
       accepted. */
    return location != 0;
}
static const clap_plugin_preset_load_t presetLoadExt = { presetLoad_from_location };

static uint32_t remoteControls_count(const clap_plugin_t* plugin)
{
    (void) plugin;
    return 1;
}
static bool remoteControls_get(const clap_plugin_t* plugin, uint32_t page_index, clap_remote_controls_page_t* page)
{
    (void) plugin;
    if (page_index != 0)
        return false;
    copyText(page->section_name, "Main", sizeof(page->section_name));
    page->page_id = 7;
    fill(page->page_name, 'R', sizeof(page->page_name)); /* no terminator */
    /* The slots get consecutive ids from 10 upward. Only 10 and 11 belong to parameters this
       plug-in lists, so the later slots refer to ids that params_get_info never gives. */
    for (int i = 0; i < CLAP_REMOTE_CONTROLS_COUNT; ++i)
        page->param_ids[i] = 10 + i;
    page->is_for_preset = true;
    return true;
}
static const clap_plugin_remote_controls_t remoteControlsExt = { remoteControls_count, remoteControls_get };

static bool surround_is_channel_mask_supported(const clap_plugin_t* plugin, uint64_t mask)
{
    (void) plugin;
    /* Accepts only the mask with bits 0, 1 and 40. Bit 40 lies above 32 bits, so a mask cut to its
       lower half on the way would arrive as 3 and be refused. */
    return mask == ((1ull << 40) | 3u);
}
static uint32_t surround_get_channel_map(const clap_plugin_t* plugin, bool is_input, uint32_t port_index,
                                         uint8_t* map, uint32_t capacity)
{
    (void) plugin;
    (void) is_input;
    (void) port_index;
    /* Writes the values 1 to 6, but never more than fit: a capacity of 4 receives 1, 2, 3, 4. */
    for (uint32_t i = 0; i < capacity && i < 6; ++i)
        map[i] = (uint8_t) (i + 1);
    /* The answer is 6 even if the caller's array was smaller, so it gives the full length of the
       map and not the number of entries written. */
    return 6;
}
static const clap_plugin_surround_t surroundExt = { surround_is_channel_mask_supported, surround_get_channel_map };

static bool ambisonic_is_config_supported(const clap_plugin_t* plugin, const clap_ambisonic_config_t* config)
{
    (void) plugin;
    /* Only the pair ACN and SN3D is supported. ambisonic_get_config reports N3D instead, so the
       answers of the two calls cannot be mistaken for each other. */
    return config->ordering == CLAP_AMBISONIC_ORDERING_ACN && config->normalization == CLAP_AMBISONIC_NORMALIZATION_SN3D;
}
static bool ambisonic_get_config(const clap_plugin_t* plugin, bool is_input, uint32_t port_index,
                                 clap_ambisonic_config_t* config)
{
    (void) plugin;
    if (!is_input || port_index != 0)
        return false;
    config->ordering = CLAP_AMBISONIC_ORDERING_ACN;
    config->normalization = CLAP_AMBISONIC_NORMALIZATION_N3D;
    return true;
}
static const clap_plugin_ambisonic_t ambisonicExt = { ambisonic_is_config_supported, ambisonic_get_config };

static void threadPool_exec(const clap_plugin_t* plugin, uint32_t task_index)
{
    /* The line lives on the stack of the calling thread, so tasks that run at the same time do not
       share a buffer. */
    Line l;
    lineStart(&l, "thread_pool.exec");
    lineSpaceNum(&l, task_index);
    say(plugin, &l);
}
static const clap_plugin_thread_pool_t threadPoolExt = { threadPool_exec };

/* Timer 7 uses the streams of the last save and load after they have ended. */
static void timerSupport_on_timer(const clap_plugin_t* plugin, clap_id timer_id)
{
    Line l;
    lineStart(&l, "timer_support.on_timer");
    lineSpaceNum(&l, timer_id);
    /* Both pointers must have been set by an earlier save and load; otherwise timer 7 logs just
       its number, like the other timers. The pointers are static, so they may come from another
       instance. */
    if (timer_id == 7 && lastOstream && lastIstream) {
        uint8_t bytes[4] = { 1, 2, 3, 4 };
        /* The two answers are appended as numbers, write first and read second, so the log shows
           how a stream behaves after its call has ended. */
        lineSpaceNum(&l, lastOstream->write(lastOstream, bytes, sizeof(bytes)));
        lineSpaceNum(&l, lastIstream->read(lastIstream, bytes, sizeof(bytes)));
    }
    say(plugin, &l);
}
static const clap_plugin_timer_support_t timerSupportExt = { timerSupport_on_timer };

static void trackInfo_changed(const clap_plugin_t* plugin)
{
    Line l;
    lineStart(&l, "track_info.changed");
    say(plugin, &l);
}
static const clap_plugin_track_info_t trackInfoExt = { trackInfo_changed };

static bool voiceInfo_get(const clap_plugin_t* plugin, clap_voice_info_t* info)
{
    (void) plugin;
    info->voice_count = 4;
    info->voice_capacity = 8;
    info->flags = CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES;
    return true;
}
static const clap_plugin_voice_info_t voiceInfoExt = { voiceInfo_get };

/* ---- gui: reports every call; refuses sizes and hints so that the bridge's defaults show --------- */

static void guiSay(const clap_plugin_t* plugin, const char* what, const char* text, int64_t a, int64_t b)
{
    Line l;
    lineStart(&l, what);
    /* Unlike lineText, a null text adds nothing here, not even "(null)". Calls without a text
       argument rely on this, and the two numbers always follow, as 0 where a call has nothing to
       report. */
    if (text)
        lineText(&l, text);
    lineSpaceNum(&l, a);
    lineSpaceNum(&l, b);
    say(plugin, &l);
}
static bool gui_is_api_supported(const clap_plugin_t* plugin, const char* api, bool is_floating)
{
    guiSay(plugin, "gui.is_api_supported", api, is_floating, 0);
    return true;
}
static bool gui_get_preferred_api(const clap_plugin_t* plugin, const char** api, bool* is_floating)
{
    (void) plugin;
    *api = CLAP_WINDOW_API_WEBVIEW;
    *is_floating = false;
    return true;
}
static bool gui_create(const clap_plugin_t* plugin, const char* api, bool is_floating)
{
    guiSay(plugin, "gui.create", api, is_floating, 0);
    /* Creation is refused after logging, yet the other GUI calls keep no record of that and answer
       on their own. */
    return false;
}
static void gui_destroy(const clap_plugin_t* plugin) { guiSay(plugin, "gui.destroy", 0, 0, 0); }
static bool gui_set_scale(const clap_plugin_t* plugin, double scale)
{
    /* Scaled by 10 and truncated for the log, so a scale of 1.5 reads "gui.set_scale 15 0". */
    guiSay(plugin, "gui.set_scale", 0, (int64_t) (scale * 10), 0);
    return true;
}
static bool gui_get_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height)
{
    Plugin* p = self(plugin);
    /* Logs what the caller left in the two variables before they are changed, so both must be
       readable even though they are outputs. */
    guiSay(plugin, "gui.get_size", 0, *width, *height);
    /* Refused until gui_set_size has been called with a width of 640; from then on the answer is
       320 by 240. */
    if (p->guiWidth == 0)
        return false;
    *width = p->guiWidth;
    *height = p->guiHeight;
    return true;
}
static bool gui_can_resize(const clap_plugin_t* plugin)
{
    (void) plugin;
    return false;
}
static bool gui_get_resize_hints(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints)
{
    Plugin* p = self(plugin);
    /* Follows the same condition as gui_get_size, so hints are refused as long as there is no
       size. */
    if (p->guiWidth == 0)
        return false;
    hints->can_resize_horizontally = false;
    hints->can_resize_vertically = true;
    hints->preserve_aspect_ratio = true;
    hints->aspect_ratio_width = 16;
    hints->aspect_ratio_height = 9;
    return true;
}
static bool gui_adjust_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height)
{
    /* Logs the size as it came in, before the halving. Integer division rounds down, so 801 by 600
       becomes 400 by 300. */
    guiSay(plugin, "gui.adjust_size", 0, *width, *height);
    *width /= 2;
    *height /= 2;
    return true;
}
/* Refuses every size, but remembers it from the second call on, so that get_size can answer. */
static bool gui_set_size(const clap_plugin_t* plugin, uint32_t width, uint32_t height)
{
    Plugin* p = self(plugin);
    guiSay(plugin, "gui.set_size", 0, width, height);
    /* A width of 640 is the trigger, whatever the height is. The stored size is deliberately
       unlike the requested one, so a later gui_get_size shows values from the guest; other widths
       leave the stored size as it is. */
    if (width == 640) {
        p->guiWidth = 320;
        p->guiHeight = 240;
    }
    return false;
}
static bool gui_set_parent(const clap_plugin_t* plugin, const clap_window_t* window)
{
    (void) window;
    guiSay(plugin, "gui.set_parent", 0, 0, 0);
    return true;
}
static bool gui_set_transient(const clap_plugin_t* plugin, const clap_window_t* window)
{
    (void) window;
    guiSay(plugin, "gui.set_transient", 0, 0, 0);
    return true;
}
static void gui_suggest_title(const clap_plugin_t* plugin, const char* title)
{
    /* Supplies "(null)" itself, because guiSay would leave a null title out of the line. */
    guiSay(plugin, "gui.suggest_title", title ? title : "(null)", 0, 0);
}
static bool gui_show(const clap_plugin_t* plugin)
{
    guiSay(plugin, "gui.show", 0, 0, 0);
    return true;
}
static bool gui_hide(const clap_plugin_t* plugin)
{
    guiSay(plugin, "gui.hide", 0, 0, 0);
    return true;
}
static const clap_plugin_gui_t guiExt = { gui_is_api_supported, gui_get_preferred_api, gui_create, gui_destroy,
                                          gui_set_scale,        gui_get_size,          gui_can_resize,
                                          gui_get_resize_hints, gui_adjust_size,       gui_set_size,
                                          gui_set_parent,       gui_set_transient,     gui_suggest_title,
                                          gui_show,             gui_hide };

/* ---- webview: a page of its own, served by the guest ---------------------------------------------- */

static int32_t webview_get_uri(const clap_plugin_t* plugin, char* uri, uint32_t capacity)
{
    (void) plugin;
    static const char page[] = "/index.html";
    /* sizeof counts the terminator: 11 characters and 1 make 12. With less room than that the
       buffer is not touched. */
    if (capacity >= sizeof(page))
        copyText(uri, page, capacity);
    /* Answers 12 in both cases, so a caller with too small a buffer can learn the size to provide. */
    return (int32_t) sizeof(page);
}
static bool webview_get_resource(const clap_plugin_t* plugin, const char* path, char* mime, uint32_t capacity,
                                 const clap_ostream_t* stream)
{
    (void) plugin;
    (void) path;
    static const char body[] = "<html><body>extensions</body></html>";
    copyText(mime, "text/html", capacity);
    /* The terminator is left out of the body, so 36 bytes are offered in a single write. Success
       requires the stream to take all of them at once. */
    return stream->write(stream, body, sizeof(body) - 1) == (int64_t) (sizeof(body) - 1);
}
static bool webview_receive(const clap_plugin_t* plugin, const void* buffer, uint32_t size)
{
    (void) plugin;
    (void) buffer;
    (void) size;
    return true;
}
static const clap_plugin_webview_t webviewExt = { webview_get_uri, webview_get_resource, webview_receive };

/* ---- plug-in and factory ----------------------------------------------------------------------------- */

typedef struct Offer {
    const char* id;
    const void* ext;
} Offer;

/* Pairs an extension id with its function table. The search in plugin_get_extension has no count
   to go by and stops at the null id, so that row must stay last. */
static const Offer fullOffers[] = {
    { CLAP_EXT_AMBISONIC, &ambisonicExt },
    { CLAP_EXT_AUDIO_PORTS_ACTIVATION, &activationExt },
    { CLAP_EXT_AUDIO_PORTS_CONFIG, &audioPortsConfigExt },
    { CLAP_EXT_AUDIO_PORTS_CONFIG_INFO, &audioPortsConfigInfoExt },
    { CLAP_EXT_AUDIO_PORTS, &audioPortsExt },
    { CLAP_EXT_CONFIGURABLE_AUDIO_PORTS, &configurableExt },
    { CLAP_EXT_GUI, &guiExt },
    { CLAP_EXT_LATENCY, &latencyExt },
    { CLAP_EXT_NOTE_NAME, &noteNameExt },
    { CLAP_EXT_NOTE_PORTS, &notePortsExt },
    { CLAP_EXT_PARAM_INDICATION, &indicationExt },
    { CLAP_EXT_PARAMS, &paramsExt },
    { CLAP_EXT_PRESET_LOAD, &presetLoadExt },
    { CLAP_EXT_REMOTE_CONTROLS, &remoteControlsExt },
    { CLAP_EXT_RENDER, &renderExt },
    { CLAP_EXT_STATE_CONTEXT, &stateContextExt },
    { CLAP_EXT_STATE, &stateExt },
    { CLAP_EXT_SURROUND, &surroundExt },
    { CLAP_EXT_TAIL, &tailExt },
    { CLAP_EXT_THREAD_POOL, &threadPoolExt },
    { CLAP_EXT_TIMER_SUPPORT, &timerSupportExt },
    { CLAP_EXT_TRACK_INFO, &trackInfoExt },
    { CLAP_EXT_VOICE_INFO, &voiceInfoExt },
    { CLAP_EXT_WEBVIEW, &webviewExt },
    /* An older form of a listed id: the bridge does not translate it. */
    { CLAP_EXT_AMBISONIC_COMPAT, &ambisonicExt },
    { 0, 0 },
};

/* The bare plug-in's state context hands the stream buffers outside guest memory. */
static const clap_plugin_state_context_t badStreamExt = { badStream_save, badStream_load };

/* "test.ext.unknown-id" points at a real table, so what sets this offer apart is its id alone. */
static const Offer bareOffers[] = {
    { CLAP_EXT_WEBVIEW, &webviewExt },
    { CLAP_EXT_STATE_CONTEXT, &badStreamExt },
    { "test.ext.unknown-id", &latencyExt },
    { 0, 0 },
};

static const void* plugin_get_extension(const clap_plugin_t* plugin, const char* id)
{
    /* The choice is made on each call from the flag set at creation, so an instance keeps the same
       offers for its whole life. */
    const Offer* offers = self(plugin)->full ? fullOffers : bareOffers;
    for (const Offer* o = offers; o->id; ++o)
        if (strcmp(o->id, id) == 0)
            return o->ext;
    return 0;
}

static bool plugin_init(const clap_plugin_t* plugin)
{
    Plugin* p = self(plugin);
    /* CLAP forbids asking the host for extensions before init, so the log is fetched here and not
       in factory_create. The host may answer null, which say allows for. */
    p->log = (const clap_host_log_t*) p->host->get_extension(p->host, CLAP_EXT_LOG);
    return true;
}
/* The clap_plugin_t handed to the host is part of this block, so the host's pointer ends with it.
   The streams and the host's log are borrowed and not released. */
static void plugin_destroy(const clap_plugin_t* plugin) { free(self(plugin)); }
static bool plugin_activate(const clap_plugin_t* plugin, double rate, uint32_t minFrames, uint32_t maxFrames)
{
    (void) plugin;
    (void) rate;
    (void) minFrames;
    (void) maxFrames;
    return true;
}
static void plugin_deactivate(const clap_plugin_t* plugin) { (void) plugin; }
static bool plugin_start_processing(const clap_plugin_t* plugin)
{
    (void) plugin;
    return true;
}
static void plugin_stop_processing(const clap_plugin_t* plugin) { (void) plugin; }
static void plugin_reset(const clap_plugin_t* plugin) { (void) plugin; }
static clap_process_status plugin_process(const clap_plugin_t* plugin, const clap_process_t* process)
{
    (void) plugin;
    (void) process;
    return CLAP_PROCESS_CONTINUE;
}
static void plugin_on_main_thread(const clap_plugin_t* plugin) { (void) plugin; }

static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, 0 };
/* The order matters: factory_create takes index 0 as the full plug-in. The length of 2 is repeated
   in factory_count, factory_descriptor and the lookup in factory_create, so they have to change
   together. */
static const clap_plugin_descriptor_t descriptors[2] = {
    { CLAP_VERSION_INIT, "test.ext.full", "Extensions", "Quorvane tests", 0, 0, 0, "1.0", "every extension",
      features },
    { CLAP_VERSION_INIT, "test.ext.bare", "Bare", "Quorvane tests", 0, 0, 0, "1.0", "webview only", features },
};

static uint32_t factory_count(const clap_plugin_factory_t* factory)
{
    (void) factory;
    return 2;
}
static const clap_plugin_descriptor_t* factory_descriptor(const clap_plugin_factory_t* factory, uint32_t index)
{
    (void) factory;
    return index < 2 ? &descriptors[index] : 0;
}
static const clap_plugin_t* factory_create(const clap_plugin_factory_t* factory, const clap_host_t* host,
                                           const char* id)
{
    (void) factory;
    /* Finds the id's position in descriptors, or -1 for an unknown or null id, in which case
       nothing is allocated. */
    const int which = guestFindDescriptor(descriptors, 2, id);
    if (which < 0)
        return 0;
    /* Zeroed memory matters here: a null log keeps say quiet before init, and a GUI width of 0
       means that no size is stored. */
    Plugin* p = calloc(1, sizeof(Plugin));
    p->host = host;
    p->full = which == 0;
    p->stateSize = 3000;
    /* Gives the state a pattern that shows lost or shifted bytes: 3, 10, 17 and so on, wrapping at
       256, so byte 36 is 255 and byte 37 is 6. */
    for (uint32_t i = 0; i < p->stateSize; ++i)
        p->state[i] = (uint8_t) (i * 7 + 3);
    p->plugin.desc = &descriptors[which];
    /* self depends on this pointer, so it must be set before the host can call any function of the
       plug-in. */
    p->plugin.plugin_data = p;
    p->plugin.init = plugin_init;
    p->plugin.destroy = plugin_destroy;
    p->plugin.activate = plugin_activate;
    p->plugin.deactivate = plugin_deactivate;
    p->plugin.start_processing = plugin_start_processing;
    p->plugin.stop_processing = plugin_stop_processing;
    p->plugin.reset = plugin_reset;
    p->plugin.process = plugin_process;
    p->plugin.get_extension = plugin_get_extension;
    p->plugin.on_main_thread = plugin_on_main_thread;
    return &p->plugin;
}
static const clap_plugin_factory_t factory = { factory_count, factory_descriptor, factory_create };

static bool entry_init(const char* path)
{
    (void) path;
    return true;
}
static void entry_deinit(void) {}
static const void* entry_get_factory(const char* id)
{
    /* Any other factory id gets null, so the plug-in factory is the only one offered. */
    return strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : 0;
}

CLAP_EXPORT const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, entry_init, entry_deinit, entry_get_factory };
