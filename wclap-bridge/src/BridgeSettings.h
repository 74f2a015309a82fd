#pragma once
// Process-wide settings of the bridge: the strings factories put around plug-in descriptors (set
// through wclap_set_strings) and the limit on guest strings handed to the native host's log.

#include <cstddef>
#include <string>

namespace wclap_bridge
{
/** Put in front of every plug-in id when a factory copies descriptors (initially empty). Written by
    `wclap_set_strings` before any factory is in use, read when a factory is built. */
extern std::string pluginIdPrefix;
/** Put in front of every plug-in name (initially empty). */
extern std::string pluginNamePrefix;
/** Appended to every plug-in name (initially empty). */
extern std::string pluginNameSuffix;

/** Characters read from the guest for a log message and for each preset-load string (8192). */
extern size_t maxLogStringLength;
} // namespace wclap_bridge
