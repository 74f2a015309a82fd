#pragma once
// The native CLAP plug-in factory of one guest module: the guest's descriptors copied into native
// memory once, and plug-in creation through the guest's own factory.

#include "BridgeSettings.h"
#include "Plugin.h"
#include "WclapModuleBase.h"

#include <clap/factory/plugin-factory.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wclap_bridge
{
/**
    The plug-in factory of one module, for guests of one address width
    (`wclap_bridge32::PluginFactory`, `wclap_bridge64::PluginFactory`). Ids and names get the
    prefixes and suffix of `BridgeSettings.h` as they are when the factory is built.

    Built once by the module host side, on the first request for "clap.plugin-factory", and owned by
    it until the module is torn down; the descriptors and strings it hands out live as long. Its
    native table is its first member, so the table's address is the factory's.
    get_plugin_count and get_plugin_descriptor read immutable data [thread-safe]; create_plugin
    calls into the guest under the main instance's call lock and may run on any thread.
*/
template <bool is64>
class PluginFactory
{
public:
    using Module = ModuleHostBase<is64>;
    using Address = typename Module::Address;
    using Layout = wclap::GuestLayout<Address>;

    /** Guest plug-in indices tried at most: a guest that counts more is cut here. */
    static constexpr uint32_t maxPluginCount = 1024;
    /** Characters read of a descriptor string; a longer guest string is cut. */
    static constexpr size_t maxStringLength = 2048;
    /** Entries read of a feature list. */
    static constexpr size_t maxFeatures = 1000;

    static constexpr const char* defaultId = "unknown-clap-id";
    static constexpr const char* defaultName = "Unknown CLAP plugin";

    //==============================================================================================
    /** Copies every descriptor out of the guest factory at `guestFactoryAddress` (0: none). */
    PluginFactory (Module* owner, Address guestFactoryAddress);

    PluginFactory (const PluginFactory&) = delete;
    PluginFactory& operator= (const PluginFactory&) = delete;

    /** The native table handed to the host. */
    const clap_plugin_factory_t* table() const noexcept { return &clapFactory; }

    //==============================================================================================
    static uint32_t get_plugin_count (const clap_plugin_factory_t* factory);
    static const clap_plugin_descriptor_t* get_plugin_descriptor (const clap_plugin_factory_t* factory, uint32_t index);
    static const clap_plugin_t* create_plugin (const clap_plugin_factory_t* factory, const clap_host_t* host,
                                               const char* pluginId);

    /** The new plug-in's native table, or null (unknown id, or the guest made none). */
    const clap_plugin_t* createPlugin (const clap_host_t* host, const char* pluginId);

    /** `prefix` + the guest string at `address` (at most `maxStringLength` characters) + `suffix`,
        owned by the factory; `fallback` unchanged for address 0. */
    const char* readString (Address address, const char* fallback, const std::string& prefix = {},
                            const std::string& suffix = {});

    //==============================================================================================
    clap_plugin_factory_t clapFactory;
    Module* const module;
    const Address guestFactory;

private:
    std::vector<std::unique_ptr<std::string>> strings;
    std::vector<std::vector<const char*>> features;
    std::vector<clap_plugin_descriptor_t> descriptors;
    /** Per descriptor, the id the guest gave it (the native id without the prefix it was built
        with), or the default id for a descriptor without one: what create_plugin passes on. */
    std::vector<const char*> guestIds;
};

} // namespace wclap_bridge

namespace wclap_bridge32
{
using PluginFactory = wclap_bridge::PluginFactory<false>;
} // namespace wclap_bridge32

namespace wclap_bridge64
{
using PluginFactory = wclap_bridge::PluginFactory<true>;
} // namespace wclap_bridge64
