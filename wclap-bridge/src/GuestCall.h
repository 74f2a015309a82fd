#pragma once
// Calling a guest function by its function-table index with typed arguments, through the raw value
// array of an instance.

#include "InstanceImpl.h"

#include <wasmtime.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace wclap
{
/**
    Typed calls into the guest: each argument goes into one raw value (bool and 4-byte values as
    i32 — a wasm32 guest address among them —, 8-byte integers as i64 — a memory64 address among
    them —, double as f64) and the result is read back in the result's type. A failed or skipped
    call (trap, deadline, the module's earlier error, an index that does not resolve) answers 0,
    false or a null address, because `wtCall` zeroes the result element then.

    No state; runs on the caller's thread under the instance's call lock. Allocates nothing.
*/
struct GuestCall
{
    template <class Result, class... Args>
    static Result call (wclap_wasmtime::InstanceImpl& instance, uint64_t functionIndex, Args... args)
    {
        constexpr size_t count = std::max<size_t> (sizeof... (Args), 1);
        wasmtime_val_raw_t values[count];
        std::memset (values, 0, sizeof (values));
        size_t i = 0;
        (put (values[i++], args), ...);
        instance.wtCall (functionIndex, values, count);
        if constexpr (! std::is_void_v<Result>)
            return get<Result> (values[0]);
    }

private:
    template <class T>
    static void put (wasmtime_val_raw_t& value, T argument)
    {
        static_assert (std::is_arithmetic_v<T>);
        if constexpr (std::is_same_v<T, bool>)
            value.i32 = argument ? 1 : 0;
        else if constexpr (std::is_same_v<T, double>)
            value.f64 = argument;
        else if constexpr (std::is_same_v<T, float>)
            value.f32 = argument;
        else if constexpr (sizeof (T) == 8)
            value.i64 = static_cast<int64_t> (argument);
        else
        {
            static_assert (sizeof (T) == 4, "guest arguments are 4 or 8 bytes");
            value.i32 = static_cast<int32_t> (argument);
        }
    }

    template <class T>
    static T get (const wasmtime_val_raw_t& value)
    {
        if constexpr (std::is_same_v<T, bool>)
            return value.i32 != 0;
        else if constexpr (std::is_same_v<T, double>)
            return value.f64;
        else if constexpr (sizeof (T) == 8)
            return static_cast<T> (value.i64);
        else
        {
            static_assert (sizeof (T) == 4, "guest results are 4 or 8 bytes");
            return static_cast<T> (value.i32);
        }
    }
};

} // namespace wclap
