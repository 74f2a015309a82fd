/*
 * Turns the raw bytes of a manifest into a checked list of files with their total size, or into
 * one error sentence. `check` parses the JSON, compares the version, then puts each item through
 * the path, size and digest rules. One bad item refuses the whole manifest, so a caller gets the
 * full list or none of it.
 */
#include "content/ContentManifest.h"

#include <string>
#include <unordered_set>

namespace rack
{
namespace
{
bool isForbiddenCharacter (juce::juce_wchar c)
{
    return c < 0x20 || c == 0x7f || juce::String ("\\:<>\"|?*").containsChar (c);
}

// A listed size as a whole number of bytes, or -1 when it is negative or absurd. Large JSON numbers
// arrive as doubles, whose conversion to an integer would be undefined out of range.
juce::int64 listedSize (const juce::var& value)
{
    if (value.isDouble())
    {
        auto d = (double) value;
        // The range is tested while the value is still a double. NaN fails the comparisons and
        // gives -1; a fraction is cut off, so 1.5 becomes 1.
        return (d >= 0.0 && d <= (double) ContentManifest::maxFileBytes) ? (juce::int64) d : -1;
    }

    auto n = (juce::int64) value;
    return (n >= 0 && n <= ContentManifest::maxFileBytes) ? n : -1;
}
} // namespace

bool ContentManifest::isDigest (const juce::String& digest)
{
    return digest.length() == 64 && digest.containsOnly ("0123456789abcdefABCDEF");
}

bool ContentManifest::isUsablePath (const juce::String& path)
{
    if (path.isEmpty() || path.length() > maxPathLength || path.startsWithChar ('/'))
        return false;

    for (auto p = path.getCharPointer(); ! p.isEmpty(); ++p)
        if (isForbiddenCharacter (*p))
            return false;

    // Split by hand: StringArray::addTokens would drop the empty segments of doubled slashes.
    for (int start = 0; start <= path.length();)
    {
        auto end = path.indexOfChar (start, '/');
        if (end < 0)
            end = path.length();

        auto segment = path.substring (start, end);
        // The leading dot rule covers "." and "..", and also keeps an entry from naming the
        // install marker ".content.json".
        if (segment.isEmpty() || segment.startsWithChar ('.') || segment.startsWithChar (' ')
            || segment.endsWithChar ('.') || segment.endsWithChar (' '))
            return false;

        // For "a/" this gives 2, the path's length, so the loop runs once more on an empty segment
        // and the trailing slash is refused.
        start = end + 1;
    }

    // A file "a.part" would take the name of the temporary file that a shared writer makes for
    // "a".
    return ! path.endsWithIgnoreCase (".part");
}

ContentManifest ContentManifest::check (const juce::MemoryBlock& body, const juce::String& version, const juce::String& what)
{
    ContentManifest result;
    auto fail = [&result] (const juce::String& message)
    {
        result.error = message;
        result.entries.clear();
        result.totalBytes = 0;
        return result;
    };

    auto document = juce::JSON::parse (juce::String::fromUTF8 (static_cast<const char*> (body.getData()), (int) body.getSize()));
    // `files` points into `document`, which must stay alive until the loop below is done.
    auto* files = document.isObject() ? document["files"].getArray() : nullptr;

    if (files == nullptr || files->isEmpty() || files->size() > maxFiles)
        return fail ("The list of " + what + " can't be read.");

    auto listedVersion = document["version"].toString();
    if (listedVersion != version)
        return fail ("The list of " + what + " is for version " + listedVersion + ", not " + version + ".");

    std::unordered_set<std::string> seen;
    seen.reserve ((size_t) files->size());
    result.entries.reserve ((size_t) files->size());

    for (auto& item : *files)
    {
        ContentEntry entry { item["path"].toString(), listedSize (item["bytes"]), item["sha256"].toString() };

        // Lower-casing makes "A.wav" and "a.wav" duplicates, because a case-insensitive volume
        // would hold them as one file.
        if (! isUsablePath (entry.path) || entry.bytes < 0 || ! isDigest (entry.sha256)
            || ! seen.insert (entry.path.toLowerCase().toStdString()).second)
            return fail ("The list of " + what + " has an entry that can't be used (" + entry.path.substring (0, 80) + ").");

        result.totalBytes += entry.bytes; // at most maxFiles * maxFileBytes < 2^58
        result.entries.push_back (std::move (entry));
    }

    return result;
}
} // namespace rack
