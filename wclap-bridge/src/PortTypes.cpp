/*
 * Turns port-type strings into the bridge's own constants, or into an index, by comparing text
 * with one shared list of four names. fromGuest first copies a bounded piece of guest memory;
 * nativeIndex compares the host's string in place.
 */
#include "PortTypes.h"

#include <clap/ext/ambisonic.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/surround.h>

#include <string_view>

namespace wclap_bridge
{
// One definition each, so that every port type the bridge hands out is pointer-equal to these.
const char* const PortTypes::mono = CLAP_PORT_MONO;
const char* const PortTypes::stereo = CLAP_PORT_STEREO;
const char* const PortTypes::surround = CLAP_PORT_SURROUND;
const char* const PortTypes::ambisonic = CLAP_PORT_AMBISONIC;
const char* const PortTypes::unknown = "(unknown WCLAP port type)";

namespace
{
const char* const* knownTypes()
{
    // The positions are the numbers nativeIndex answers, so they must follow the order of the
    // guest strings given to toGuest.
    static const char* const types[] = { PortTypes::mono, PortTypes::stereo, PortTypes::surround,
                                         PortTypes::ambisonic };
    return types;
}
} // namespace

const char* PortTypes::fromGuest (wclap::Instance& instance, uint64_t address)
{
    char text[maxGuestLength];
    uint32_t length = 0;
    while (length < maxGuestLength)
    {
        // Checking one byte at a time lets a short string at the very end of guest memory still be
        // read.
        const auto* byte = static_cast<const char*> (instance.wasmMemory (address + length, 1));
        if (byte == nullptr || *byte == 0)
            break;
        text[length++] = *byte;
    }
    const std::string_view read (text, length);
    const char* const* types = knownTypes();
    for (int i = 0; i < 4; ++i)
        if (read == types[i])
            return types[i];
    return unknown;
}

int PortTypes::nativeIndex (const char* portType)
{
    if (portType == nullptr)
        return 4;
    const char* const* types = knownTypes();
    for (int i = 0; i < 4; ++i)
        if (std::strcmp (portType, types[i]) == 0)
            return i;
    return 4;
}

} // namespace wclap_bridge
