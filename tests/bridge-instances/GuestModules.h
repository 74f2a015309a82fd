#pragma once
// Fixture modules of the instance-layer tests: the compiled C guests, WAT text written once for
// both address widths, and a module opened the way the module host side opens it.

#include "Instance.h"
#include "InstanceGroup.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::test
{
std::vector<uint8_t> readBinary (const std::string& path);
std::string guestPath (const std::string& name);

/** WAT text for one width: "{A}" becomes the address type (i32 / i64) and "{M}" the memory's
    index type ("" / "i64 "). Compiled with the runtime's WAT parser; empty on a syntax error. */
std::vector<uint8_t> wat (const std::string& text, bool is64);

/** Folders shown to the guest (null: not shown). */
struct GuestDirs
{
    const char* plugin = nullptr;
    const char* presets = nullptr;
    const char* cache = nullptr;
    const char* var = nullptr;
};

/** A group with its first instance set up and (when asked and healthy) initialised. */
struct OpenedModule
{
    explicit OpenedModule (const std::vector<uint8_t>& bytes, bool initialise = true, GuestDirs dirs = {});
    ~OpenedModule();

    /** The group's first error, or "" when it has none. */
    std::string error() const;

    /** Function index held by the k-th function pointer of the test guests' entry (after the
        version), or 0 when unreadable. */
    uint64_t entryFunction (int k);

    std::unique_ptr<wclap_wasmtime::InstanceGroup> group;
    std::unique_ptr<wclap::Instance> instance;
    bool initialised = false;
};

/** Raw call values: a 32-bit or 64-bit integer, or a guest address of the module's width. */
wasmtime_val_raw_t i32v (int32_t value);
wasmtime_val_raw_t i64v (int64_t value);
wasmtime_val_raw_t address (const wclap::Instance& instance, uint64_t value);

/** Calls function `index` with the values; element 0 afterwards (0 after a failed call): a 32-bit
    result is its low half. */
int64_t call (wclap::Instance& instance, uint64_t index, std::vector<wasmtime_val_raw_t> values);
} // namespace quorvane::test
