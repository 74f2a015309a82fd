/* The instance layer's C guest, built at every width: an entry whose function pointers the tests
 * call through the function table, an endless loop for the call deadline, and (wasm32-wasi only)
 * file access through the WASI folders. */
#include <stdint.h>
#ifdef WASM_GUEST_FREESTANDING
#include "freestanding.h"
#else
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#endif

static int32_t add(int32_t a, int32_t b) { return a + b; }

static void spin(void)
{
    static volatile int32_t forever = 1;
    while (forever) {}
}

/* Reads up to cap bytes of a guest file into out: the byte count, or -1 when it can't be opened. */
static int32_t readFile(const char* path, char* out, int32_t cap)
{
#ifdef WASM_GUEST_FREESTANDING
    (void) path; (void) out; (void) cap;
    return -2;
#else
    FILE* f = fopen(path, "rb");
    if (!f)
        return -1;
    size_t n = fread(out, 1, (size_t) cap, f);
    fclose(f);
    return (int32_t) n;
#endif
}

/* Writes text to a guest file: 0, or -1 when it can't be created. */
static int32_t writeFile(const char* path, const char* text)
{
#ifdef WASM_GUEST_FREESTANDING
    (void) path; (void) text;
    return -2;
#else
    FILE* f = fopen(path, "wb");
    if (!f)
        return -1;
    size_t n = strlen(text);
    int32_t result = fwrite(text, 1, n, f) == n ? 0 : -1;
    if (fclose(f) != 0)
        result = -1;
    return result;
#endif
}

struct TestEntry {
    uint32_t version[3];
    int32_t (*add)(int32_t, int32_t);
    void (*spin)(void);
    int32_t (*readFile)(const char*, char*, int32_t);
    int32_t (*writeFile)(const char*, const char*);
};
const struct TestEntry clap_entry = { { 1, 2, 7 }, add, spin, readFile, writeFile };
