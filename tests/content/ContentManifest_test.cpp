/*
 * Feeds hand-built JSON to the manifest check and compares the entries or the exact error text
 * that come back. Small helpers assemble a valid document, and each test spoils one part of it, so
 * a refusal can be traced to that part. Errors come in three forms: the whole list can't be read,
 * one entry can't be used, or the list is for another version.
 */
#include "content/ContentManifest.h"

#include <gtest/gtest.h>

namespace
{
const juce::String what = "Glass Verb's content";
// Only the form matters, 64 hex digits, since the check is given the list and no file contents.
const juce::String goodDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The block has no terminating null, so an empty text becomes an empty block.
juce::MemoryBlock bytesOf (const juce::String& text) { return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

// The path is escaped as JSON, which lets quotes, backslashes and control characters reach the
// check intact. The size is inserted as raw text so that a test can write values such as 1e300.
juce::String entryJson (const juce::String& path, const juce::String& bytes = "1", const juce::String& digest = goodDigest)
{
    return "{\"path\":" + juce::JSON::toString (path) + ",\"bytes\":" + bytes + ",\"sha256\":\"" + digest + "\"}";
}

// The version is raw JSON, so a string must bring its own quotes; that also allows a number or
// null.
juce::String manifest (const juce::StringArray& entries, const juce::String& version = "\"1.2\"")
{
    return "{\"version\":" + version + ",\"files\":[" + entries.joinIntoString (",") + "]}";
}

rack::ContentManifest check (const juce::String& text, const juce::String& version = "1.2")
{
    return rack::ContentManifest::check (bytesOf (text), version, what);
}

juce::String unusable (const juce::String& path)
{
    return "The list of " + what + " has an entry that can't be used (" + path + ").";
}

const juce::String unreadable = "The list of " + what + " can't be read.";
} // namespace

TEST (ContentManifest, acceptsAListAndKeepsItsOrderAndSum)
{
    // The paths are deliberately out of alphabetical order. The sizes 10, 0 and 5 sum to 15, which
    // also shows that an empty file is accepted, and the upper-case digest must come back
    // unchanged.
    auto m = check (manifest ({ entryJson ("b/one.wav", "10"), entryJson (juce::CharPointer_UTF8 ("a b \xc3\xa9.txt"), "0", goodDigest.toUpperCase()), entryJson ("~", "5") }));
    ASSERT_EQ (m.error, "");
    ASSERT_EQ (m.entries.size(), 3u);
    EXPECT_EQ (m.entries[0].path, "b/one.wav");
    EXPECT_EQ (m.entries[1].path, juce::String (juce::CharPointer_UTF8 ("a b \xc3\xa9.txt")));
    EXPECT_EQ (m.entries[1].sha256, goodDigest.toUpperCase());
    EXPECT_EQ (m.totalBytes, 15);
}

TEST (ContentManifest, refusesEveryUnusablePathWithItsFirst80Characters)
{
    const char* refused[] = {
        "",  "/abs/file", "a//b", "a/", "./a", "a/./b", "../up", "a/../b", ".hidden", "a/.git/x", " lead",
        "trail ", "dot.", "a\\b", "c:d", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "tab\there", "del\x7f",
        "file.part", "dir/FILE.PART", "new\nline",
    };
    // A usable entry goes first, so the error has to name the offending one and not simply the
    // first in the list.
    for (auto* path : refused)
        EXPECT_EQ (check (manifest ({ entryJson ("fine.txt"), entryJson (path) })).error, unusable (path)) << path;

    // 1025 characters is one over the limit; the message quotes only the first 80 of them, while
    // 1024 is accepted below.
    auto longPath = juce::String::repeatedString ("x", 1025);
    EXPECT_EQ (check (manifest ({ entryJson (longPath) })).error, unusable (longPath.substring (0, 80)));
    EXPECT_EQ (check (manifest ({ entryJson (juce::String::repeatedString ("y", 1024)) })).error, "");
}

TEST (ContentManifest, countsPathLengthInCharactersNotBytes)
{
    // This character takes two bytes in UTF-8, so 1024 of them make 2048 bytes and would fail a
    // limit counted in bytes.
    auto e = juce::String (juce::CharPointer_UTF8 ("\xc3\xa9"));
    EXPECT_EQ (check (manifest ({ entryJson (juce::String::repeatedString (e, 1024)) })).error, "");
    EXPECT_NE (check (manifest ({ entryJson (juce::String::repeatedString (e, 1025)) })).error, "");
}

TEST (ContentManifest, refusesTwoPathsThatDifferOnlyInCase)
{
    // The later entry is the one refused, quoted in its own spelling. Both paths would name the
    // same file on a file system that ignores case.
    EXPECT_EQ (check (manifest ({ entryJson ("Kit/Snare.wav"), entryJson ("kit/snare.WAV") })).error, unusable ("kit/snare.WAV"));
}

TEST (ContentManifest, refusesBadSizesAndDigests)
{
    struct Case { const char* name; juce::String bytes, digest; };
    // The size limit is 2^40 = 1099511627776, so the second case is exactly one byte over. 1e300
    // does not fit a 64-bit integer and must be refused before any conversion could turn it into a
    // plausible size.
    const Case cases[] = {
        { "negative size", "-1", goodDigest },
        { "size beyond any real file", "1099511627777", goodDigest },
        { "size too large for an integer", "1e300", goodDigest },
        { "63 hex digits", "1", goodDigest.dropLastCharacters (1) },
        { "65 hex digits", "1", goodDigest + "0" },
        { "a letter that is not hex", "1", goodDigest.dropLastCharacters (1) + "g" },
        { "no digest", "1", "" },
    };
    for (auto& c : cases)
        EXPECT_EQ (check (manifest ({ entryJson ("f.bin", c.bytes, c.digest) })).error, unusable ("f.bin")) << c.name;

    // The largest listed size that is allowed, 200,000 times, sums without overflow.
    auto m = check (manifest ({ entryJson ("f.bin", "1099511627776") }));
    EXPECT_EQ (m.error, "");
    // The shift needs a 64-bit operand, as 1 << 40 would overflow an int. At the limit of 200,000
    // files the sum is about 2.2e17, well under the signed 64-bit maximum of about 9.2e18.
    EXPECT_EQ (m.totalBytes, juce::int64 (1) << 40);
}

TEST (ContentManifest, limitsTheNumberOfFiles)
{
    auto many = [] (int n)
    {
        juce::StringArray entries;
        // The numbered names are distinct, so the duplicate check cannot be what refuses the
        // longer list.
        for (int i = 0; i < n; ++i)
            entries.add (entryJson ("f" + juce::String (i)));
        return manifest (entries);
    };
    EXPECT_EQ (check (many (200000)).error, "");
    EXPECT_EQ (check (many (200001)).error, unreadable);
    EXPECT_EQ (check (many (0)).error, unreadable);
}

TEST (ContentManifest, refusesDocumentsThatAreNotAList)
{
    // The last three parse as objects with the right version, so it is the missing or wrongly
    // typed "files" that is refused.
    const char* cases[] = { "", "not json", "[1,2]", "{\"version\":\"1.2\"}", "{\"version\":\"1.2\",\"files\":{}}", "{\"version\":\"1.2\",\"files\":\"a\"}" };
    for (auto* text : cases)
        EXPECT_EQ (check (text).error, unreadable) << text;
}

TEST (ContentManifest, comparesVersionsAsExactText)
{
    // `listed` is the JSON written into the document and `listedText` is how the error shows it:
    // the number 2 reads as "2", and null as an empty text.
    struct Case { juce::String listed, listedText, wanted; bool ok; };
    const Case cases[] = {
        { "2", "2", "2", true },
        { "2", "2", "2.0", false },
        { "\"1.2\"", "1.2", "1.2", true },
        { "\"1.2\"", "1.2", "1.2.0", false },
        { "\"V1\"", "V1", "v1", false },
        { "null", "", "1", false },
    };
    for (auto& c : cases)
    {
        auto m = check (manifest ({ entryJson ("f") }, c.listed), c.wanted);
        // A number may match by its text, but "2" against "2.0" fails, as no numeric comparison is
        // made; letter case counts as well.
        EXPECT_EQ (m.error, c.ok ? juce::String() : "The list of " + what + " is for version " + c.listedText + ", not " + c.wanted + ".")
            << c.listed << " against " << c.wanted;
    }
}
