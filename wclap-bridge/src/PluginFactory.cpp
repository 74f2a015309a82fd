/*
 * Copies a guest module's plug-in descriptors into native memory and creates plug-ins through the
 * guest's factory. The constructor does all the descriptor reading, so the count and descriptor
 * callbacks answer from native vectors without entering the guest. The static callbacks turn the
 * table pointer they receive back into the factory object. Creation looks the host's id up among
 * the native descriptors, then hands the guest its own form of that id with a host structure built
 * in guest memory.
 */
#include "PluginFactory.h"

#include "GuestCall.h"

#include <cstddef>
#include <cstring>

namespace wclap_bridge
{
template <bool is64>
PluginFactory<is64>::PluginFactory (Module* owner, Address guestFactoryAddress)
    : module (owner), guestFactory (guestFactoryAddress)
{
    // The callbacks are set before any early return, so a factory whose guest offers nothing still
    // gives the host a working table that counts 0.
    clapFactory.get_plugin_count = &PluginFactory::get_plugin_count;
    clapFactory.get_plugin_descriptor = &PluginFactory::get_plugin_descriptor;
    clapFactory.create_plugin = &PluginFactory::create_plugin;
    if (guestFactory == 0)
        return;

    using GuestFactory = typename Layout::wclap_plugin_factory;
    using GuestDescriptor = typename Layout::wclap_plugin_descriptor;
    auto& instance = *module->mainInstance;

    Address countFunction = 0, descriptorFunction = 0;
    // Widening to 64 bits before adding the offset keeps the sum from wrapping for a 32-bit guest
    // address near the top of its range.
    if (! instance.read (uint64_t (guestFactory) + offsetof (GuestFactory, get_plugin_count), countFunction))
        return;
    uint32_t count = wclap::GuestCall::call<uint32_t> (instance, countFunction, guestFactory);
    // A guest that counts more plug-ins than any module holds would keep the host asking for ever.
    if (count > maxPluginCount)
        count = maxPluginCount;
    if (count == 0 || ! instance.read (uint64_t (guestFactory) + offsetof (GuestFactory, get_plugin_descriptor), descriptorFunction))
        return;

    for (uint32_t i = 0; i < count; ++i)
    {
        const Address address = wclap::GuestCall::call<Address> (instance, descriptorFunction, guestFactory, i);
        GuestDescriptor guest;
        // A skipped entry leaves no gap: if the guest counts 3 and index 1 gives address 0, the
        // host sees two descriptors and its index 1 is guest index 2. Creation goes by id, so no
        // index has to be mapped back.
        if (address == 0 || ! instance.read (address, guest))
            continue;

        clap_plugin_descriptor_t native {};
        native.clap_version = guest.clap_version;
        native.id = readString (guest.id.address, defaultId, pluginIdPrefix);
        // Points into the string just built for the native id, past the prefix: a 4-character
        // prefix makes it start at character 4. The default id carries no prefix, so it must not
        // be advanced.
        guestIds.push_back (guest.id.address != 0 ? native.id + pluginIdPrefix.size() : defaultId);
        native.name = readString (guest.name.address, defaultName, pluginNamePrefix, pluginNameSuffix);
        native.vendor = readString (guest.vendor.address, nullptr);
        native.url = readString (guest.url.address, nullptr);
        native.manual_url = readString (guest.manual_url.address, nullptr);
        native.support_url = readString (guest.support_url.address, nullptr);
        native.version = readString (guest.version.address, nullptr);
        native.description = readString (guest.description.address, nullptr);

        std::vector<const char*> list;
        if (const Address array = guest.features.address; array != 0)
        {
            // The list ends at a null entry, a failed read or the limit. Entries are one guest
            // address wide, so the third lies 8 bytes in for a 32-bit guest and 16 for a 64-bit
            // one.
            for (size_t f = 0; f < maxFeatures; ++f)
            {
                Address feature = 0;
                if (! instance.read (uint64_t (array) + f * sizeof (Address), feature) || feature == 0)
                    break;
                list.push_back (readString (feature, nullptr));
            }
        }
        // Added even when the guest has no feature array, so the host finds a terminated list
        // rather than a null pointer.
        list.push_back (nullptr);
        features.push_back (std::move (list));
        // Pushed together with its id and feature list, which keeps one index valid across all
        // three vectors.
        descriptors.push_back (native);
    }

    // Moving the lists into `features` kept their arrays where they were; point at them now that
    // nothing moves any more.
    for (size_t d = 0; d < descriptors.size(); ++d)
        descriptors[d].features = features[d].data();
}

template <bool is64>
const char* PluginFactory<is64>::readString (Address address, const char* fallback, const std::string& prefix,
                                             const std::string& suffix)
{
    if (address == 0)
        return fallback;
    std::string text;
    module->mainInstance->readString (address, maxStringLength, text); // stops at the end of memory
    // Each string has its own heap object because growing the vector would otherwise move short
    // strings, whose characters can sit inside the object, and leave earlier descriptor pointers
    // dangling.
    strings.push_back (std::make_unique<std::string> (prefix + text + suffix));
    return strings.back()->c_str();
}

//==================================================================================================
template <bool is64>
uint32_t PluginFactory<is64>::get_plugin_count (const clap_plugin_factory_t* factory)
{
    return static_cast<uint32_t> (reinterpret_cast<const PluginFactory*> (factory)->descriptors.size());
}

template <bool is64>
const clap_plugin_descriptor_t* PluginFactory<is64>::get_plugin_descriptor (const clap_plugin_factory_t* factory,
                                                                            uint32_t index)
{
    const auto& self = *reinterpret_cast<const PluginFactory*> (factory);
    return index < self.descriptors.size() ? &self.descriptors[index] : nullptr;
}

template <bool is64>
const clap_plugin_t* PluginFactory<is64>::create_plugin (const clap_plugin_factory_t* factory, const clap_host_t* host,
                                                         const char* pluginId)
{
    return reinterpret_cast<PluginFactory*> (const_cast<clap_plugin_factory_t*> (factory))->createPlugin (host, pluginId);
}

template <bool is64>
const clap_plugin_t* PluginFactory<is64>::createPlugin (const clap_host_t* host, const char* pluginId)
{
    if (pluginId == nullptr || host == nullptr)
        return nullptr;
    size_t found = 0;
    // The comparison uses the native id, prefix included. With duplicate ids the first descriptor
    // wins.
    while (found < descriptors.size() && std::strcmp (descriptors[found].id, pluginId) != 0)
        ++found;
    if (found == descriptors.size())
        return nullptr;
    const clap_plugin_descriptor_t* descriptor = &descriptors[found];

    using GuestFactory = typename Layout::wclap_plugin_factory;
    using GuestHost = typename Layout::wclap_host;
    static_assert (sizeof (GuestHost) == Module::hostSize);
    auto& instance = *module->mainInstance;

    typename Module::Arena::Scoped use (*module->arenaPool);
    // The guest gets back the id it gave (a default id goes as it is): no prefix is ever cut from
    // an id that might be shorter than it, nor from one that the settings changed since.
    const Address guestId = use.copyString (guestIds[found]);
    const Address guestHost = use.copyBytes (module->hostTemplate.data(), module->hostTemplate.size(), alignof (GuestHost));

    // CLAP makes the host's name and version mandatory: give the guest copies of the native host's
    // strings (the module's image leaves them empty).
    auto hostString = [&] (const char* text, size_t offset) {
        // A null host string leaves the template's field as it is. Without the address check, a
        // failed copy of the structure would turn these writes into writes at small offsets from
        // guest address 0.
        if (text != nullptr && guestHost != 0)
            instance.write (uint64_t (guestHost) + offset, use.copyString (text));
    };
    hostString (host->name, offsetof (GuestHost, name));
    hostString (host->vendor, offsetof (GuestHost, vendor));
    hostString (host->url, offsetof (GuestHost, url));
    hostString (host->version, offsetof (GuestHost, version));

    Address createFunction = 0;
    // Failed copies of the id or host structure are caught here, before the guest is called.
    if (guestId == 0 || guestHost == 0
        || ! instance.read (uint64_t (guestFactory) + offsetof (GuestFactory, create_plugin), createFunction))
        return nullptr;
    const Address guestPlugin = wclap::GuestCall::call<Address> (instance, createFunction, guestFactory, guestHost, guestId);
    if (guestPlugin == 0)
        return nullptr; // the use gives the id and host structure back

    // Detaching hands the arena to the plug-in, so the host structure and strings the guest was
    // given outlast this call. The descriptor pointer stays valid because the vector no longer
    // changes after construction.
    auto* plugin = new Plugin<is64> (module, host, guestHost, guestPlugin, use.detach(), descriptor);
    return &plugin->clapPlugin; // owned by the module's plug-in index from here
}

// The member definitions live in this source file, so both widths are instantiated here for other
// files to link against.
template class PluginFactory<false>;
template class PluginFactory<true>;

} // namespace wclap_bridge
