/* A CLAP plug-in that exercises its host. The factory offers one plug-in per scenario; a
 * scenario runs each time the host calls on_main_thread, and reports what the guest saw as
 * lines on the host's log ("<key> <value>"). Built at every width; the shared-memory build also
 * runs scenarios on a guest thread. */
#include <clap/clap.h>
#include <clap/ext/draft/webview.h>
#include <stdint.h>
#ifdef WASM_GUEST_FREESTANDING
#include "freestanding.h"
#else
#include <stdlib.h>
#include <string.h>
#endif

/* ---- small text helpers (no printf in freestanding guests) ---------------------------------- */

#define GUEST_TEXT_CAPACITY 1200
#include "guest_text.h"

typedef GuestText Text;

static void tStart(Text* t, const char* s) { guestTextStart(t, s); }
static void tAdd(Text* t, const char* s) { guestTextAdd(t, s); }
static void tNum(Text* t, uint64_t v) { guestTextAddUnsigned(t, v); }

/* ---- the plug-in -------------------------------------------------------------------------------- */

enum Scenario {
    /* These values index scenarioIds and descriptors, and factoryCreate casts its loop index back
       to this enum. A new scenario therefore needs its id at the same position in scenarioIds and
       must stand before ScenarioCount. */
    ScenarioExtensions,
    ScenarioForward,
    ScenarioLog,
    ScenarioTimer,
    ScenarioTrackInfo,
    ScenarioThreads,
    ScenarioNoPlugin,
    ScenarioTrap,
    ScenarioIndices,
    ScenarioWait,
    ScenarioSpin,
    ScenarioHammer,
    ScenarioCount
};

/* Entry i is the id of scenario i. Each id starts with the 15 characters "test.hostcalls.", which
   entryInit skips to get the display name, so a different prefix length would cut the names
   wrongly. */
static const char* const scenarioIds[ScenarioCount] = {
    "test.hostcalls.extensions", "test.hostcalls.forward", "test.hostcalls.log",
    "test.hostcalls.timer",      "test.hostcalls.trackinfo", "test.hostcalls.threads",
    "test.hostcalls.noplugin",   "test.hostcalls.trap",    "test.hostcalls.indices",
    "test.hostcalls.wait",       "test.hostcalls.spin",     "test.hostcalls.hammer",
};

static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, 0 };
/* Zeroed until entryInit fills it. The factory and each created plug-in hand out pointers into
   this array, so it has to be static storage. */
static clap_plugin_descriptor_t descriptors[ScenarioCount];

/* One heap block per instance: the host holds a pointer to the embedded plugin member, whose
   plugin_data leads back to the whole block. */
typedef struct Plugin {
    clap_plugin_t plugin;
    const clap_host_t* host;
    /* Null until pluginInit has run, and afterwards too if the host offers no log. */
    const clap_host_log_t* log;
    enum Scenario scenario;
} Plugin;

/* Without a log extension the line is dropped silently; the scenarios still make their calls. */
static void say(Plugin* p, const char* line)
{
    if (p->log)
        p->log->log(p->host, CLAP_LOG_INFO, line);
}
/* Joins key and value with a space, so "timer id" and 7 become "timer id 7". The value is unsigned
   64-bit: a negative int passed without a cast would print as a huge number. */
static void sayNum(Plugin* p, const char* key, uint64_t value)
{
    Text t;
    tStart(&t, key);
    tAdd(&t, " ");
    tNum(&t, value);
    say(p, t.data);
}

static const void* ext(Plugin* p, const char* id) { return p->host->get_extension(p->host, id); }

