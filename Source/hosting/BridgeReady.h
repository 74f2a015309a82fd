// The once-per-process start of the WCLAP bridge, shared by module preparation and effect opening.
#pragma once

namespace rack
{
/** Starts the bridge with a call time limit of 250 ms the first time it is called, on any thread,
    and answers whether that worked. The answer is computed once and kept for the life of the
    process: a failure is never retried and the bridge is never stopped. [thread-safe] */
bool bridgeReady();
} // namespace rack
