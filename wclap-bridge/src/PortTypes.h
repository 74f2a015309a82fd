#pragma once
// Port-type strings across the bridge: a guest's port type becomes one of five native constants,
// a host's port type one of the module's five guest strings.

#include "Instance.h"

#include <cstdint>
#include <cstring>

namespace wclap_bridge
{
/**
    The native port-type constants handed to the host: the only five pointers a bridged plug-in
    ever answers as a port type (never a copy, never null). Process-wide, read-only.
*/
struct PortTypes
{
    static const char* const mono;      ///< "mono"
    static const char* const stereo;    ///< "stereo"
    static const char* const surround;  ///< "surround"
    static const char* const ambisonic; ///< "ambisonic"
    static const char* const unknown;   ///< "(unknown WCLAP port type)"

    /** Bytes of a guest port type ever read. */
    static constexpr uint32_t maxGuestLength = 16;

    /** The native constant for the guest string at `address`: read byte by byte up to its NUL, the
        first byte outside guest memory or 16 bytes, and compared whole with the four names (exact,
        case-sensitive). Anything else, an address of 0 included, is `unknown`. Allocates nothing.
        [thread-safe] */
    static const char* fromGuest (wclap::Instance& instance, uint64_t address);

    /** Index of the host's port type among "mono", "stereo", "surround", "ambisonic" (0 to 3), or 4
        for a null or any other string. */
    static int nativeIndex (const char* portType);

    /** The module's guest string for the host's port type (`guestStrings` in the order mono,
        stereo, surround, ambisonic, unrecognised). */
    template <class Address>
    static Address toGuest (const char* portType, const Address (&guestStrings)[5])
    {
        return guestStrings[nativeIndex (portType)];
    }
};

} // namespace wclap_bridge
