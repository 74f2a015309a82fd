/*
 * Replaces the global operator new and delete for the whole program, so that a test can count the
 * heap allocations of its own thread. An AllocationWatch zeroes the thread's counter and switches
 * counting on, and its destructor switches it off. Both variables are thread_local, so count()
 * must be called on the thread that made the watch, and a thread should have one watch at a time,
 * because a second one restarts the count.
 */
#include "CountingAllocator.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local bool watching = false;
thread_local int allocations = 0;

void* allocate (std::size_t size)
{
    if (watching)
        ++allocations;
    // malloc (0) may return null, which would look like a failure, so an empty request takes one
    // byte.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    if (watching)
        ++allocations;
    const auto a = (std::size_t) alignment;
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at
    // alignment 16 become 35 / 16 * 16 = 32.
    if (void* p = std::aligned_alloc (a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

namespace rack::test
{
AllocationWatch::AllocationWatch()
{
    allocations = 0;
    watching = true;
}

AllocationWatch::~AllocationWatch() { watching = false; }

int AllocationWatch::count() const { return allocations; }
} // namespace rack::test
