/* Log lines and descriptor lookup for test guests, which have no printf at every width.
 *
 * Define GUEST_TEXT_CAPACITY before including to size the line (default 512 bytes). A line keeps
 * at most GUEST_TEXT_CAPACITY - 1 characters and is always terminated; what does not fit is
 * dropped. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <clap/plugin.h>

#ifndef GUEST_TEXT_CAPACITY
#define GUEST_TEXT_CAPACITY 512
#endif

typedef struct GuestText {
    char data[GUEST_TEXT_CAPACITY];
    size_t size;
} GuestText;

/* Appends `n` bytes of `s`. */
static inline void guestTextAddBytes(GuestText* t, const char* s, size_t n)
{
    for (size_t i = 0; i < n && t->size + 1 < sizeof(t->data); ++i)
        t->data[t->size++] = s[i];
    t->data[t->size] = 0;
}

/* Appends the string `s` (nothing for null). */
static inline void guestTextAdd(GuestText* t, const char* s)
{
    while (s && *s && t->size + 1 < sizeof(t->data))
        t->data[t->size++] = *s++;
    t->data[t->size] = 0;
}

/* Empties the line, then appends `s`. */
static inline void guestTextStart(GuestText* t, const char* s)
{
    t->size = 0;
    t->data[0] = 0;
    guestTextAdd(t, s);
}

/* Appends `v` in decimal. */
static inline void guestTextAddUnsigned(GuestText* t, uint64_t v)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char) ('0' + v % 10);
        v /= 10;
    } while (v);
    while (n && t->size + 1 < sizeof(t->data))
        t->data[t->size++] = digits[--n];
    t->data[t->size] = 0;
}

/* Appends `v` in decimal, with a '-' when it is negative. */
static inline void guestTextAddSigned(GuestText* t, int64_t v)
{
    if (v < 0)
        guestTextAdd(t, "-");
    guestTextAddUnsigned(t, v < 0 ? (uint64_t) 0 - (uint64_t) v : (uint64_t) v);
}

/* The index of the descriptor with the plug-in id `id` among the first `count`, or -1. */
static inline int guestFindDescriptor(const clap_plugin_descriptor_t* descriptors, int count, const char* id)
{
    for (int i = 0; id && i < count; ++i) {
        const char* a = descriptors[i].id;
        const char* b = id;
        while (a && *a && *a == *b)
            ++a, ++b;
        if (a && *a == *b)
            return i;
    }
    return -1;
}
