#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

// Address and thread sanitizers own the C allocation functions: a malloc of our own would hand
// their free() memory from another allocator (under ThreadSanitizer the program then crashes before
// main, since the runtime's own start-up allocates through it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_COUNT_C_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVANE_COUNT_C_ALLOCATIONS 0
#endif
#endif
#ifndef QUORVANE_COUNT_C_ALLOCATIONS
#define QUORVANE_COUNT_C_ALLOCATIONS 1
#endif

namespace
{
thread_local bool counting = false;
thread_local int allocations = 0;

void count() noexcept
{
    if (counting)
        ++allocations;
}

void* allocate (std::size_t size)
{
#if ! QUORVANE_COUNT_C_ALLOCATIONS
    count();
#endif
    if (void* p = std::malloc (size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

#if QUORVANE_COUNT_C_ALLOCATIONS
// glibc's own allocator under the C allocation functions, so that allocations made by C code and by
// the Rust runtime are counted as well as C++ ones.
extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void* __libc_memalign (size_t, size_t);

extern "C" void* malloc (size_t size)
{
    count();
    return __libc_malloc (size);
}
extern "C" void* calloc (size_t n, size_t size)
{
    count();
    return __libc_calloc (n, size);
}
extern "C" void* realloc (void* p, size_t size)
{
    count();
    return __libc_realloc (p, size);
}
extern "C" int posix_memalign (void** out, size_t alignment, size_t size)
{
    count();
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
extern "C" void* aligned_alloc (size_t alignment, size_t size)
{
    count();
    return __libc_memalign (alignment, size);
}
extern "C" void* memalign (size_t alignment, size_t size)
{
    count();
    return __libc_memalign (alignment, size);
}
#endif

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
// The non-throwing forms too (the standard library's temporary buffers use them): left to the
// runtime, their memory would reach the free() above from an allocator that is not malloc's
// under AddressSanitizer.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
#if ! QUORVANE_COUNT_C_ALLOCATIONS
    count();
#endif
    return std::malloc (size != 0 ? size : 1);
}
void* operator new[] (std::size_t size, const std::nothrow_t& tag) noexcept { return operator new (size, tag); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }

namespace quorvane::test
{
CountAllocations::CountAllocations() noexcept : wasCounting (counting), startCount (allocations) { counting = true; }

CountAllocations::~CountAllocations() { counting = wasCounting; }

int CountAllocations::count() const noexcept { return allocations - startCount; }
} // namespace quorvane::test
