/* The smallest guest: a clap_entry global and one exported function, built at every width. */
#include <stdint.h>
#ifdef WASM_GUEST_FREESTANDING
#include "freestanding.h"
#else
#include <stdlib.h>
#include <string.h>
#endif

#ifdef WASM_GUEST_SHARED
__attribute__((import_module("wasi"), import_name("thread-spawn"))) int32_t threadSpawn(void* arg);
void wasi_thread_start(int32_t tid, void* arg) { (void) tid; (void) arg; }
#endif

struct Entry {
    uint32_t version[3];
    void* extra;
};
const struct Entry clap_entry = { { 1, 2, 7 }, 0 };

__attribute__((export_name("answer"))) int answer(int x)
{
    /* Touch the allocator so that the C runtime of every width is exercised. */
    char* p = malloc(32);
    if (!p)
        return -1;
    memset(p, 0, 32);
    p[0] = (char) x;
    int r = p[0] * 2 + 1;
    free(p);
    return r;
}
