#include "hosting/BridgeReady.h"

#include <wclap_bridge.h>

namespace rack
{
bool bridgeReady()
{
    // Thread-safe static initialisation: concurrent first callers start the bridge exactly once.
    static const bool ok = wclap_global_init (250);
    return ok;
}
} // namespace rack
