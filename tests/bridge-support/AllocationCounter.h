#pragma once
// Counts the heap allocations made on one thread. Linking this library replaces the program's
// global operator new and delete and the C allocation functions (malloc, calloc, realloc and the
// aligned ones), which count and then use glibc's allocator. Under AddressSanitizer and
// ThreadSanitizer, which own the C functions, only operator new is counted.

namespace quorvane::test
{
/** Counts every allocation made on the calling thread while it lives. */
class CountAllocations
{
public:
    CountAllocations() noexcept;
    ~CountAllocations();
    CountAllocations (const CountAllocations&) = delete;
    CountAllocations& operator= (const CountAllocations&) = delete;

    /** Allocations so far on this thread. */
    int count() const noexcept;

private:
    const bool wasCounting;
    const int startCount;
};
} // namespace quorvane::test