static void runExtensions(Plugin* p)
{
    static const char* const ids[] = {
        CLAP_EXT_AMBISONIC, CLAP_EXT_AUDIO_PORTS_CONFIG, CLAP_EXT_AUDIO_PORTS, CLAP_EXT_GUI,
        CLAP_EXT_LATENCY, CLAP_EXT_LOG, CLAP_EXT_NOTE_NAME, CLAP_EXT_NOTE_PORTS, CLAP_EXT_PARAMS,
        CLAP_EXT_PRESET_LOAD, CLAP_EXT_REMOTE_CONTROLS, CLAP_EXT_STATE, CLAP_EXT_SURROUND, CLAP_EXT_TAIL,
        CLAP_EXT_THREAD_CHECK, CLAP_EXT_THREAD_POOL, CLAP_EXT_TIMER_SUPPORT, CLAP_EXT_TRACK_INFO,
        CLAP_EXT_VOICE_INFO, CLAP_EXT_WEBVIEW, "clap.ambisonic.draft/3", "test.unknown-extension",
    };
    for (size_t i = 0; i < sizeof(ids) / sizeof(ids[0]); ++i) {
        Text t;
        tStart(&t, "ext ");
        tAdd(&t, ids[i]);
        /* Only whether the pointer is null is reported; the table behind it isn't touched here. */
        tAdd(&t, ext(p, ids[i]) ? " 1" : " 0");
        say(p, t.data);
    }
    /* An id longer than the bridge reads: the host sees its first 1024 characters. */
    char* longId = malloc(1101);
    /* 1100 letters and a terminator fill the 1101 bytes, so the id runs 76 characters past the
       1024 that the bridge reads. */
    memset(longId, 'x', 1100);
    longId[1100] = 0;
    sayNum(p, "ext long", ext(p, longId) ? 1 : 0);
    free(longId);
}

/* Calls every forwarded host function once, with arguments the test recognises. */
static void runForward(Plugin* p)
{
    /* Each extension is looked up separately and skipped when null, so its answer lines are then
       missing. Functions that return nothing leave no line here; only the host can tell that they
       arrived. */
    const clap_host_t* h = p->host;
    h->request_restart(h);
    h->request_process(h);
    /* In CLAP this asks for another on_main_thread call, which runs this whole scenario again, so
       the host may see the sequence more than once. */
    h->request_callback(h);
    const clap_host_ambisonic_t* ambisonic = ext(p, CLAP_EXT_AMBISONIC);
    if (ambisonic)
        ambisonic->changed(h);
    const clap_host_audio_ports_config_t* portsConfig = ext(p, CLAP_EXT_AUDIO_PORTS_CONFIG);
    if (portsConfig)
        portsConfig->rescan(h);
    const clap_host_audio_ports_t* ports = ext(p, CLAP_EXT_AUDIO_PORTS);
    if (ports) {
        sayNum(p, "audio_ports.is_rescan_flag_supported", ports->is_rescan_flag_supported(h, 4));
        ports->rescan(h, 2);
    }
    const clap_host_gui_t* gui = ext(p, CLAP_EXT_GUI);
    if (gui) {
        gui->resize_hints_changed(h);
        sayNum(p, "gui.request_resize", gui->request_resize(h, 300, 200));
        sayNum(p, "gui.request_show", gui->request_show(h));
        sayNum(p, "gui.request_hide", gui->request_hide(h));
        gui->closed(h, true);
    }
    const clap_host_latency_t* latency = ext(p, CLAP_EXT_LATENCY);
    if (latency)
        latency->changed(h);
    const clap_host_note_name_t* noteName = ext(p, CLAP_EXT_NOTE_NAME);
    if (noteName)
        noteName->changed(h);
    const clap_host_note_ports_t* notePorts = ext(p, CLAP_EXT_NOTE_PORTS);
    if (notePorts) {
        sayNum(p, "note_ports.supported_dialects", notePorts->supported_dialects(h));
        notePorts->rescan(h, 5);
    }
    const clap_host_params_t* params = ext(p, CLAP_EXT_PARAMS);
    if (params) {
        params->rescan(h, 3);
        params->clear(h, 7, 1);
        params->request_flush(h);
    }
    const clap_host_preset_load_t* presetLoad = ext(p, CLAP_EXT_PRESET_LOAD);
    if (presetLoad) {
        /* Neighbouring arguments differ (1, "loc", "key", 5, "bad preset"), so that a swapped or
           dropped one shows on the host's side. */
        presetLoad->on_error(h, 1, "loc", "key", 5, "bad preset");
        presetLoad->loaded(h, 2, "loc2", "key2");
        presetLoad->loaded(h, 1, 0, "key3"); /* a plug-in's own presets have no location */
    }
    const clap_host_remote_controls_t* remote = ext(p, CLAP_EXT_REMOTE_CONTROLS);
    if (remote) {
        remote->changed(h);
        remote->suggest_page(h, 9);
    }
    const clap_host_state_t* state = ext(p, CLAP_EXT_STATE);
    if (state)
        state->mark_dirty(h);
    const clap_host_surround_t* surround = ext(p, CLAP_EXT_SURROUND);
    if (surround)
        surround->changed(h);
    const clap_host_tail_t* tail = ext(p, CLAP_EXT_TAIL);
    if (tail)
        tail->changed(h);
    /* pluginGetExtension answers null for every id, so this plug-in has no thread-pool extension
       of its own through which the host could run the 4 tasks. */
    const clap_host_thread_pool_t* pool = ext(p, CLAP_EXT_THREAD_POOL);
    if (pool)
        sayNum(p, "thread_pool.request_exec", pool->request_exec(h, 4));
    const clap_host_timer_support_t* timers = ext(p, CLAP_EXT_TIMER_SUPPORT);
    if (timers)
        sayNum(p, "timer_support.unregister_timer", timers->unregister_timer(h, 11));
    const clap_host_voice_info_t* voiceInfo = ext(p, CLAP_EXT_VOICE_INFO);
    if (voiceInfo)
        voiceInfo->changed(h);
    say(p, "forward done");
}

