/* The CLAP side of a demo effect; see demo_effect.h. The page is demo_page.h's bytes, made at build
 * time from the effect's page. Messages between page and plug-in are short texts:
 *   page -> plug-in   "get"                 the plug-in answers with "params <json>"
 *                     "set <id> <value>"    a parameter moved in the page
 *   plug-in -> page   "params <json>"       every parameter with its range and value
 *                     "value <id> <value>"  a parameter moved by the host
 */
#include "demo_effect.h"
#include "guest_stream.h"

#include <clap/ext/draft/webview.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo_page.h"

typedef struct Plugin {
    clap_plugin_t plugin;
    const clap_host_t* host;
    const clap_host_webview_t* webview;
    const clap_host_params_t* hostParams;
    double values[DEMO_MAX_PARAMS];
    /* Moved by the page, not yet told to the host (bit per parameter). */
    uint32_t fromPage;
    /* Moved by the host, not yet shown on the page (bit per parameter). */
    uint32_t toPage;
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
    size_t n = (size_t) snprintf(text, sizeof text, "params {\"name\":\"%s\",\"params\":[", demoEffect.name);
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

static void applyEvents(Plugin* p, const clap_input_events_t* in)
{
    const uint32_t count = in ? in->size(in) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t* h = in->get(in, i);
        if (h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE)
            continue;
        const clap_event_param_value_t* e = (const clap_event_param_value_t*) h;
        if (e->param_id < demoEffect.paramCount) {
            p->values[e->param_id] = clampValue(e->param_id, e->value);
            __atomic_fetch_or(&p->toPage, 1u << e->param_id, __ATOMIC_ACQ_REL);
        }
    }
    /* The page hears of it on the main thread, never from the audio thread. */
    if (__atomic_load_n(&p->toPage, __ATOMIC_ACQUIRE))
        p->host->request_callback(p->host);
}

/* Tells the host of the values the page moved. */
static void reportPageMoves(Plugin* p, const clap_output_events_t* out)
{
    const uint32_t moved = __atomic_exchange_n(&p->fromPage, 0u, __ATOMIC_ACQ_REL);
    for (uint32_t id = 0; id < demoEffect.paramCount && out; ++id) {
        if (!(moved & (1u << id)))
            continue;
        clap_event_param_value_t e;
        memset(&e, 0, sizeof e);
        e.header.size = sizeof e;
        e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        e.header.type = CLAP_EVENT_PARAM_VALUE;
        e.param_id = id;
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
        e.value = p->values[id];
        out->try_push(out, &e.header);
    }
}

static void params_flush(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out)
{
    Plugin* p = self(plugin);
    applyEvents(p, in);
    reportPageMoves(p, out);
}

static const clap_plugin_params_t paramsExt = { params_count, params_info, params_value, params_to_text, params_from_text, params_flush };

/* ---- audio ports -------------------------------------------------------------------------------- */

static uint32_t ports_count(const clap_plugin_t* plugin, bool isInput)
{
    (void) plugin;
    (void) isInput;
    return 1;
}

static bool ports_get(const clap_plugin_t* plugin, uint32_t index, bool isInput, clap_audio_port_info_t* info)
{
    (void) plugin;
    if (index != 0)
        return false;
    memset(info, 0, sizeof *info);
    info->id = isInput ? 0 : 1;
    snprintf(info->name, sizeof info->name, "%s", isInput ? "Input" : "Output");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    info->in_place_pair = isInput ? 1 : 0;
    return true;
}

static const clap_plugin_audio_ports_t portsExt = { ports_count, ports_get };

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

static bool webview_receive(const clap_plugin_t* plugin, const void* buffer, uint32_t size)
{
    Plugin* p = self(plugin);
    char text[128];
    const uint32_t n = size < sizeof text - 1 ? size : (uint32_t) sizeof text - 1;
    memcpy(text, buffer, n);
    text[n] = 0;
    if (strcmp(text, "get") == 0) {
        sendParams(p);
        return true;
    }
    unsigned id = 0;
    double value = 0;
    if (sscanf(text, "set %u %lf", &id, &value) == 2 && id < demoEffect.paramCount) {
        p->values[id] = clampValue(id, value);
        __atomic_fetch_or(&p->fromPage, 1u << id, __ATOMIC_ACQ_REL);
        if (p->hostParams)
            p->hostParams->request_flush(p->host);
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
static void gui_destroy(const clap_plugin_t* plugin) { (void) plugin; }
static bool gui_scale(const clap_plugin_t* plugin, double scale)
{
    (void) plugin;
    (void) scale;
    return true;
}
static bool gui_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height)
{
    (void) plugin;
    *width = 480;
    *height = 320;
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
    (void) plugin;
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

static clap_process_status plugin_process(const clap_plugin_t* plugin, const clap_process_t* process)
{
    Plugin* p = self(plugin);
    applyEvents(p, process->in_events);
    reportPageMoves(p, process->out_events);
    if (process->audio_outputs_count < 1 || process->audio_outputs[0].channel_count < 2)
        return CLAP_PROCESS_ERROR;
    float* outL = process->audio_outputs[0].data32[0];
    float* outR = process->audio_outputs[0].data32[1];
    const float* inL = outL;
    const float* inR = outR;
    if (process->audio_inputs_count > 0 && process->audio_inputs[0].channel_count > 0) {
        inL = process->audio_inputs[0].data32[0];
        inR = process->audio_inputs[0].channel_count > 1 ? process->audio_inputs[0].data32[1] : inL;
    } else {
        memset(outL, 0, sizeof(float) * process->frames_count);
        memset(outR, 0, sizeof(float) * process->frames_count);
    }
    demoEffect.process(p->dsp, p->values, inL, inR, outL, outR, process->frames_count);
    return CLAP_PROCESS_CONTINUE;
}

static const void* plugin_extension(const clap_plugin_t* plugin, const char* id)
{
    (void) plugin;
    if (strcmp(id, CLAP_EXT_PARAMS) == 0)
        return &paramsExt;
    if (strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0)
        return &portsExt;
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
    const uint32_t moved = __atomic_exchange_n(&p->toPage, 0u, __ATOMIC_ACQ_REL);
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
