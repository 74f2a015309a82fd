/* A plug-in factory with awkward descriptors, for the bridge's factory tests:
 *   index 0  "xy": ordinary strings, two features
 *   index 1  answers null (skipped by the bridge)
 *   index 2  null id, null name, null optional strings, no features
 *   index 3  "test.long": a 3000-character name, 1200 features
 *   index 4  "test.refuse": create_plugin answers null
 *   index 5  "test.edge": its vendor is the last 4 bytes of guest memory, "wxyz" with no NUL after
 *            them (a fresh page is grown for it when the descriptor is asked for)
 * create_plugin makes a plug-in for "xy", "test.long" and the default id "unknown-clap-id" (the id a
 * descriptor without one gets); anything else answers null. With HUGE_COUNT defined the factory
 * counts 0xffffffff plug-ins and answers null past index 4. Built for wasm32 and memory64. */
#include <clap/clap.h>
#include <stdint.h>
#ifdef WASM_GUEST_FREESTANDING
#include "freestanding.h"
#else
#include <stdlib.h>
#include <string.h>
#endif

#define LONG_NAME 3000
#define MANY_FEATURES 1200

static const char* const twoFeatures[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, "stereo", 0 };
static char longName[LONG_NAME + 1];
static const char* manyFeatures[MANY_FEATURES + 1];
static char featureText[MANY_FEATURES][8];

#define DESCRIPTORS 6
static clap_plugin_descriptor_t descriptors[DESCRIPTORS] = {
    { CLAP_VERSION_INIT, "xy", "Plain", "Vendor", "https://example.invalid", "https://example.invalid/manual",
      "https://example.invalid/support", "2.3.4", "An ordinary descriptor", twoFeatures },
    { CLAP_VERSION_INIT, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
    { { 1, 2, 3 }, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
    { CLAP_VERSION_INIT, "test.long", longName, 0, 0, 0, 0, 0, 0, manyFeatures },
    { CLAP_VERSION_INIT, "test.refuse", "Refuses", 0, 0, 0, 0, 0, 0, twoFeatures },
    { CLAP_VERSION_INIT, "test.edge", "Edge", 0, 0, 0, 0, 0, 0, twoFeatures },
};

/* A string that ends where guest memory ends, without a terminator. */
static const char* unterminatedAtEndOfMemory(void)
{
    const size_t page = 65536;
    const size_t before = __builtin_wasm_memory_grow(0, 1);
    if (before == (size_t) -1)
        return 0;
    char* end = (char*) ((before + 1) * page);
    end[-4] = 'w';
    end[-3] = 'x';
    end[-2] = 'y';
    end[-1] = 'z';
    return end - 4;
}

static void fill(void)
{
    for (int i = 0; i < LONG_NAME; ++i)
        longName[i] = (char) ('a' + i % 26);
    longName[LONG_NAME] = 0;
    for (int i = 0; i < MANY_FEATURES; ++i) {
        /* "f0000" … "f1199" */
        featureText[i][0] = 'f';
        featureText[i][1] = (char) ('0' + i / 1000);
        featureText[i][2] = (char) ('0' + i / 100 % 10);
        featureText[i][3] = (char) ('0' + i / 10 % 10);
        featureText[i][4] = (char) ('0' + i % 10);
        featureText[i][5] = 0;
        manyFeatures[i] = featureText[i];
    }
    manyFeatures[MANY_FEATURES] = 0;
}

typedef struct Plain {
    clap_plugin_t plugin;
} Plain;

static bool plainInit(const clap_plugin_t* p)
{
    (void) p;
    return true;
}
static void plainDestroy(const clap_plugin_t* p) { free(p->plugin_data); }
static bool plainActivate(const clap_plugin_t* p, double r, uint32_t a, uint32_t b)
{
    (void) p;
    (void) r;
    (void) a;
    (void) b;
    return true;
}
static void plainVoid(const clap_plugin_t* p) { (void) p; }
static bool plainStart(const clap_plugin_t* p)
{
    (void) p;
    return true;
}
static clap_process_status plainProcess(const clap_plugin_t* p, const clap_process_t* process)
{
    (void) p;
    (void) process;
    return CLAP_PROCESS_CONTINUE;
}
static const void* plainExtension(const clap_plugin_t* p, const char* id)
{
    (void) p;
    (void) id;
    return 0;
}

static uint32_t factoryCount(const clap_plugin_factory_t* f)
{
    (void) f;
#ifdef HUGE_COUNT
    return 0xffffffffu;
#else
    return DESCRIPTORS;
#endif
}
static const clap_plugin_descriptor_t* factoryDescriptor(const clap_plugin_factory_t* f, uint32_t index)
{
    (void) f;
    if (index == 5)
        descriptors[5].vendor = unterminatedAtEndOfMemory();
    return index < DESCRIPTORS && index != 1 ? &descriptors[index] : 0;
}
static const clap_plugin_t* factoryCreate(const clap_plugin_factory_t* f, const clap_host_t* host, const char* id)
{
    (void) f;
    (void) host;
    if (strcmp(id, "xy") != 0 && strcmp(id, "test.long") != 0 && strcmp(id, "unknown-clap-id") != 0)
        return 0;
    Plain* p = calloc(1, sizeof(Plain));
    const clap_plugin_descriptor_t* d = &descriptors[0];
    if (strcmp(id, "test.long") == 0)
        d = &descriptors[3];
    else if (strcmp(id, "unknown-clap-id") == 0)
        d = &descriptors[2];
    p->plugin.desc = d;
    p->plugin.plugin_data = p;
    p->plugin.init = plainInit;
    p->plugin.destroy = plainDestroy;
    p->plugin.activate = plainActivate;
    p->plugin.deactivate = plainVoid;
    p->plugin.start_processing = plainStart;
    p->plugin.stop_processing = plainVoid;
    p->plugin.reset = plainVoid;
    p->plugin.process = plainProcess;
    p->plugin.get_extension = plainExtension;
    p->plugin.on_main_thread = plainVoid;
    return &p->plugin;
}

static const clap_plugin_factory_t factory = { factoryCount, factoryDescriptor, factoryCreate };

static bool entryInit(const char* path)
{
    (void) path;
    fill();
    return true;
}
static void entryDeinit(void) {}
static const void* entryGetFactory(const char* id) { return strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : 0; }

const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, entryInit, entryDeinit, entryGetFactory };
