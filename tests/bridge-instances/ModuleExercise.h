#pragma once
// Runs whatever bytes it is given through the instance layer the way an open does: group, first
// instance, initialisation, arena use and memory reads. For the robustness test and the fuzzer.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvane::test
{
struct ExerciseOutcome
{
    std::string error;      // the group's first error, "" for none
    bool hasInstance = false;
    bool initialised = false;
};

/** Never crashes on any input (the point of the robustness test); needs a configured engine. */
ExerciseOutcome exerciseModule (const uint8_t* bytes, size_t count);
} // namespace quorvane::test
