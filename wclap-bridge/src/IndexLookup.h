#pragma once
// The module's plug-in proxies by small number: the guest holds the number (host_data, the ctx of
// event lists and streams), never a native pointer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace wclap
{
/**
    Owns the plug-in proxies of one module and numbers them by slot; freed numbers are reused, lowest
    first.

    Owned by the module host side. `retain` and `release` take the exclusive lock; lookups (every host
    callback, through `PluginUse`) take the shared lock.

    Lock order: the index's lock comes after the instances' call locks (a host callback takes it
    inside a guest call), and nothing is ever waited for while the exclusive lock is held: `release`
    and the destructor take the proxies out of their slots under it and delete them after letting
    it go, since a proxy's destructor gives its arena back to the module's pool (the pool's lock)
    and ends its own instance. A proxy that has left its slot is found by no lookup, and the
    exclusive lock was only had once every lookup that might have found it had ended. [thread-safe]
*/
template <class Plugin>
class IndexLookup
{
public:
    IndexLookup() = default;
    IndexLookup (const IndexLookup&) = delete;
    IndexLookup& operator= (const IndexLookup&) = delete;

    /** Deletes every proxy still held, last slot first (outside the lock). */
    ~IndexLookup()
    {
        std::vector<std::unique_ptr<Plugin>> leaving;
        {
            std::unique_lock exclusive (mutex); // nothing is taken while it is held
            for (auto i = slots.size(); i > 0; --i)
                if (slots[i - 1] != nullptr)
                    leaving.push_back (std::move (slots[i - 1]));
        }
        for (auto& proxy : leaving)
            proxy.reset();
    }

    /** Takes ownership of the proxy and answers its index: the lowest empty slot, or a new one. */
    uint32_t retain (Plugin* proxy)
    {
        std::unique_lock exclusive (mutex); // nothing is taken while it is held
        for (size_t i = 0; i < slots.size(); ++i)
        {
            if (slots[i] == nullptr)
            {
                slots[i].reset (proxy);
                return static_cast<uint32_t> (i);
            }
        }
        slots.emplace_back (proxy);
        return static_cast<uint32_t> (slots.size() - 1);
    }

    /** The proxy at `index`, or null for an index past the slots or an empty slot. */
    Plugin* get (uint32_t index) const
    {
        std::shared_lock shared (mutex); // held for the read only
        return index < slots.size() ? slots[index].get() : nullptr;
    }

    /** Empties the slot, then deletes its proxy once the lock is let go; nothing for a bad index.
        Waits, for the exclusive lock, until no host function uses any proxy of the index. */
    void release (uint32_t index)
    {
        std::unique_ptr<Plugin> leaving;
        {
            std::unique_lock exclusive (mutex); // nothing is taken while it is held
            if (index < slots.size())
                leaving = std::move (slots[index]);
        }
        // The proxy's destructor takes the arena pool's lock (and may take others): never under the
        // index's lock, which a guest call holding an instance's call lock may be waiting for.
        leaving.reset();
    }

    /** For callers that read a slot inline under `mutex` (shared) themselves. */
    mutable std::shared_mutex mutex;
    /** Never shrinks; an empty slot is null. */
    std::vector<std::unique_ptr<Plugin>> slots;
};

} // namespace wclap
