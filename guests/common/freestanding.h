/* The small C runtime of freestanding test guests (memory64 and shared-memory modules), which
 * have no wasi-libc. wasm32-wasi guests use wasi-libc instead and never include this. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* ptr, size_t size);
void free(void* ptr);

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);

#ifdef WASM_GUEST_SHARED
/* Guest threads of shared-memory guests. Each instance of a shared-memory module starts with the
 * same __stack_pointer, so a new thread must move onto a stack of its own before it runs any C
 * code. freestanding_thread_spawn allocates that stack (stackSize bytes) and a start record whose
 * first word is the stack's top, and asks the host for a thread that runs body(arg) on it; it
 * answers the thread id, or a negative value on failure. The guest's wasi_thread_start (a few lines
 * of assembly: clang 14 cannot compile wasm inline assembly) loads the stack top from its start
 * argument into __stack_pointer and then calls freestanding_thread_run(tid, startArg). */
int32_t freestanding_thread_spawn(void (*body)(void*), void* arg, size_t stackSize);
void freestanding_thread_run(int32_t tid, void* start);
#endif

#ifdef __cplusplus
}
#endif
