#include "hosting/BridgeReady.h"

namespace rack
{
bool bridgeReady()
{
    // Thread-safe static initialisation: concurrent first callers start the bridge exactly once.
    static const bool ok = wclap_global_init (250);
    return ok;
}

namespace
{
/** The bridge's text on one line: the lines of a runtime message (its cause among them) joined,
    the backtrace it carries when the environment asks the runtime for one left out. */
juce::String oneLine (const juce::String& text)
{
    juce::StringArray lines;
    lines.addLines (text.upToFirstOccurrenceOf ("Stack backtrace:", false, false));
    lines.trim();
    lines.removeEmptyStrings();
    return lines.joinIntoString (" ");
}
} // namespace

juce::String openError (wclap_module* handle)
{
    // Without a handle the bridge keeps the reason for the thread that opened.
    char buffer[512] = {};
    if (! wclap_get_error (handle, buffer, sizeof (buffer)))
        return handle != nullptr ? juce::String() : juce::String (openFailure) + "unknown error";
    const auto text = oneLine (juce::String::fromUTF8 (buffer));
    return openFailure + (text.isNotEmpty() ? text : juce::String ("unknown error"));
}
} // namespace rack
