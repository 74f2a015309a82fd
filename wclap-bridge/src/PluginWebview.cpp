/*
 * Defines the proxy's webviewSend for both guest address widths, by forwarding each message to
 * PluginWebview's static send.
 */
#include "PluginWebview.h"

#include "Plugin.h"

namespace wclap_bridge
{
template <bool is64>
bool Plugin<is64>::webviewSend (Address data, uint64_t size)
{
    return PluginWebview<Plugin>::send (*this, data, size);
}

template bool Plugin<false>::webviewSend (uint32_t, uint64_t);
template bool Plugin<true>::webviewSend (uint64_t, uint64_t);

} // namespace wclap_bridge
