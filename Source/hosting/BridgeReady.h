// The once-per-process start of the WCLAP bridge, and the text of a bundle it couldn't open, shared
// by module preparation and effect opening.
#pragma once

#include <juce_core/juce_core.h>
#include <wclap_bridge.h>

namespace rack
{
/** Starts the bridge with a call time limit of 250 ms the first time it is called, on any thread,
    and answers whether that worked. The answer is computed once and kept for the life of the
    process: a failure is never retried and the bridge is never stopped. [thread-safe] */
bool bridgeReady();

/** How the text of a bundle the bridge couldn't open begins; the bridge's own text follows. */
inline constexpr const char* openFailure = "could not open WCLAP: ";

/** The failure of the open that just gave `handle` (null when it gave none): empty when the handle
    carries no error, else `openFailure` followed by the bridge's text on one line (its first error,
    or why the open gave no handle), "unknown error" when it gives none. Asked on the thread that
    opened, before that thread opens anything else. [thread-safe] */
juce::String openError (wclap_module* handle);
} // namespace rack
