/*
 * Gives the instance tests one shared engine, the bytes of their fixture modules and a short way
 * to open and call them. The registered environment creates the engine before the first test,
 * since groups need it. Bytes from readBinary or wat go into OpenedModule, which builds a group,
 * starts an instance and may initialise it. entryFunction then reads a function index from guest
 * memory, and call runs it with the raw values.
 */
#include "GuestModules.h"

#include <gtest/gtest.h>
#include <wasmtime.h>

#include <fstream>
#include <iterator>

namespace quorvane::test
{
namespace
{
/** One engine for the whole test program, with the 250 ms call limit the rack uses. */
class EngineEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_TRUE (wclap_wasmtime::InstanceGroup::globalInit (250)); }
    void TearDown() override { wclap_wasmtime::InstanceGroup::globalDeinit(); }
};
// Registered before main runs; GoogleTest takes ownership of the object, so nothing here deletes
// it.
[[maybe_unused]] ::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment (new EngineEnvironment);

void replaceAll (std::string& text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text can't loop forever.
    for (size_t at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size()))
        text.replace (at, from.size(), to);
}
} // namespace

std::vector<uint8_t> readBinary (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

std::string guestPath (const std::string& name) { return std::string (WASM_GUEST_DIR) + "/" + name; }

std::vector<uint8_t> wat (const std::string& text, bool is64)
{
    std::string source = text;
    replaceAll (source, "{A}", is64 ? "i64" : "i32");
    replaceAll (source, "{M}", is64 ? "i64 " : "");
    wasm_byte_vec_t bytes;
    if (wasmtime_error_t* error = wasmtime_wat2wasm (source.data(), source.size(), &bytes))
    {
        wasm_byte_vec_t message;
        wasmtime_error_message (error, &message);
        ADD_FAILURE() << std::string (message.data, message.size) << "\n" << source;
        wasm_byte_vec_delete (&message);
        wasmtime_error_delete (error);
        return {};
    }
    // The runtime owns the bytes, so they are copied before they are released.
    std::vector<uint8_t> result (bytes.data, bytes.data + bytes.size);
    wasm_byte_vec_delete (&bytes);
    return result;
}

OpenedModule::OpenedModule (const std::vector<uint8_t>& bytes, bool initialise, GuestDirs dirs)
{
    group = std::make_unique<wclap_wasmtime::InstanceGroup> (bytes.data(), bytes.size(), dirs.plugin, dirs.presets,
                                                             dirs.cache, dirs.var);
    if (group->hasError())
        return;
    instance = group->startInstance();
    // startInstance can return an instance and still have recorded an error; such an instance is
    // kept but not initialised.
    if (initialise && instance != nullptr && ! group->hasError())
        initialised = instance->init();
}

OpenedModule::~OpenedModule()
{
    instance.reset();
    group.reset();
}

std::string OpenedModule::error() const { return group->error().value_or (""); }

uint64_t OpenedModule::entryFunction (int k)
{
    // The pointers follow 12 bytes of version, padded to 16 where pointers have 8 bytes: for k = 2
    // the offset is 16 + 16 = 32 here and 12 + 8 = 20 at 32 bits.
    if (group->is64)
    {
        uint64_t index = 0;
        return instance->read (instance->entry64 + 16 + 8 * k, index) ? index : 0;
    }
    uint32_t index = 0;
    return instance->read (instance->entry32 + 12 + 4 * k, index) ? index : 0;
}

wasmtime_val_raw_t i32v (int32_t value)
{
    wasmtime_val_raw_t raw {};
    // Clears all eight bytes first, because the 32-bit member covers only half of them.
    raw.i64 = 0;
    raw.i32 = value;
    return raw;
}

wasmtime_val_raw_t i64v (int64_t value)
{
    wasmtime_val_raw_t raw {};
    raw.i64 = value;
    return raw;
}

wasmtime_val_raw_t address (const wclap::Instance& instance, uint64_t value)
{
    return instance.is64() ? i64v (static_cast<int64_t> (value)) : i32v (static_cast<int32_t> (value));
}

int64_t call (wclap::Instance& instance, uint64_t index, std::vector<wasmtime_val_raw_t> values)
{
    // The result comes back in element 0, so a call without arguments still needs one slot.
    if (values.empty())
        values.push_back (i64v (0));
    instance.wtCall (index, values.data(), values.size());
    return values[0].i64;
}
} // namespace quorvane::test
