#pragma once
// The one way every function of a bridged plug-in's extension tables crosses into the guest: find
// the proxy, read the guest function from the extension structure the guest answered, call it on
// the module's main instance, and read the results back.

#include <wclap_mirrors.h>

#include "GuestCall.h"
#include "Instance.h"
#include "MemoryArena.h"

#include <clap/clap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace wclap_bridge
{
/**
    The guest-call helpers of the extension tables, over one plug-in proxy type `P`
    (`Plugin<true>` for memory64, `Plugin<false>` for wasm32; the width is that of the proxy's
    guest plug-in address).

    Stateless: everything lives in the proxy. Every call runs on the module's main instance, under
    its call lock and deadline, on the thread the host calls from; after the module's first error
    every call answers 0 (read as false or 0 by the callers).
*/
template <class P>
struct ExtensionCall
{
    using Address = std::remove_cv_t<std::remove_reference_t<decltype (std::declval<P&>().guestPlugin)>>;
    static_assert (std::is_same_v<Address, uint32_t> || std::is_same_v<Address, uint64_t>);
    static constexpr bool is64 = sizeof (Address) == 8;
    static constexpr uint64_t pointerSize = sizeof (Address);

    using Layout = wclap::GuestLayout<Address>;
    using Arena = wclap::MemoryArena<wclap::Instance, is64>;
    using Scoped = typename Arena::Scoped;

    /** The proxy of a native plug-in handed out by the bridge (its plugin_data). */
    static P& proxy (const clap_plugin_t* plugin) { return *static_cast<P*> (plugin->plugin_data); }

    static wclap::Instance& instance (P& plugin) { return *plugin.mainInstance; }

    /** A scoped use of an arena from the module's pool, for the length of one call. */
    static Scoped scoped (P& plugin) { return Scoped (*plugin.module->arenaPool); }

    //==============================================================================================
    /** The function index in slot `slot` of the guest extension structure at `extension`; none when
        those bytes do not lie in guest memory. An index that was read is used unchanged, 0 too. */
    static std::optional<Address> function (P& plugin, Address extension, uint32_t slot)
    {
        Address index = 0;
        if (! instance (plugin).read (uint64_t (extension) + slot * pointerSize, index))
            return std::nullopt;
        return index;
    }

    /** Calls slot `slot` of the guest extension at `extension` with the guest plug-in and `args`
        (`wclap::GuestCall` packing); the guest's result (0 after a failed call), or none when the
        function could not be read. */
    template <class Result, class... Args>
    static std::optional<Result> call (P& plugin, Address extension, uint32_t slot, Args... args)
    {
        const auto index = function (plugin, extension, slot);
        if (! index)
            return std::nullopt;
        return wclap::GuestCall::call<Result> (instance (plugin), *index, plugin.guestPlugin, args...);
    }

    /** The guest's answer as a bool (low 32 bits non-zero); false when not callable. */
    template <class... Args>
    static bool callBool (P& plugin, Address extension, uint32_t slot, Args... args)
    {
        return call<bool> (plugin, extension, slot, args...).value_or (false);
    }

    /** The guest's answer as a 32-bit integer (low 32 bits); 0 when not callable. */
    template <class... Args>
    static uint32_t callU32 (P& plugin, Address extension, uint32_t slot, Args... args)
    {
        return call<uint32_t> (plugin, extension, slot, args...).value_or (0);
    }

    template <class... Args>
    static void callVoid (P& plugin, Address extension, uint32_t slot, Args... args)
    {
        if (const auto index = function (plugin, extension, slot))
            wclap::GuestCall::call<void> (instance (plugin), *index, plugin.guestPlugin, args...);
    }

    //==============================================================================================
    // Guest memory for one call.

    /** A zero-filled guest copy of mirror `T` in the arena; 0 when no space could be had. */
    template <class T>
    static Address zeroed (Scoped& arena)
    {
        return arena.copyAcross (T {});
    }

    /** Reads mirror `T` back from `address`; false (and `out` left as it is) when the arena had no
        space or the bytes are not in guest memory. */
    template <class T>
    static bool readBack (P& plugin, Address address, T& out)
    {
        return address != 0 && instance (plugin).read (address, out);
    }

    /** A NUL-terminated guest copy of a native string, or 0 for a null string. */
    static Address string (Scoped& arena, const char* text)
    {
        return text == nullptr ? 0 : arena.copyString (std::string_view (text));
    }

    /** A guest copy of `size` native bytes at `alignment`, or 0 for a null pointer. */
    static Address bytes (Scoped& arena, const void* data, uint64_t size, uint64_t alignment = 1)
    {
        return data == nullptr ? 0 : arena.copyBytes (data, size, alignment);
    }

    /** Copies `size` guest bytes back into native memory; false (nothing copied) when the range
        is not in guest memory or the arena had no space. */
    static bool copyOut (P& plugin, Address address, void* destination, uint64_t size)
    {
        if (size == 0)
            return true;
        if (address == 0)
            return false;
        const void* source = instance (plugin).wasmMemory (address, size);
        if (source == nullptr)
            return false;
        std::memcpy (destination, source, size);
        return true;
    }

    /** A fixed-size text field handed to the host, copied whole and always NUL-terminated within its
        capacity (a guest may fill the field to the brim). */
    template <size_t N>
    static void copyText (char (&destination)[N], const char (&source)[N])
    {
        std::memcpy (destination, source, N);
        destination[N - 1] = 0;
    }

    /** A guest cookie as the host sees it: the guest value zero-extended to a native pointer. */
    static void* cookie (typename Layout::template Pointer<void> guest)
    {
        return reinterpret_cast<void*> (static_cast<uintptr_t> (guest.address));
    }
};

/**
    Native extension functions as plain CLAP function pointers: `ExtensionMethod<&f>::call` takes
    the native `clap_plugin` first, finds the proxy through its plugin_data and calls `f (proxy,
    arguments...)`. Stateless; runs on whatever thread the host calls from.
*/
template <auto function>
struct ExtensionMethod;

template <class P, class Result, class... Args, Result (*function) (P&, Args...)>
struct ExtensionMethod<function>
{
    static Result call (const clap_plugin_t* plugin, Args... args)
    {
        return function (*static_cast<P*> (plugin->plugin_data), args...);
    }
};

} // namespace wclap_bridge
