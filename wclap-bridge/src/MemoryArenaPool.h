#pragma once
// The arenas of one module waiting for reuse, handed out as scoped uses.

#include "MemoryArena.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace wclap
{
/**
    The module's arenas for guests of one address width, over the module's main instance.

    Owned by the module host side; its arenas outlive no module. Any thread may take and return
    arenas: `free` is guarded by a shared mutex and works as a stack (the arena returned last is
    handed out first). [thread-safe]

    Lock order: the pool's lock is the last of the module's locks. It is taken under any of them
    (an arena's, an instance's call lock, a plug-in's event or stream lock) and nothing is taken
    while it is held: a new arena gets its guest memory from the instance's malloc (under the
    instance's call lock) after the pool's lock was let go.
*/
template <class InstanceT, bool is64>
class MemoryArenaPool
{
public:
    using Arena = MemoryArena<InstanceT, is64>;
    using Scoped = typename Arena::Scoped;

    explicit MemoryArenaPool (InstanceT* mainInstance) : instance (mainInstance) {}

    /** Destroys the waiting arenas, last first (their guest bytes stay where they are). */
    ~MemoryArenaPool()
    {
        while (! free.empty())
            free.pop_back();
    }

    MemoryArenaPool (const MemoryArenaPool&) = delete;
    MemoryArenaPool& operator= (const MemoryArenaPool&) = delete;

    /** A use of a pooled arena; the arena comes back when the use ends. */
    Scoped scoped() { return Scoped (*this); }

    /** The arena returned last, or a new one (16 KiB from the guest's malloc). */
    std::unique_ptr<Arena> getOrCreate()
    {
        if (auto arena = takeFree())
            return arena;
        // Outside the pool's lock: the guest's malloc runs under the instance's call lock, which
        // may be held by a guest call whose host callbacks wait for the plug-in index's lock, whose
        // holder (a plug-in being destroyed) may in turn be giving an arena back to this pool.
        return std::make_unique<Arena> (this, instance);
    }

    /** Empties the arena (position back to its block's start) and keeps it for reuse; `arena` is
        left empty. */
    void returnToPool (std::unique_ptr<Arena>& arena)
    {
        arena->position = arena->start;
        std::unique_lock exclusive (mutex); // taken last: nothing is taken while it is held
        free.push_back (std::move (arena));
    }

    InstanceT* const instance;

private:
    /** The arena returned last, or null when none waits. */
    std::unique_ptr<Arena> takeFree()
    {
        {
            std::shared_lock shared (mutex); // taken last: nothing is taken while it is held
            if (free.empty())
                return nullptr;
        }
        std::unique_lock exclusive (mutex); // taken last: nothing is taken while it is held
        if (free.empty())
            return nullptr;
        auto arena = std::move (free.back());
        free.pop_back();
        return arena;
    }

    std::shared_mutex mutex;
    std::vector<std::unique_ptr<Arena>> free;
};

} // namespace wclap
