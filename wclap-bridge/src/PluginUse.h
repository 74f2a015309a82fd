#pragma once
// Finding the plug-in proxy that a guest structure names, and keeping it alive while a host
// function forwards through it.

#include "IndexLookup.h"

#include <array>
#include <cstdint>
#include <shared_mutex>

namespace wclap_bridge
{
/**
    The proxy at one index of a module's plug-in index, held for the length of one host function.

    Holds the index's shared lock until it ends, so a plug-in's destroy (which empties its slot
    under the exclusive lock) waits until every host function forwarding through that plug-in has
    returned: a guest thread calling its host while the main thread destroys the plug-in never
    reaches a deleted proxy. A host function nested in another on the same thread (the native host
    calling back into the plug-in from inside a callback) reuses the lock the outer one holds rather
    than locking again, so nesting cannot deadlock. Lives on one thread, inside one host function.

    Lock order: taken inside a guest call, so after the instance's call lock and the arena, event
    or stream lock of that call (`ModuleHostBase` lists the whole order).
*/
template <class Plugin>
class PluginUse
{
public:
    PluginUse (const wclap::IndexLookup<Plugin>& index, uint32_t slot) : mutex (&index.mutex)
    {
        if (isHeld (mutex))
            mutex = nullptr; // an outer host function on this thread holds it already
        else if (heldCount < held.size())
        {
            mutex->lock_shared();
            held[heldCount++] = mutex;
        }
        else
            mutex = nullptr; // nesting this deep never happens; forward without holding

        plugin = slot < index.slots.size() ? index.slots[slot].get() : nullptr;
    }

    ~PluginUse()
    {
        if (mutex != nullptr)
        {
            --heldCount;
            mutex->unlock_shared();
        }
    }

    PluginUse (const PluginUse&) = delete;
    PluginUse& operator= (const PluginUse&) = delete;

    Plugin* get() const noexcept { return plugin; }
    Plugin* operator->() const noexcept { return plugin; }
    explicit operator bool() const noexcept { return plugin != nullptr; }

private:
    static bool isHeld (const std::shared_mutex* m)
    {
        for (size_t i = 0; i < heldCount; ++i)
            if (held[i] == m)
                return true;
        return false;
    }

    static inline thread_local std::array<const std::shared_mutex*, 16> held {};
    static inline thread_local size_t heldCount = 0;

    std::shared_mutex* mutex;
    Plugin* plugin = nullptr;
};

} // namespace wclap_bridge
