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

/** Asks for the microphone (`Mic::requestPermission`) and waits on `thread` (the calling thread) for
    the answer, asking `cancelled` after each wake-up without one: the answer wakes the thread, as
    does its `notify` (which a stop or cancel calls), and it looks again at least every 100 ms. True
    when allowed; false when refused, or when `cancelled` answered true (`wasCancelled` tells). A
    thread that gives up leaves no waiter behind, and a late answer is ignored. [the thread given;
    never the message thread, which shows the question] */
bool waitForPermission (juce::Thread& thread, const std::function<bool()>& cancelled, bool& wasCancelled);
} // namespace rack::voice
