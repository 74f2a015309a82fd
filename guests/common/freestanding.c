/* A small first-fit allocator and the string/memory functions that clang may call.
 * Blocks carry their size in a 16-byte header; freed blocks go on a free list and are reused
 * first-fit (adjacent blocks are not merged: test guests allocate little). In shared-memory
 * guests every allocator call is under a spin lock, since guest threads share the heap. */
#include "freestanding.h"

#define PAGE 65536u
#define ALIGN 16u

extern unsigned char __heap_base;

typedef struct Block {
    size_t size;        /* usable bytes after the header */
    struct Block* next; /* free-list link while free */
} Block;

#define HEADER ((sizeof(Block) + ALIGN - 1) & ~(size_t)(ALIGN - 1))

static uintptr_t heapTop;
static Block* freeList;

#ifdef WASM_GUEST_SHARED
static volatile int heapLock;
static void lock(void) { while (__atomic_exchange_n(&heapLock, 1, __ATOMIC_ACQUIRE)) {} }
static void unlock(void) { __atomic_store_n(&heapLock, 0, __ATOMIC_RELEASE); }
#else
static void lock(void) {}
static void unlock(void) {}
#endif

static void* carve(size_t size)
{
    if (heapTop == 0)
        heapTop = ((uintptr_t) &__heap_base + ALIGN - 1) & ~(uintptr_t)(ALIGN - 1);
    uintptr_t start = heapTop;
    if (size > SIZE_MAX - HEADER - start)
        return 0;
    uintptr_t end = start + HEADER + size;
    uintptr_t have = (uintptr_t) __builtin_wasm_memory_size(0) * PAGE;
    if (end > have) {
        size_t pages = (size_t) ((end - have + PAGE - 1) / PAGE);
        if (__builtin_wasm_memory_grow(0, pages) == (size_t) -1)
            return 0;
    }
    heapTop = end;
    Block* b = (Block*) start;
    b->size = size;
    b->next = 0;
    return (unsigned char*) b + HEADER;
}

void* malloc(size_t size)
{
    if (size == 0)
        size = 1;
    if (size > SIZE_MAX - ALIGN)
        return 0;
    size = (size + ALIGN - 1) & ~(size_t)(ALIGN - 1);
    lock();
    void* result = 0;
    for (Block** link = &freeList; *link; link = &(*link)->next) {
        if ((*link)->size >= size) {
            Block* b = *link;
            *link = b->next;
            b->next = 0;
            result = (unsigned char*) b + HEADER;
            break;
        }
    }
    if (!result)
        result = carve(size);
    unlock();
    return result;
}

void free(void* ptr)
{
    if (!ptr)
        return;
    Block* b = (Block*) ((unsigned char*) ptr - HEADER);
    lock();
    b->next = freeList;
    freeList = b;
    unlock();
}

void* calloc(size_t count, size_t size)
{
    if (size && count > SIZE_MAX / size)
        return 0;
    void* p = malloc(count * size);
    if (p)
        memset(p, 0, count * size);
    return p;
}

void* realloc(void* ptr, size_t size)
{
    if (!ptr)
        return malloc(size);
    Block* b = (Block*) ((unsigned char*) ptr - HEADER);
    if (b->size >= size)
        return ptr;
    void* p = malloc(size);
    if (p) {
        memcpy(p, ptr, b->size);
        free(ptr);
    }
    return p;
}

void* memcpy(void* dst, const void* src, size_t n)
{
    unsigned char* d = dst;
    const unsigned char* s = src;
    while (n--)
        *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n)
{
    unsigned char* d = dst;
    const unsigned char* s = src;
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else if (d > s) {
        d += n;
        s += n;
        while (n--)
            *--d = *--s;
    }
    return dst;
}

void* memset(void* dst, int value, size_t n)
{
    unsigned char* d = dst;
    while (n--)
        *d++ = (unsigned char) value;
    return dst;
}

int memcmp(const void* a, const void* b, size_t n)
{
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (; n; --n, ++x, ++y)
        if (*x != *y)
            return *x - *y;
    return 0;
}

size_t strlen(const char* s)
{
    const char* p = s;
    while (*p)
        ++p;
    return (size_t) (p - s);
}

int strcmp(const char* a, const char* b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return (unsigned char) *a - (unsigned char) *b;
}

int strncmp(const char* a, const char* b, size_t n)
{
    for (; n; --n, ++a, ++b) {
        if (*a != *b || !*a)
            return (unsigned char) *a - (unsigned char) *b;
    }
    return 0;
}

#ifdef WASM_GUEST_SHARED
__attribute__((import_module("wasi"), import_name("thread-spawn"))) int32_t freestandingThreadSpawn(void* arg);

/* What wasi_thread_start finds at its start argument: the stack top first (read by its assembly). */
typedef struct ThreadStart {
    uintptr_t stackTop;
    void* stack;
    void (*body)(void*);
    void* arg;
} ThreadStart;

int32_t freestanding_thread_spawn(void (*body)(void*), void* arg, size_t stackSize)
{
    ThreadStart* start = malloc(sizeof(ThreadStart));
    unsigned char* stack = malloc(stackSize);
    if (!start || !stack) {
        free(start);
        free(stack);
        return -1;
    }
    start->stackTop = ((uintptr_t) stack + stackSize) & ~(uintptr_t) 15;
    start->stack = stack;
    start->body = body;
    start->arg = arg;
    int32_t tid = freestandingThreadSpawn(start);
    if (tid < 0) {
        free(stack);
        free(start);
    }
    return tid;
}

/* Runs on the thread's own stack, so that stack is still in use until the guest thread ends. */
void freestanding_thread_run(int32_t tid, void* startArg)
{
    (void) tid;
    ThreadStart* start = startArg;
    start->body(start->arg);
}
#endif
