#pragma once
// The plug-in extensions a bridged plug-in can offer, in the order its get_extension compares
// them, and the guest extension addresses each plug-in proxy records for them.

#include <clap/clap.h>
#include <clap/ext/draft/webview.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace wclap_bridge
{
/** The 24 plug-in extensions the bridge translates, in comparison order. */
enum class PluginExtension : uint32_t
{
    ambisonic,
    audioPortsActivation,
    audioPortsConfig,
    audioPortsConfigInfo,
    audioPorts,
    configurableAudioPorts,
    gui,
    latency,
    noteName,
    notePorts,
    paramIndication,
    params,
    presetLoad,
    remoteControls,
    render,
    stateContext,
    state,
    surround,
    tail,
    threadPool,
    timerSupport,
    trackInfo,
    voiceInfo,
    webview,
    count
};

/** The id of each extension, indexed by `PluginExtension` (exact CLAP 1.2.7 ids; the older
    ".draft" forms are not among them). Defined in one source file: CLAP's id constants are
    per-file copies, which an inline table must not point into. */
extern const std::array<const char*, static_cast<size_t> (PluginExtension::count)> pluginExtensionIds;

/**
    The guest addresses of a plug-in's own extension structures, one per `PluginExtension`, as the
    guest last answered get_extension for that id; 0 until the id has been asked for and answered.

    A member of each plug-in proxy (`guestExt`). Written by the proxy's get_extension on the host's
    main thread and read by the extension functions; CLAP lets a host use an extension table only
    after it has looked the id up, so no lock guards it.
*/
template <class Address>
struct GuestExtensions
{
    Address ambisonic = 0;
    Address audioPortsActivation = 0;
    Address audioPortsConfig = 0;
    Address audioPortsConfigInfo = 0;
    Address audioPorts = 0;
    Address configurableAudioPorts = 0;
    Address gui = 0;
    Address latency = 0;
    Address noteName = 0;
    Address notePorts = 0;
    Address paramIndication = 0;
    Address params = 0;
    Address presetLoad = 0;
    Address remoteControls = 0;
    Address render = 0;
    Address stateContext = 0;
    Address state = 0;
    Address surround = 0;
    Address tail = 0;
    Address threadPool = 0;
    Address timerSupport = 0;
    Address trackInfo = 0;
    Address voiceInfo = 0;
    Address webview = 0;

    /** The member of `which`. */
    Address& operator[] (PluginExtension which) noexcept { return this->*members[static_cast<size_t> (which)]; }
    Address operator[] (PluginExtension which) const noexcept { return this->*members[static_cast<size_t> (which)]; }

private:
    static constexpr std::array<Address GuestExtensions::*, static_cast<size_t> (PluginExtension::count)> members {
        &GuestExtensions::ambisonic,     &GuestExtensions::audioPortsActivation,
        &GuestExtensions::audioPortsConfig, &GuestExtensions::audioPortsConfigInfo,
        &GuestExtensions::audioPorts,    &GuestExtensions::configurableAudioPorts,
        &GuestExtensions::gui,           &GuestExtensions::latency,
        &GuestExtensions::noteName,      &GuestExtensions::notePorts,
        &GuestExtensions::paramIndication, &GuestExtensions::params,
        &GuestExtensions::presetLoad,    &GuestExtensions::remoteControls,
        &GuestExtensions::render,        &GuestExtensions::stateContext,
        &GuestExtensions::state,         &GuestExtensions::surround,
        &GuestExtensions::tail,          &GuestExtensions::threadPool,
        &GuestExtensions::timerSupport,  &GuestExtensions::trackInfo,
        &GuestExtensions::voiceInfo,     &GuestExtensions::webview,
    };
};

static_assert (sizeof (GuestExtensions<uint64_t>) == 8 * static_cast<size_t> (PluginExtension::count));
static_assert (sizeof (GuestExtensions<uint32_t>) == 4 * static_cast<size_t> (PluginExtension::count));

} // namespace wclap_bridge

/** The members a plug-in proxy keeps for its extensions, declared inside the proxy class (one line
    there): the guest extension addresses, and the host stream of the state or state-context load
    or save in progress (null otherwise) with the lock that the transfer holds for its length
    (after the main instance's call lock: `PluginState::StreamCall`). */
#define WCLAP_PLUGIN_EXTENSION_MEMBERS(AddressType)                                                \
    wclap_bridge::GuestExtensions<AddressType> guestExt {};                                        \
    std::recursive_mutex streamMutex;                                                              \
    const clap_istream_t* currentIstream = nullptr;                                                \
    const clap_ostream_t* currentOstream = nullptr;
