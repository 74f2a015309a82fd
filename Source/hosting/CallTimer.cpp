/*
 * Measures how long a scope lasts and appends a line to a log file if that reaches a threshold.
 * The constructors store only pointers and the start time; the destructor does the comparing,
 * formatting and writing. `note` shares the writer but skips the threshold. The file and the
 * threshold are function statics, set from the environment on first use and fixed from then on.
 */
#include "hosting/CallTimer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
std::FILE* logFile()
{
    static std::FILE* const file = [] {
        const char* path = std::getenv ("ORLIX_CALL_LOG");
        return path != nullptr ? std::fopen (path, "a") : nullptr;
    }();
    return file;
}

double thresholdMs()
{
    static const double threshold = [] {
        const char* text = std::getenv ("ORLIX_CALL_LOG_MS");
        return text != nullptr ? std::atof (text) : 0.3;
    }();
    return threshold;
}

void writeLine (std::FILE* file, double nowMs, const char* label, double durationMs, const std::string& detail)
{
    std::fprintf (file, "%.3f %s %.3f ms %s\n", nowMs / 1000.0, label, durationMs, detail.c_str());
    // Flushed per line, so that lines already written aren't lost in the stream's buffer if a
    // later call crashes the process.
    std::fflush (file);
}
} // namespace

void CallTimer::note (const char* label, const juce::String& detail)
{
    if (std::FILE* file = logFile())
        writeLine (file, juce::Time::getMillisecondCounterHiRes(), label, 0.0, detail.toStdString());
}

CallTimer::CallTimer (const char* l, const juce::String* d) noexcept
    : label (l), detail (d), bytes (nullptr), count (0), withBytes (false), startMs (juce::Time::getMillisecondCounterHiRes())
{
}

CallTimer::CallTimer (const char* l, const void* b, size_t n) noexcept
    : label (l), detail (nullptr), bytes (b), count (n), withBytes (true), startMs (juce::Time::getMillisecondCounterHiRes())
{
}

// Reads `label`, `detail` or `bytes` only now, so what they point to must outlive the timer.
CallTimer::~CallTimer()
{
    std::FILE* file = logFile();
    if (file == nullptr)
        return;
    // Taken before the text is built, so that formatting doesn't count towards the duration.
    const double now = juce::Time::getMillisecondCounterHiRes();
    const double duration = now - startMs;
    if (duration < thresholdMs())
        return;

    std::string text;
    if (withBytes)
    {
        // `count` is the full size even though at most 48 bytes follow; bytes outside printable
        // ASCII become dots, and a null pointer leaves the count alone.
        text = std::to_string (count) + " bytes ";
        const auto* p = static_cast<const unsigned char*> (bytes);
        for (size_t i = 0; p != nullptr && i < count && i < 48; ++i)
            text += (p[i] >= 0x20 && p[i] <= 0x7e) ? static_cast<char> (p[i]) : '.';
    }
    else if (detail != nullptr)
    {
        text = detail->toStdString();
    }
    writeLine (file, now, label, duration, text);
}