static void runLog(Plugin* p)
{
    /* Letter i is 'a' + i % 26, which makes gaps and cuts visible: the last one, i = 9999, gives
       15 and so 'p'. The text goes straight to say because a Text is set up with a capacity of
       only 1200. */
    char* big = malloc(10001);
    for (int i = 0; i < 10000; ++i)
        big[i] = (char) ('a' + i % 26);
    big[10000] = 0;
    say(p, big);
    free(big);
    /* Calls the log directly, since say fixes the severity to CLAP_LOG_INFO; 77 is none of CLAP's
       named severities. */
    if (p->log)
        p->log->log(p->host, (clap_log_severity) 77, "odd severity");
}

static void runTimer(Plugin* p)
{
    const clap_host_timer_support_t* timers = ext(p, CLAP_EXT_TIMER_SUPPORT);
    /* The starting value shows whether the host wrote an id: if the extension is missing, the log
       reads "timer ok 0" and "timer id 7". */
    clap_id id = 7;
    bool ok = timers ? timers->register_timer(p->host, 100, &id) : false;
    sayNum(p, "timer ok", ok);
    sayNum(p, "timer id", id);
}

static void runTrackInfo(Plugin* p)
{
    const clap_host_track_info_t* trackInfo = ext(p, CLAP_EXT_TRACK_INFO);
    clap_track_info_t info;
    /* The fill pattern exposes fields that the host leaves alone: an untouched channel count or
       colour is reported as 0xabababab, which is 2880154539. */
    memset(&info, 0xab, sizeof(info));
    bool ok = trackInfo ? trackInfo->get(p->host, &info) : false;
    sayNum(p, "track ok", ok);
    sayNum(p, "track flags", info.flags);
    /* The cast to 32 bits unsigned prevents sign extension to 64 bits: a count of -1 prints as
       4294967295. */
    sayNum(p, "track channels", (uint32_t) info.audio_channel_count);
    /* Packs the colour as alpha, red, green, blue from the top byte down: 255, 1, 2, 3 gives
       0xff010203, printed as 4278256131. The parts are widened before the shift because alpha <<
       24 could overflow an int. */
    sayNum(p, "track color", (uint64_t) info.color.alpha << 24 | (uint64_t) info.color.red << 16
                                 | (uint64_t) info.color.green << 8 | info.color.blue);
    Text t;
    tStart(&t, "track name ");
    /* The name and the port type are read only after a successful answer. Otherwise they may still
       hold the 0xab fill, and audio_port_type would be a wild pointer. */
    if (ok) {
        /* One byte more than the field, so that a name filling all CLAP_NAME_SIZE bytes without a
           terminator still ends. */
        char name[CLAP_NAME_SIZE + 1];
        memcpy(name, info.name, CLAP_NAME_SIZE);
        name[CLAP_NAME_SIZE] = 0;
        tAdd(&t, name);
    }
    say(p, t.data);
    tStart(&t, "track port ");
    if (ok)
        tAdd(&t, info.audio_port_type ? info.audio_port_type : "(null)");
    say(p, t.data);
}

/* Writes one line such as "caller main 1 audio 0", with who naming the calling context. A 9 means
   that the host has no thread-check extension, which keeps that case apart from a false answer. */
static void threadChecks(Plugin* p, const char* who)
{
    const clap_host_thread_check_t* check = ext(p, CLAP_EXT_THREAD_CHECK);
    Text t;
    tStart(&t, who);
    tAdd(&t, " main ");
    tNum(&t, check ? check->is_main_thread(p->host) : 9);
    tAdd(&t, " audio ");
    tNum(&t, check ? check->is_audio_thread(p->host) : 9);
    say(p, t.data);
}

