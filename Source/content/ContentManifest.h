// The manifest of an effect's content: the list of files that make it up, checked in full before
// anything on disk is touched.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace rack
{
/** One listed content file: its path relative to the content folder ("/"-separated, unchanged
    from the manifest), its size and its SHA-256 (64 hex digits, either case). */
struct ContentEntry
{
    juce::String path;
    juce::int64 bytes = 0;
    juce::String sha256;
};

/** A manifest that has been read and checked. `check` is a pure function of the manifest's bytes:
    it is called on a content job's thread and touches no file and no shared state. */
class ContentManifest
{
public:
    /** Most files one manifest may list. */
    static constexpr int maxFiles = 200000;
    /** Longest path, in characters. */
    static constexpr int maxPathLength = 1024;
    /** Largest listed size of one file (1 TiB). Anything above is refused as an unusable entry, so
        that no sum of up to `maxFiles` sizes can overflow. */
    static constexpr juce::int64 maxFileBytes = juce::int64 (1) << 40;

    /** Reads `body` (UTF-8 JSON) as the manifest of `version`. `what` names the content in the
        messages ("<effect>'s content"). On failure `error` holds the user-facing sentence and
        `entries` is empty. [thread-safe] */
    static ContentManifest check (const juce::MemoryBlock& body, const juce::String& version, const juce::String& what);

    /** Whether one path keeps every path rule that can be judged on its own (all but the rule
        that no two paths may differ only in case). [thread-safe] */
    static bool isUsablePath (const juce::String& path);

    /** Whether `digest` is exactly 64 hex digits. [thread-safe] */
    static bool isDigest (const juce::String& digest);

    juce::String error;
    std::vector<ContentEntry> entries;
    juce::int64 totalBytes = 0;
};
} // namespace rack
