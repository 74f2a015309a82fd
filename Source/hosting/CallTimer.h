// The log of slow calls into hosted plug-ins.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/**
    Times one call into a plug-in, made on the stack around the call; its destructor appends a
    line to the call log when the call took at least the threshold.

    The log is the file named by the environment variable ORLIX_CALL_LOG (opened once per process,
    for appending; nothing is written without it), the threshold ORLIX_CALL_LOG_MS in milliseconds
    (0.3 when unset, 0 when it is not a number). A line: seconds, label, duration in ms and the
    detail ("<count> bytes <up to 48 printable bytes>" for a timer with bytes). [thread-safe]
*/
class CallTimer
{
public:
    explicit CallTimer (const char* label, const juce::String* detail = nullptr) noexcept;
    CallTimer (const char* label, const void* bytes, size_t count) noexcept;
    ~CallTimer();

    /** Appends a line for something counted rather than timed (messages dropped), whatever the
        threshold: its duration reads 0. */
    static void note (const char* label, const juce::String& detail);

    CallTimer (const CallTimer&) = delete;
    CallTimer& operator= (const CallTimer&) = delete;

private:
    const char* const label;
    const juce::String* const detail;
    const void* const bytes;
    const size_t count;
    const bool withBytes;
    const double startMs;
};