#ifdef WASM_GUEST_SHARED
static volatile int32_t threadDone;
/* Stays 0, the value that the wait in waitBody expects; with any other value the wait would return
   at once. */
static int32_t parkWord;

static void threadBody(void* arg)
{
    Plugin* p = arg;
    threadChecks(p, "thread");
    /* Stored after the report and with release order, so a reader that loads the 1 with acquire
       order also sees what this thread wrote before it. */
    __atomic_store_n(&threadDone, 1, __ATOMIC_RELEASE);
}
static void waitBody(void* arg)
{
    Plugin* p = arg;
    say(p, "parking");
    /* Never woken: the host must still be able to close the module. */
    __builtin_wasm_memory_atomic_wait32(&parkWord, 0, -1);
    /* The timeout of -1 means no time limit, so this line appears only if the wait returned after
       all. */
    say(p, "woke");
}
/* Calls its host over and over until the answer turns false: the host destroyed the plug-in. */
static volatile int32_t hammerDone;
static void hammerBody(void* arg)
{
    /* The host pointer and the timer table are fetched before the loop, so the loop itself doesn't
       read the Plugin, which pluginDestroy frees. */
    Plugin* p = arg;
    const clap_host_t* h = p->host;
    const clap_host_timer_support_t* timers = h->get_extension(h, CLAP_EXT_TIMER_SUPPORT);
    say(p, "hammering");
    /* The loop ends at the first false answer or after 100000000 calls. Without a timer extension
       it makes no call and goes straight on to set hammerDone. */
    for (uint32_t i = 0; timers && i < 100000000u; ++i)
        if (!timers->unregister_timer(h, (clap_id) i))
            break;
    __atomic_store_n(&hammerDone, 1, __ATOMIC_RELEASE);
}
static void spinBody(void* arg)
{
    Plugin* p = arg;
    say(p, "spinning");
    /* The volatile counter keeps the compiler from removing the empty loop. It has no exit; the
       counter merely wraps round to 0. */
    for (volatile uint32_t i = 0;; ++i) {}
}
#endif

static void runThreads(Plugin* p)
{
    threadChecks(p, "caller");
#ifdef WASM_GUEST_SHARED
    /* Cleared before the spawn: clearing it afterwards could wipe out the 1 of a thread that had
       already finished. */
    __atomic_store_n(&threadDone, 0, __ATOMIC_RELEASE);
    int32_t tid = freestanding_thread_spawn(threadBody, p, 65536);
    /* The new thread logs on its own, so its "thread" line can come before or after this one. */
    sayNum(p, "spawned", (uint32_t) tid); /* the thread id: 1 for the first */
#endif
}

/* Points its own host structure at an index that names no plug-in, calls host functions and
 * reports their answers once it has put the index back. */
static void runNoPlugin(Plugin* p)
{
    /* All tables are fetched while host_data is still right, because get_extension itself depends
       on it, as the webview query below shows. */
    const clap_host_t* h = p->host;
    const clap_host_thread_check_t* check = ext(p, CLAP_EXT_THREAD_CHECK);
    const clap_host_gui_t* gui = ext(p, CLAP_EXT_GUI);
    const clap_host_timer_support_t* timers = ext(p, CLAP_EXT_TIMER_SUPPORT);
    const clap_host_log_t* log = p->log;
    /* The cast drops const to change the structure in place. The host functions are handed this
       same structure, so they meet the changed host_data. */
    clap_host_t* mutableHost = (clap_host_t*) h;
    void* saved = mutableHost->host_data;
    mutableHost->host_data = (void*) (uintptr_t) 5;
    /* The answers are kept in locals, because say uses the same host structure and a report sent
       now would also go out under the wrong index. */
    int ext0 = h->get_extension(h, CLAP_EXT_WEBVIEW) != 0;
    int main = check->is_main_thread(h);
    int audio = check->is_audio_thread(h);
    int resize = gui->request_resize(h, 10, 10);
    /* A line "noplugin timer id 3" means that the host left the id alone. */
    clap_id id = 3;
    int timer = timers->register_timer(h, 10, &id);
    h->request_callback(h);
    log->log(h, CLAP_LOG_INFO, "lost");
    /* Must come before the first sayNum, or the reports would be sent with the wrong index too. */
    mutableHost->host_data = saved;
    sayNum(p, "noplugin webview", ext0);
    sayNum(p, "noplugin main", main);
    sayNum(p, "noplugin audio", audio);
    sayNum(p, "noplugin resize", resize);
    sayNum(p, "noplugin timer", timer);
    sayNum(p, "noplugin timer id", id);
}

