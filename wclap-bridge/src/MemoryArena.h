#pragma once
// A bump allocator over blocks of guest memory taken from the guest's own malloc: the bridge lays
// out the structures, strings and buffers of one call in it and gives them all back at the end.

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

namespace wclap
{
template <class InstanceT, bool is64>
class MemoryArenaPool;

/**
    One arena of guest memory for guests of one address width (`is64` true: memory64, 64-bit guest
    addresses; false: wasm32, 32-bit addresses).

    Made by a `MemoryArenaPool`, which owns it while it waits for reuse; a `Scoped` use borrows it
    for one call (or runs over an arena someone else owns: the module's global arena, a plug-in's
    own arena). The recursive `mutex` is held for the whole of every use, so an arena serves one call
    at a time on one thread; uses may nest on that thread. [thread-safe] through `Scoped` only.

    Its guest blocks are never given back (the bridge cannot free guest memory). When the guest's
    malloc answers 0, or a block would pass the end of the guest address space, the module's error
    is latched and reservations answer 0: nothing is ever written to a block the arena does not have.
*/
template <class InstanceT, bool is64>
class MemoryArena
{
public:
    using Address = std::conditional_t<is64, uint64_t, uint32_t>;
    using Pool = MemoryArenaPool<InstanceT, is64>;

    static constexpr uint64_t initialBlockSize = 16384;
    /** Highest address an arena block may end at (one past its last byte). */
    static constexpr uint64_t addressLimit = std::numeric_limits<Address>::max();

    /** Takes a first block of `initialBlockSize` bytes from the instance's malloc. */
    MemoryArena (Pool* ownerPool, InstanceT* guestInstance) : pool (ownerPool), instance (guestInstance)
    {
        takeBlock (initialBlockSize);
    }

    MemoryArena (const MemoryArena&) = delete;
    MemoryArena& operator= (const MemoryArena&) = delete;

    /** True while the arena has a guest block to hand out. */
    bool hasBlock() const noexcept { return end != start; }

    //==============================================================================================
    /**
        One use of one arena: locks it, and at its end gives back everything reserved during the use
        (and returns a pooled arena to its pool).
    */
    class Scoped
    {
    public:
        /** Borrows an arena from the pool for this use. */
        explicit Scoped (Pool& pool) : Scoped (pool.getOrCreate()) {}

        /** Runs over an arena that belongs to someone else; returns nothing to the pool. */
        explicit Scoped (MemoryArena& borrowed)
            : instance (borrowed.instance), arena (&borrowed), lock (borrowed.mutex)
        {
            savedPosition = arena->position;
        }

        ~Scoped()
        {
            if (savedPosition >= arena->start && savedPosition < arena->end)
                arena->position = savedPosition;
            if (owned != nullptr)
                arena->pool->returnToPool (owned);
        }

        Scoped (const Scoped&) = delete;
        Scoped& operator= (const Scoped&) = delete;

        /** Guest address of `size` bytes aligned to `alignment` (0 counts as 1), valid until the use
            ends (for good once detached). A full block is replaced by one 4 times its size, with a
            line on standard error per growth. 0 when no block can be had (the error is latched). */
        Address reserve (uint64_t size, uint64_t alignment)
        {
            if (alignment == 0)
                alignment = 1;
            for (;;)
            {
                if (! arena->hasBlock())
                    return fail ("host arena has no guest memory");

                const uint64_t position = arena->position;
                const uint64_t end = arena->end;
                // Alignments are powers of two but for odd callers: no division on the audio path.
                const uint64_t padding = (alignment & (alignment - 1)) == 0 ? (0 - position) & (alignment - 1)
                                                                            : (alignment - position % alignment) % alignment;
                if (padding <= end - position && size <= end - position - padding)
                {
                    const uint64_t candidate = position + padding;
                    arena->position = static_cast<Address> (candidate + size);
                    return static_cast<Address> (candidate);
                }

                const uint64_t current = end - arena->start;
                if (current > addressLimit / 4)
                    return fail ("host arena can't grow beyond the guest address space");
                const uint64_t grown = current * 4;
                std::fprintf (stderr, "WCLAP: growing host arena (malloc) mid-call to %llu\n",
                              static_cast<unsigned long long> (grown));
                std::fflush (stderr);
                if (! arena->takeBlock (grown))
                    return 0;
                savedPosition = arena->start;
            }
        }

