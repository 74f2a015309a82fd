#pragma once
// The module host side of one opened module: builds everything on the group (host functions, host
// extension structures, the guest entry's init), runs the guest's own threads, hands out the
// plug-in factory and tears it all down in a fixed order.

#include "WclapModuleBase.h"

#include <clap/factory/plugin-factory.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace wclap_bridge
{
template <bool is64>
class PluginFactory;

/** The host extension structures the module writes into guest memory, in registration order. */
enum class HostExtension : uint32_t
{
    ambisonic,
    audioPortsConfig,
    audioPorts,
    gui,
    latency,
    log,
    noteName,
    notePorts,
    params,
    presetLoad,
    remoteControls,
    state,
    surround,
    tail,
    threadCheck,
    threadPool,
    timerSupport,
    trackInfo,
    voiceInfo,
    webview,
    count
};

/** Members of each host extension structure (CLAP member order). */
inline constexpr std::array<uint32_t, static_cast<size_t> (HostExtension::count)> hostExtensionMembers {
    1, 1, 2, 5, 1, 1, 1, 2, 3, 2, 2, 1, 1, 1, 2, 1, 2, 1, 1, 1
};

/** Host functions registered into every instance, in this order. */
inline constexpr uint32_t hostFunctionCount = 41;
/** Index of the first extension member among the host functions (after clap_host's four, the input
    and output event lists and the two streams). */
inline constexpr uint32_t firstExtensionFunction = 9;

/**
    The module host side for guests of one address width (`wclap_bridge32::WclapModule`,
    `wclap_bridge64::WclapModule`).

    Owned by the bridge handle. Constructed and shut down on the thread that opens and closes the
    handle; `getFactory` and `getError` may be called from any thread. Guest threads are spawned on
    whatever thread runs the guest code asking for them and run on native threads of their own.
*/
template <bool is64>
class ModuleHost final : public ModuleHostBase<is64>
{
public:
    using Base = ModuleHostBase<is64>;
    using typename Base::Address;
    using typename Base::Thread;
    using Factory = PluginFactory<is64>;

    /** A host extension structure: its members' function indices and its guest address. */
    struct HostExtensionTable
    {
        std::array<Address, 5> functions {};
        Address address = 0;
    };

    /** How long `shutdown` waits for guest threads beyond the call deadline before it gives up. */
    static constexpr std::chrono::milliseconds threadStopGrace { 2000 };

    //==============================================================================================
    /** Takes ownership of the group and builds the module; a failure is latched, never thrown.
        [main-thread: the thread opening the handle] */
    explicit ModuleHost (wclap_wasmtime::InstanceGroup* group);

    /** Shuts down (if `shutdown` was not called) and releases everything. Must not be reached
        while `shutdown` reports guest threads still running. */
    ~ModuleHost() override;

    //==============================================================================================
    bool addHostFunctions (wclap::Instance& instance) override;

    /** Writes the host extension structures and port-type strings into a permanent arena.
        [main-thread, while the module is built] */
    bool bindGlobalArena();

    /** The group's thread-spawn callback (context = the module). [any thread running guest code] */
    static int32_t staticWasiThreadSpawn (void* context, uint64_t startArg);
    int32_t wasiThreadSpawn (uint64_t startArg);
    /** The body of each guest thread. [its own native thread] */
    static void runThread (ModuleHost* module, uint32_t slot);

    /** The native plug-in factory for "clap.plugin-factory", or null. [thread-safe] */
    const clap_plugin_factory_t* getFactory (const char* factoryId);

    /** Stops new guest threads, destroys the factory and stops the running guest threads. Answers
        false when a thread did not stop within the deadline period plus `threadStopGrace` (parked
        in a wait, or running with no call limit): the module must then not be destroyed, since the
        thread still runs on its instance and calls its host functions. [main-thread] */
    bool shutdown();

    //==============================================================================================
    /** Function indices of the host functions, in registration order (0: not registered yet). */
    std::array<Address, hostFunctionCount> functionIndices {};
    std::array<HostExtensionTable, static_cast<size_t> (HostExtension::count)> hostExtensions {};

    const HostExtensionTable& extension (HostExtension which) const
    {
        return hostExtensions[static_cast<size_t> (which)];
    }

private:
    template <class Result, class... Args>
    bool registerHost (wclap::Instance& instance, Address& slot, Result (*function) (void*, Args...));
    /** Records the table index a registration answered in `slot` (the main instance's), or checks
        that a later instance answered the same; false (latched) for a failure or a mismatch. */
    bool confirmSlot (Address& slot, uint64_t index);

    void fillTemplates();
    bool callEntryInit();

    std::mutex factoryMutex;
    bool factoryAsked = false;
    std::unique_ptr<Factory> factory;
    bool isShutDown = false;
};

} // namespace wclap_bridge

namespace wclap_bridge32
{
using WclapModuleBase = wclap_bridge::ModuleHostBase<false>;
using WclapModule = wclap_bridge::ModuleHost<false>;
} // namespace wclap_bridge32

namespace wclap_bridge64
{
using WclapModuleBase = wclap_bridge::ModuleHostBase<true>;
using WclapModule = wclap_bridge::ModuleHost<true>;
} // namespace wclap_bridge64