/* Reports the function indices of the host functions, in the order the bridge registers them. */
static void runIndices(Plugin* p)
{
    const clap_host_t* h = p->host;
    const void* ids[] = { CLAP_EXT_AMBISONIC, CLAP_EXT_AUDIO_PORTS_CONFIG, CLAP_EXT_AUDIO_PORTS, CLAP_EXT_GUI,
                          CLAP_EXT_LATENCY, CLAP_EXT_LOG, CLAP_EXT_NOTE_NAME, CLAP_EXT_NOTE_PORTS,
                          CLAP_EXT_PARAMS, CLAP_EXT_PRESET_LOAD, CLAP_EXT_REMOTE_CONTROLS, CLAP_EXT_STATE,
                          CLAP_EXT_SURROUND, CLAP_EXT_TAIL, CLAP_EXT_THREAD_CHECK, CLAP_EXT_THREAD_POOL,
                          CLAP_EXT_TIMER_SUPPORT, CLAP_EXT_TRACK_INFO, CLAP_EXT_VOICE_INFO, CLAP_EXT_WEBVIEW };
    /* members[e] is the number of function pointers in the table of ids[e], so the two arrays and
       the loop bound of 20 must change together. The counts add up to 32; with the 4 functions of
       the host structure the line carries 36 numbers. */
    static const int members[] = { 1, 1, 2, 5, 1, 1, 1, 2, 3, 2, 2, 1, 1, 1, 2, 1, 2, 1, 1, 1 };
    Text t;
    tStart(&t, "indices");
    /* In WebAssembly a function pointer is an index into the function table, so the cast to an
       integer yields the number to report. */
    uintptr_t hostFns[4] = { (uintptr_t) h->get_extension, (uintptr_t) h->request_restart,
                             (uintptr_t) h->request_process, (uintptr_t) h->request_callback };
    for (int i = 0; i < 4; ++i) {
        tAdd(&t, " ");
        tNum(&t, hostFns[i]);
    }
    for (int e = 0; e < 20; ++e) {
        /* Reads the table as an array of pointer-sized words, which works because these host
           tables consist of function pointers only. */
        const uintptr_t* table = ext(p, ids[e]);
        tAdd(&t, " |");
        for (int m = 0; m < members[e]; ++m) {
            tAdd(&t, " ");
            /* A missing extension prints a 0 for each member, so later numbers keep their places
               in the line. */
            tNum(&t, table ? table[m] : 0);
        }
    }
    say(p, t.data);
}

static bool pluginInit(const clap_plugin_t* plugin)
{
    Plugin* p = plugin->plugin_data;
    /* CLAP allows calls to the host's get_extension only from init onwards, which is why
       factoryCreate leaves the log unset. */
    p->log = ext(p, CLAP_EXT_LOG);
    return true;
}
/* Frees the whole Plugin, including the clap_plugin_t that the argument points to. */
static void pluginDestroy(const clap_plugin_t* plugin) { free(plugin->plugin_data); }
static bool pluginActivate(const clap_plugin_t* plugin, double rate, uint32_t minFrames, uint32_t maxFrames)
{
    (void) plugin, (void) rate, (void) minFrames, (void) maxFrames;
    return true;
}
static void pluginDeactivate(const clap_plugin_t* plugin) { (void) plugin; }
static bool pluginStartProcessing(const clap_plugin_t* plugin)
{
    (void) plugin;
    return true;
}
static void pluginStopProcessing(const clap_plugin_t* plugin) { (void) plugin; }
static void pluginReset(const clap_plugin_t* plugin) { (void) plugin; }
static clap_process_status pluginProcess(const clap_plugin_t* plugin, const clap_process_t* process)
{
    /* The threads scenario also reports from the audio thread. */
    Plugin* p = plugin->plugin_data;
    (void) process;
    /* Adds a line for each process call, so the host's log grows with every block. */
    if (p->scenario == ScenarioThreads)
        threadChecks(p, "process");
    return CLAP_PROCESS_CONTINUE;
}
static const void* pluginGetExtension(const clap_plugin_t* plugin, const char* id)
{
    (void) plugin, (void) id;
    return 0;
}
static void pluginOnMainThread(const clap_plugin_t* plugin)
{
    Plugin* p = plugin->plugin_data;
    switch (p->scenario) {
    case ScenarioExtensions: runExtensions(p); break;
    case ScenarioForward: runForward(p); break;
    case ScenarioLog: runLog(p); break;
    case ScenarioTimer: runTimer(p); break;
    case ScenarioTrackInfo: runTrackInfo(p); break;
    case ScenarioThreads: runThreads(p); break;
    case ScenarioNoPlugin: runNoPlugin(p); break;
    case ScenarioTrap:
        /* Logged first, because the trap aborts the call and nothing after it runs. */
        say(p, "trapping");
        __builtin_trap();
        break;
    case ScenarioIndices: runIndices(p); break;
#ifdef WASM_GUEST_SHARED
    /* These three report 1 or 0 for whether the spawn gave a positive thread id, unlike
       runThreads, which reports the id itself. */
    case ScenarioWait: sayNum(p, "spawned", freestanding_thread_spawn(waitBody, p, 65536) > 0); break;
    case ScenarioSpin: sayNum(p, "spawned", freestanding_thread_spawn(spinBody, p, 65536) > 0); break;
    case ScenarioHammer: sayNum(p, "spawned", freestanding_thread_spawn(hammerBody, p, 65536) > 0); break;
#endif
    /* Without shared memory the wait, spin and hammer scenarios end here and do nothing, although
       the factory still lists them. */
    default: break;
    }
}

