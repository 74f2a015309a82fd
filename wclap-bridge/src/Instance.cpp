/*
 * Runs the module's start-up under the group's lock and stores the entry address in the field that
 * matches the module's pointer width, or 0 when start-up fails.
 */
#include "Instance.h"

namespace wclap
{
bool Instance::init()
{
    std::lock_guard lock (group->groupMutex);
    uint64_t entry = 0;
    if (group->hasError())
        entry = 0;
    else if (group->initialised())
        group->setError ("Tried to `.init()` WCLAP twice");
    else if (! wasiInit())
        group->setError ("`.wasiInit()` returned false");
    else
    {
        group->markInitialised();
        entry = clapEntry;
    }
    if (is64())
        entry64 = entry;
    else
        entry32 = static_cast<uint32_t> (entry);
    return entry != 0;
}

} // namespace wclap
