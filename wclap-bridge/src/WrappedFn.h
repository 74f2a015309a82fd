#pragma once
// Host functions as guest function pointers: a bridge function is added to a guest instance's
// function table as an unchecked runtime host function, and the guest gets the new element's index.

#include "InstanceImpl.h"

#include <wasmtime.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

namespace wclap_wasmtime
{
/** The guest value kind of a host-function argument or result: bool and every 4-byte value
    (unsigned and signed 32-bit, a wasm32 guest pointer) travel as i32, every 8-byte value (64-bit
    numbers, a memory64 guest pointer) as i64. */
template <class T>
constexpr wasm_valkind_t guestValueKind()
{
    static_assert (std::is_trivially_copyable_v<T> && ! std::is_floating_point_v<T>);
    static_assert (std::is_same_v<T, bool> || sizeof (T) == 4 || sizeof (T) == 8);
    return (std::is_same_v<T, bool> || sizeof (T) == 4) ? WASM_I32 : WASM_I64;
}

/**
    One registered host function: the context it is called with and the bridge function.

    Made on the heap by `InstanceImpl::registerHostGeneric` and owned by the runtime, which frees it
    through `destroy` when the instance's store is deleted. `unchecked` runs on whatever thread runs
    the guest code that calls it; it reads the raw values and never raises a trap.
*/
template <class Result, class... Args>
struct WrappedFn
{
    void* context;
    Result (*function) (void*, Args...);
    /** The instance whose table holds it: the guest that calls it runs there (null: none known). */
    InstanceImpl* instance;

    static wasm_trap_t* unchecked (void* env, wasmtime_caller_t*, wasmtime_val_raw_t* values, size_t)
    {
        auto* self = static_cast<WrappedFn*> (env);
        const InstanceImpl::HostCall hostCall (self->instance);
        call (self, values, std::index_sequence_for<Args...> {});
        return nullptr;
    }

    static void destroy (void* env) { delete static_cast<WrappedFn*> (env); }

private:
    template <class T>
    static T argument (const wasmtime_val_raw_t& value)
    {
        if constexpr (std::is_same_v<T, bool>)
            return value.i32 != 0;
        else
        {
            // An i32 argument is in the low 4 bytes, an i64 argument in the low 8 bytes.
            T result;
            std::memcpy (&result, &value, sizeof (T));
            return result;
        }
    }

    template <size_t... I>
    static void call (WrappedFn* self, wasmtime_val_raw_t* values, std::index_sequence<I...>)
    {
        if constexpr (std::is_void_v<Result>)
            self->function (self->context, argument<Args> (values[I])...);
        else
        {
            const Result result = self->function (self->context, argument<Args> (values[I])...);
            uint64_t bits = 0;
            if constexpr (std::is_same_v<Result, bool>)
                bits = result ? 1 : 0;
            else if constexpr (sizeof (Result) == 4)
            {
                uint32_t narrow;
                std::memcpy (&narrow, &result, 4);
                bits = narrow; // zero-extended, signed values too
            }
            else
                std::memcpy (&bits, &result, 8);
            std::memset (&values[0], 0, sizeof (values[0]));
            std::memcpy (&values[0], &bits, sizeof (bits));
        }
    }
};

/** Registration of one host function (for the signatures the module host side instantiates). */
template <class Result, class... Args>
uint64_t InstanceImpl::registerHostGeneric (void* hostContext, Result (*function) (void*, Args...))
{
    constexpr uint64_t failed = std::numeric_limits<uint64_t>::max();
    if (group->hasError())
        return failed;

    auto* wrapped = new WrappedFn<Result, Args...> { hostContext, function, this };

    wasm_functype_t* type = nullptr;
    if constexpr (std::is_void_v<Result>)
        type = makeWasmtimeFuncType ({ guestValueKind<Args>()... }, {});
    else
        type = makeWasmtimeFuncType ({ guestValueKind<Args>()... }, { guestValueKind<Result>() });
    if (type == nullptr)
    {
        delete wrapped;
        group->setError ("failed to create WASM function type");
        return failed;
    }

    // From here the runtime owns `wrapped` and frees it with the store.
    wasmtime_func_t func;
    wasmtime_func_new_unchecked (context, type, &WrappedFn<Result, Args...>::unchecked, wrapped,
                                 &WrappedFn<Result, Args...>::destroy, &func);
    wasm_functype_delete (type);
    return addToTable (func);
}

} // namespace wclap_wasmtime