static uint32_t factoryCount(const clap_plugin_factory_t* factory)
{
    (void) factory;
    return ScenarioCount;
}
static const clap_plugin_descriptor_t* factoryDescriptor(const clap_plugin_factory_t* factory, uint32_t index)
{
    (void) factory;
    /* Valid indices are 0 to 11; anything beyond gets null. The host receives a pointer into
       static data, which it must not free. */
    return index < ScenarioCount ? &descriptors[index] : 0;
}
static const clap_plugin_t* factoryCreate(const clap_plugin_factory_t* factory, const clap_host_t* host,
                                          const char* id)
{
    (void) factory;
    for (int i = 0; i < ScenarioCount; ++i) {
        if (strcmp(id, scenarioIds[i]) != 0)
            continue;
        /* The zeroed block leaves log null, which say relies on until pluginInit has run. */
        Plugin* p = calloc(1, sizeof(Plugin));
        p->host = host;
        p->scenario = (enum Scenario) i;
        p->plugin.desc = &descriptors[i];
        p->plugin.plugin_data = p;
        p->plugin.init = pluginInit;
        p->plugin.destroy = pluginDestroy;
        p->plugin.activate = pluginActivate;
        p->plugin.deactivate = pluginDeactivate;
        p->plugin.start_processing = pluginStartProcessing;
        p->plugin.stop_processing = pluginStopProcessing;
        p->plugin.reset = pluginReset;
        p->plugin.process = pluginProcess;
        p->plugin.get_extension = pluginGetExtension;
        p->plugin.on_main_thread = pluginOnMainThread;
        /* The host now owns the instance and gives it back through destroy. */
        return &p->plugin;
    }
    return 0;
}
static const clap_plugin_factory_t factory = { factoryCount, factoryDescriptor, factoryCreate };

static bool entryInit(const char* path)
{
    (void) path;
#ifdef HOSTCALLS_INIT_FAILS
    return false;
#endif
#ifdef HOSTCALLS_INIT_TRAPS
    __builtin_trap();
#endif
    /* Runs before the host asks for the factory, whose descriptors would otherwise still be all
       zero. Running it again writes the same values. */
    for (int i = 0; i < ScenarioCount; ++i) {
        descriptors[i].clap_version = (clap_version_t) CLAP_VERSION_INIT;
        descriptors[i].id = scenarioIds[i];
        /* Points into the id's own literal, past the prefix: "test.hostcalls.timer" gives "timer". */
        descriptors[i].name = scenarioIds[i] + 15;
        descriptors[i].vendor = "Quorvane Tests";
        descriptors[i].version = "1.0.0";
        descriptors[i].features = features;
    }
    return true;
}
static void entryDeinit(void) {}

#ifdef HOSTCALLS_START_TRAPS
/* Run by the module's _initialize, before anyone reads clap_entry. */
__attribute__((constructor)) static void trapAtStart(void) { __builtin_trap(); }
#endif
static const void* entryGetFactory(const char* id)
{
    /* The plug-in factory is the only one offered; any other id gets null. */
    return strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : 0;
}

/* Not static, unlike the rest, because the host finds the module through this exported symbol. */
const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, entryInit, entryDeinit, entryGetFactory };
