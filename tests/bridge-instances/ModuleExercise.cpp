/*
 * Each stage runs only while the group reports no error, so the outcome shows how far the bytes
 * got: a false flag means its stage was not reached or did not succeed.
 */
#include "ModuleExercise.h"

#include "Instance.h"
#include "InstanceGroup.h"
#include "MemoryArena.h"

namespace quorvane::test
{
namespace
{
template <bool is64>
void useArena (wclap::Instance& instance)
{
    // Declared before the scope taken from it, so the pool is destroyed after that scope.
    wclap::MemoryArenaPool<wclap::Instance, is64> pool (&instance);
    auto use = pool.scoped();
    use.copyString ("/plugin.wclap");
    use.reserve (100000, 16);
}
} // namespace

ExerciseOutcome exerciseModule (const uint8_t* bytes, size_t count)
{
    ExerciseOutcome outcome;
    wclap_wasmtime::InstanceGroup group (bytes, count, nullptr, nullptr, nullptr, nullptr);
    if (! group.hasError())
    {
        if (auto instance = group.startInstance())
        {
            outcome.hasInstance = true;
            if (! group.hasError())
                outcome.initialised = instance->init();
            if (! group.hasError())
            {
                if (group.is64)
                    useArena<true> (*instance);
                else
                    useArena<false> (*instance);
                std::string text;
                // The field of the module's pointer width, widened to 64 bits so that one read
                // call serves both.
                const uint64_t entry = group.is64 ? instance->entry64 : instance->entry32;
                instance->readString (entry, 64, text);
                auto second = group.startInstance(); // a second instance of a shared-memory module
            }
        }
    }
    // Read last, so an error raised by the reads or the second start is reported too.
    outcome.error = group.error().value_or ("");
    return outcome;
}
} // namespace quorvane::test
