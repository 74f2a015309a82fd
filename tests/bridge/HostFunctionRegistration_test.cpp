// Host functions as guest function pointers: registration into an instance's function table and
// the raw calling convention of the registered trampolines.
#include "BridgeTestGuest.h"

#include "Instance.h"
#include "InstanceGroup.h"
#include "WrappedFn.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

namespace
{
using wclap_wasmtime::WrappedFn;

// Reads the whole guest file into memory and builds the group from those bytes. A file that cannot
// be opened yields an empty buffer rather than an exception, so the failure shows only in what
// createInstanceGroup makes of zero bytes.
std::unique_ptr<wclap_wasmtime::InstanceGroup> openGroup (const char* file)
{
    std::ifstream in (quorvane::test::guestPath (file), std::ios::binary);
    std::vector<unsigned char> bytes { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    return std::unique_ptr<wclap_wasmtime::InstanceGroup> (
        createInstanceGroup (bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr));
}

uint64_t tableSize (wclap::Instance& instance)
{
    return wasmtime_table_size (instance.context, &instance.functionTable);
}

bool answerTrue (void*, uint32_t) { return true; }
// The top bit is set, so a sign-extended result would read 0xfffffffffffffff0 and differ from the
// zero-extended one.
uint32_t answerAddress (void*, uint32_t) { return 0xfffffff0u; }
int32_t answerMinusOne (void*) { return -1; }
// The context must point to a uint64_t. Every parameter changes the total, so a wrongly decoded
// slot shows in the sum.
uint64_t sum (void* context, uint64_t a, uint32_t b, bool c)
{
    return *static_cast<uint64_t*> (context) + a + b + (c ? 1000 : 0);
}

/** Runs a trampoline on a raw value array whose bytes all start as 0xff. */
template <class Result, class... Args>
std::array<wasmtime_val_raw_t, 4> callRaw (Result (*function) (void*, Args...), void* context,
                                           std::initializer_list<uint64_t> arguments)
{
    // Four slots are enough for the three arguments of sum, the longest list used here. Element 0
    // takes the first argument in and carries the result out.
    std::array<wasmtime_val_raw_t, 4> values;
    // The fill makes bytes that were not written stand out: a result stored as 4 bytes would leave
    // 0xffffffff in the next four.
    std::memset (values.data(), 0xff, sizeof (values));
    size_t i = 0;
    for (uint64_t a : arguments)
        std::memcpy (&values[i++], &a, 8); // upper 8 bytes stay 0xff: the trampoline must not read them
    // The trampoline receives the address of this local wrapper as its environment, so the wrapper
    // has to live until the call returns.
    WrappedFn<Result, Args...> wrapped { context, function, nullptr };
    WrappedFn<Result, Args...>::unchecked (&wrapped, nullptr, values.data(), values.size());
    return values;
}

uint64_t low (const wasmtime_val_raw_t& v) { return uint64_t (v.i64); }
uint64_t high (const wasmtime_val_raw_t& v)
{
    // Bytes 8 to 15 are the half of the 16-byte value that its i64 member does not reach.
    uint64_t bits;
    std::memcpy (&bits, reinterpret_cast<const unsigned char*> (&v) + 8, 8);
    return bits;
}

TEST (HostFunctionRegistration, ResultsFillElementZeroZeroExtended)
{
    auto b = callRaw (&answerTrue, nullptr, { 0 });
    EXPECT_EQ (low (b[0]), 1u);
    EXPECT_EQ (high (b[0]), 0u);

    auto p = callRaw (&answerAddress, nullptr, { 0 });
    EXPECT_EQ (low (p[0]), 0xfffffff0u) << "a 32-bit guest pointer is zero-extended";
    EXPECT_EQ (high (p[0]), 0u);

    auto s = callRaw (&answerMinusOne, nullptr, {});
    EXPECT_EQ (low (s[0]), 0xffffffffu) << "32-bit values are zero-extended, signed ones too";

    uint64_t base = 5;
    // i64 from the low 8 bytes, i32 from the low 4 (its upper half is garbage), bool from non-zero.
    auto r = callRaw (&sum, &base, { 1ull << 40, 0xffffffff00000007ull, 0x100000000ull + 2 });
    // The second slot's low half is 7. The third's is 2, which counts as true and adds 1000.
    EXPECT_EQ (low (r[0]), 5 + (1ull << 40) + 7 + 1000);
    auto f = callRaw (&sum, &base, { 0, 0, 0xffffffff00000000ull });
    EXPECT_EQ (low (f[0]), 5u) << "a bool whose 32-bit value is 0 is false";
}

TEST (HostFunctionRegistration, InstancesRegisteredInOneOrderGetTheSameIndices)
{
    ASSERT_TRUE (wclap_global_init (250));
    auto group = openGroup ("hostcalls_shared32.wasm");
    ASSERT_FALSE (group->error().has_value());
    auto first = group->startInstance();
    auto second = group->startInstance();
    ASSERT_NE (second, nullptr);
    ASSERT_FALSE (group->hasError()) << *group->error();

    std::vector<uint64_t> a, b;
    for (auto* instance : { first.get(), second.get() })
    {
        auto& out = instance == first.get() ? a : b;
        const uint64_t before = tableSize (*instance);
        out.push_back (instance->registerHostGeneric (nullptr, &answerTrue));
        out.push_back (instance->registerHostGeneric (nullptr, &answerMinusOne));
        out.push_back (instance->registerHostGeneric (nullptr, &sum));
        EXPECT_EQ (out[0], before) << "the index is the table's size before it grew";
        EXPECT_EQ (tableSize (*instance), before + 3);
    }
    // The lists agree because both tables start at the same size and grow in the same order. A
    // registration made in one instance alone would shift that instance's later indices.
    EXPECT_EQ (a, b);
    first.reset();
    second.reset();
}

TEST (HostFunctionRegistration, AGroupWithAnErrorRegistersNothing)
{
    ASSERT_TRUE (wclap_global_init (250));
    auto group = openGroup ("hostcalls32.wasm");
    auto instance = group->startInstance();
    ASSERT_FALSE (group->hasError());
    const uint64_t before = tableSize (*instance);
    ::testing::internal::CaptureStderr();
    // The call sits between the two capture calls so that whatever it prints stays out of the test
    // output.
    group->setError ("an earlier failure");
    ::testing::internal::GetCapturedStderr();
    // The failure value is the largest uint64_t, because 0 would be a valid index in a table that
    // was empty before it grew.
    EXPECT_EQ (instance->registerHostGeneric (nullptr, &answerTrue), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ (tableSize (*instance), before);
    instance.reset();
}
} // namespace
