#include "rack/RackDocument.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace rack::document
{
namespace
{
/** Deeper than any rack document (the root, an effect, its elements: three levels) by far, and
    shallow enough that the framework's recursive parser keeps to a thread's stack. */
constexpr int maxDepth = 64;

/** An upper bound of the element nesting in `text`: every "<name" opens a level, "</" and "/>"
    close one. Only a bound: markup inside comments counts too. */
int nestingOf (const juce::String& text)
{
    int depth = 0, deepest = 0;
    auto p = text.getCharPointer();
    for (juce::juce_wchar previous = 0, c = p.getAndAdvance(); c != 0; previous = c, c = p.getAndAdvance())
    {
        if (c == '<')
        {
            const auto next = *p;
            if (next == '/')
                --depth;
            else if (next != '?' && next != '!')
                deepest = juce::jmax (deepest, ++depth);
        }
        else if (c == '>' && previous == '/')
        {
            --depth;
        }
    }
    return deepest;
}

/** `text` as a number in plain decimal digits (no sign, space or other character), when it is at
    most `most`. */
std::optional<juce::int64> plainNumber (const juce::String& text, juce::int64 most)
{
    if (text.isEmpty() || text.length() > 18 || ! text.containsOnly ("0123456789"))
        return std::nullopt;
    const auto value = text.getLargeIntValue();
    return value <= most ? std::optional<juce::int64> (value) : std::nullopt;
}
} // namespace

std::unique_ptr<juce::XmlElement> readText (const juce::String& text, juce::String& error)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty())
    {
        error = "empty";
        return nullptr;
    }
    if (nestingOf (trimmed) > maxDepth)
    {
        error = "nested too deeply";
        return nullptr;
    }

    juce::XmlDocument parser (trimmed);
    auto root = parser.getDocumentElement();
    if (root == nullptr)
    {
        error = "not XML: " + parser.getLastParseError();
        return nullptr;
    }
    // Whole: the text ends where the root element does (comments after it aside).
    auto end = trimmed;
    while (end.endsWith ("-->") && end.contains ("<!--"))
        end = end.substring (0, end.lastIndexOf ("<!--")).trimEnd();
    if (! (end.endsWith ("/>") || end.endsWithIgnoreCase ("</" + root->getTagName() + ">")))
    {
        error = "cut short";
        return nullptr;
    }
    if (! root->getTagName().equalsIgnoreCase (rootTag))
    {
        error = "of another plug-in (its root element is " + root->getTagName().quoted() + ")";
        return nullptr;
    }
    return root;
}

std::unique_ptr<juce::XmlElement> readChunk (const void* data, size_t size, juce::String& error)
{
    const auto* bytes = static_cast<const char*> (data);
    if (data == nullptr || size <= 8)
    {
        error = "too short";
        return nullptr;
    }
    if (std::memcmp (bytes, "VC2!", 4) != 0)
    {
        error = "not a saved state of this kind (no \"VC2!\" mark)";
        return nullptr;
    }
    const auto stored = juce::ByteOrder::littleEndianInt (bytes + 4);
    if (stored == 0 || stored > (juce::uint32) std::numeric_limits<int>::max())
    {
        error = "its length is not usable";
        return nullptr;
    }
    // As the framework reads it: the stored length, or what follows when that is less.
    const auto length = juce::jmin ((size_t) stored, size - 8);
    return readText (juce::String::fromUTF8 (bytes + 8, (int) length), error);
}

juce::MemoryBlock readStateBytes (const juce::String& text)
{
    const auto t = text.trim();
    const int dot = t.indexOfChar ('.');
    if (dot < 0)
        return {};
    const auto count = plainNumber (t.substring (0, dot), 9999999999);
    if (! count.has_value())
        return {};

    // Each character in '+' … 'z' carries six bits; others are skipped, as the framework does.
    juce::int64 characters = 0;
    for (auto p = t.getCharPointer() + dot + 1; ! p.isEmpty(); ++p)
        if (*p >= '+' && *p <= 'z')
            ++characters;
    if (*count * 8 > characters * 6)
        return {};

    juce::MemoryBlock block;
    block.fromBase64Encoding (t);
    return block;
}

float readUnit (const juce::XmlElement& element, const juce::StringRef& name, float fallback)
{
    const double v = element.getDoubleAttribute (name, (double) fallback);
    if (! std::isfinite (v))
        return fallback;
    return (float) juce::jlimit (0.0, 1.0, v);
}

int readIndex (const juce::XmlElement& element, const juce::StringRef& name, int limit)
{
    if (limit <= 0 || ! element.hasAttribute (name))
        return -1;
    const auto value = plainNumber (element.getStringAttribute (name), (juce::int64) limit - 1);
    return value.has_value() ? (int) *value : -1;
}
} // namespace rack::document
