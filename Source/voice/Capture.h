// Steps that the voice service and the take recorder share before they capture.
#pragma once

#include "voice/Mic.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace rack::voice
{
/** The host application's name as the framework knows it, or "This app". [thread-safe] */
juce::String hostName();

/** Reads a whole audio file (any of the framework's basic formats) and averages its channels into
    one. False when it cannot be read or holds no samples. [thread-safe] */
bool readMonoFile (const juce::File& file, std::vector<float>& samples, double& sampleRate);

/** Asks for the microphone (`Mic::requestPermission`) and waits for the answer in steps of 100 ms,
    asking `cancelled` after each step without one. True when allowed; false when refused, or when
    `cancelled` answered true (`wasCancelled` tells). A late answer is ignored. [any thread but the
    message thread, which shows the question] */
bool waitForPermission (const std::function<bool()>& cancelled, bool& wasCancelled);
} // namespace rack::voice