        /** Makes sure that reservations of `size` bytes in all (the first aligned to `alignment`)
            fit the block from here on, so that none of them has to grow it: when the block lacks
            the room, takes one that has it at once, without a line on standard error. False when
            the guest gives no such block; the arena then keeps its block, nothing is latched, and
            later reservations grow on demand as usual. */
        bool makeRoom (uint64_t size, uint64_t alignment)
        {
            if (alignment == 0)
                alignment = 1;
            if (! arena->hasBlock() || size > addressLimit - alignment)
                return false;
            const uint64_t position = arena->position;
            const uint64_t end = arena->end;
            const uint64_t padding = (alignment - position % alignment) % alignment;
            if (padding <= end - position && size <= end - position - padding)
                return true;

            // A fresh block may start anywhere the guest's malloc likes: leave room for the padding.
            const uint64_t needed = size + alignment - 1;
            uint64_t grown = end - arena->start;
            while (grown < needed)
            {
                if (grown > addressLimit / 4)
                    return false;
                grown *= 4;
            }
            if (! arena->takeBlock (grown, false))
                return false;
            savedPosition = arena->start;
            return true;
        }

        /** Reserves and copies `size` bytes; 0 (nothing written) when no space could be had. */
        Address copyBytes (const void* bytes, uint64_t size, uint64_t alignment)
        {
            const Address address = reserve (size, alignment);
            if (address != 0 && size != 0)
                instance->writeBytes (address, bytes, size);
            return address;
        }

        /** A NUL-terminated copy of the text in guest memory (alignment 1), or 0. */
        Address copyString (std::string_view text)
        {
            const Address address = reserve (text.size() + 1, 1);
            if (address != 0)
            {
                instance->writeBytes (address, text.data(), text.size());
                instance->writeBytes (address + text.size(), "", 1);
            }
            return address;
        }

        /** Copies a guest-layout value (a mirror structure) at its own size and alignment and answers
            its guest address (wrap it in the typed guest pointer), or 0. */
        template <class T>
        Address copyAcross (const T& value)
        {
            static_assert (std::is_trivially_copyable_v<T>);
            return copyBytes (&value, sizeof (T), alignof (T));
        }

        /** Makes everything reserved so far permanent and hands the arena to a new owner (null when
            this use was running over an arena it does not own). The use then only unlocks. */
        std::unique_ptr<MemoryArena> detach()
        {
            savedPosition = arena->position;
            return std::move (owned);
        }

        InstanceT* const instance;
        MemoryArena* const arena;

    private:
        explicit Scoped (std::unique_ptr<MemoryArena> fromPool)
            : instance (fromPool->instance), arena (fromPool.get()), owned (std::move (fromPool)), lock (arena->mutex)
        {
            savedPosition = arena->position;
        }

        Address fail (const char* text)
        {
            // Latched once: a module whose arena failed is not called again, so repeats add nothing.
            if (! instance->group->hasError())
                instance->group->setError (text);
            return 0;
        }

        Address savedPosition = 0;
        std::unique_ptr<MemoryArena> owned;
        std::unique_lock<std::recursive_mutex> lock;
    };

    //==============================================================================================
    Pool* const pool;
    std::recursive_mutex mutex;
    Address position = 0;
    Address end = 0;
    Address start = 0;
    InstanceT* const instance;

private:
    friend Pool;

    /** Replaces the block by `size` fresh bytes of guest memory; false (block kept, error latched
        when `latchFailure`) when malloc answers 0 or the block would pass the end of the address
        space. */
    bool takeBlock (uint64_t size, bool latchFailure = true)
    {
        const char* problem = nullptr;
        const uint64_t block = size <= addressLimit ? instance->wtMalloc (size) : 0;
        if (block == 0)
            problem = "host arena malloc() returned null";
        else if (block > addressLimit - size)
            problem = "host arena can't grow beyond the guest address space";
        if (problem != nullptr)
        {
            if (latchFailure && ! instance->group->hasError())
                instance->group->setError (problem);
            return false;
        }
        start = position = static_cast<Address> (block);
        end = static_cast<Address> (block + size);
        return true;
    }
};

} // namespace wclap

#include "MemoryArenaPool.h"
