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
    callback) take the shared lock and use the proxy after releasing it, which is sound because CLAP
    destroys a plug-in only while no other call into it runs. A proxy deleted by `release` or by the
    destructor is deleted under the exclusive lock, so its destructor must not look the index up.
    [thread-safe]
*/
template <class Plugin>
class IndexLookup
{
public:
    IndexLookup() = default;
    IndexLookup (const IndexLookup&) = delete;
    IndexLookup& operator= (const IndexLookup&) = delete;

    /** Deletes every proxy still held, last slot first. */
    ~IndexLookup()
    {
        std::unique_lock exclusive (mutex);
        for (auto i = slots.size(); i > 0; --i)
            slots[i - 1].reset();
    }

    /** Takes ownership of the proxy and answers its index: the lowest empty slot, or a new one. */
    uint32_t retain (Plugin* proxy)
    {
        std::unique_lock exclusive (mutex);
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
        std::shared_lock shared (mutex);
        return index < slots.size() ? slots[index].get() : nullptr;
    }

    /** Empties the slot and deletes its proxy (under the exclusive lock); nothing for a bad index. */
    void release (uint32_t index)
    {
        std::unique_lock exclusive (mutex);
        if (index < slots.size())
            slots[index].reset();
    }

    /** For callers that read a slot inline under `mutex` (shared) themselves. */
    mutable std::shared_mutex mutex;
    /** Never shrinks; an empty slot is null. */
    std::vector<std::unique_ptr<Plugin>> slots;
};

} // namespace wclap
