#pragma once
// The guest instance the bridge hands around: the runtime instance plus the module's one-time
// initialisation, the entry address and the stop request of a guest thread.

#include "InstanceImpl.h"

#include <atomic>
#include <cstdint>

namespace wclap
{
/**
    A guest instance as the module host side owns it (made by `InstanceGroup::startInstance`).

    `init` runs once, on the module's first instance, on the thread that builds the module.
    `stopRequested` is written by the thread closing the module and read by the guest thread that
    runs on this instance. [thread-safe] as `wclap_wasmtime::InstanceImpl`.
*/
class Instance : public wclap_wasmtime::InstanceImpl
{
public:
    explicit Instance (wclap_wasmtime::InstanceGroup* group) : InstanceImpl (this, group) {}

    /** The module's one-time initialisation (`_initialize`, then `clap_entry`); true when the entry
        address is not 0. A second call latches "Tried to `.init()` WCLAP twice". */
    bool init();

    bool is64() const noexcept { return group->is64; }

    std::atomic<bool> stopRequested { false };
    uint32_t entry32 = 0;
    uint64_t entry64 = 0;
};

} // namespace wclap
