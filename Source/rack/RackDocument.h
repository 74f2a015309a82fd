// Reading the rack's saved document (root "QuorvaneRack") from a host's state chunk or a chain
// file's text, strictly: what the framework's lenient readers would take half-way is refused.
#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace rack::document
{
/** The document's root tag (matched ignoring case when read). */
inline constexpr const char* rootTag = "QuorvaneRack";

/** The rack document in `text`, or null with `error` set to a short reason ("cut short", "not XML:
    …", "of another plug-in", …). Refuses text that is not XML, that ends before its root element
    does (the framework's parser takes a document cut short as if it were whole), that nests
    deeper than any rack document, or whose root is not `rootTag`. Pure. [thread-safe] */
std::unique_ptr<juce::XmlElement> readText (const juce::String& text, juce::String& error);

/** The rack document in a host's state chunk (the framework's binary XML form: "VC2!", the text's
    length, the text), or null with `error` set, as `readText`. Pure. [thread-safe] */
std::unique_ptr<juce::XmlElement> readChunk (const void* data, size_t size, juce::String& error);

/** The bytes of a STATE element's text: the byte count, ".", then the framework's base-64
    characters. A count that is not plain decimal digits, or is more than the characters can hold,
    gives no bytes, as a text without "." does (the effect then starts from its defaults). Pure. */
juce::MemoryBlock readStateBytes (const juce::String& text);

/** A fractional attribute as a value 0…1: missing or non-finite reads as `fallback`, the rest is
    clamped. Pure. */
float readUnit (const juce::XmlElement& element, const juce::StringRef& name, float fallback);

/** An index attribute below `limit`, written in plain decimal digits; -1 when it is missing or
    anything else (a sign, a space, a fraction, a value out of range: the framework's integer
    reader would take "4294967296" as 0). Pure. */
int readIndex (const juce::XmlElement& element, const juce::StringRef& name, int limit);
} // namespace rack::document
