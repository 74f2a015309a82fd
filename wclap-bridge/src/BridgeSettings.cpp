/*
 * Gives the settings their single definitions and their starting values.
 */
#include "BridgeSettings.h"

namespace wclap_bridge
{
std::string pluginIdPrefix;
std::string pluginNamePrefix;
std::string pluginNameSuffix;
size_t maxLogStringLength = 8192;
} // namespace wclap_bridge
