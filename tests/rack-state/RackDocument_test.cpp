// Reading the saved rack document: chunks and texts that are refused whole (and leave the rack as
// it was), STATE texts read strictly, and fractional values that are not numbers.
#include "rack/RackDocument.h"
#include "StateFixture.h"

#include <gtest/gtest.h>

using rack::test::RackEnvironment;

namespace
{
/** A chunk as the framework writes it, around any text, with the stored length given. */
juce::MemoryBlock chunkOf (const juce::String& text, juce::uint32 storedLength)
{
    juce::MemoryBlock chunk;
    chunk.append ("VC2!", 4);
    // The length goes in low byte first on any machine, the order in which the hand-written chunks
    // below spell theirs, as \x05\0\0\0 for 5.
    const auto length = juce::ByteOrder::swapIfBigEndian (storedLength);
    chunk.append (&length, 4);
    chunk.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
    // One more byte follows the text and is not counted in the stored length, so a chunk is 9
    // bytes longer than its text.
    chunk.append ("", 1);
    return chunk;
}

juce::MemoryBlock chunkOf (const juce::String& text) { return chunkOf (text, (juce::uint32) text.getNumBytesAsUTF8()); }

// The refusal test below checks the values set here, Drive for macro 0 and 16 shown, so change
// them together.
const juce::String whole = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                           R"(<QuorvaneRack version="2" selected="0"><MACROS shown="16" open="1">)"
                           R"(<MACRO index="0" name="Drive" value="0.5"/></MACROS></QuorvaneRack>)";
} // namespace

TEST (RackDocument, ChunksAndTextsThatAreNotWholeRackDocumentsAreRefusedWithAReason)
{
    // The tags are opened and not closed, and the root is not the rack's. The depth must therefore
    // be reported ahead of those two reasons.
    juce::String deep;
    for (int i = 0; i < 100000; ++i)
        deep << "<a>";

    const struct
    {
        const char* what;
        juce::MemoryBlock chunk;
        // Part of the expected message, so the rows also fix which check answers first. The
        // one-argument chunkOf stores a length that fits the cut text, so those cuts have to be
        // found in the text itself. In "cut short in an effect", 7 characters of "<MACRO " and 5
        // more leave the text ending in "<MACRO index".
        const char* reason;
    } cases[] = {
        { "nothing", {}, "too short" },
        { "the mark alone", juce::MemoryBlock ("VC2!", 4), "too short" },
        { "another mark", juce::MemoryBlock ("VC3!\x05\0\0\0<a/>", 13), "mark" },
        { "a stored length of 0", chunkOf (whole, 0), "length" },
        { "a stored length past 2 GiB", chunkOf (whole, 0x80000001u), "length" },
        { "cut short in its root's attributes", chunkOf (R"(<QuorvaneRack version="2" selected="1" )"), "cut short" },
        { "cut short in an effect", chunkOf (whole.substring (0, whole.indexOf ("<MACRO ") + 12)), "not XML" },
        { "a length longer than what follows", chunkOf (whole.dropLastCharacters (20), 4000), "" },
        { "not XML", chunkOf ("just some words"), "not XML" },
        { "another plug-in's document", chunkOf ("<OtherPlugin a=\"1\"/>"), "another plug-in" },
        { "nested 100000 deep", chunkOf (deep), "nested too deeply" },
        { "empty text", chunkOf ("   "), "empty" },
    };
    for (const auto& c : cases)
    {
        juce::String error;
        EXPECT_EQ (rack::document::readChunk (c.chunk.getData(), c.chunk.getSize(), error), nullptr) << c.what;
        EXPECT_TRUE (error.isNotEmpty()) << c.what;
        EXPECT_TRUE (error.contains (c.reason)) << c.what << ": " << error;
    }

    juce::String error;
    // A chunk from the same helper has to be accepted, or the refusals above could come from its
    // framing.
    const auto good = chunkOf (whole);
    const auto document = rack::document::readChunk (good.getData(), good.getSize(), error);
    ASSERT_NE (document, nullptr) << error;
    EXPECT_EQ (document->getChildByName ("MACROS")->getIntAttribute ("shown"), 16);

    // The root's letter case does not matter; a self-closed root is whole; bytes that are not
    // UTF-8 are read as text without a crash.
    EXPECT_NE (rack::document::readText ("<quorvanerack/>", error), nullptr);
    EXPECT_NE (rack::document::readText ("\r\n<QuorvaneRack version=\"2\">\r\n</QuorvaneRack>\r\n", error), nullptr);
    EXPECT_NE (rack::document::readText ("<QuorvaneRack></QuorvaneRack>\n<!-- saved by hand -->\n", error), nullptr);
    // The text ends in ">", but that belongs to the comment. The root is still open, so looking at
    // the last character is not enough.
    EXPECT_EQ (rack::document::readText ("<QuorvaneRack><EFFECT/><!-- a comment -->", error), nullptr);
    // 0x17 is 23, the bytes from "<" to "/>" with the three odd ones counted singly. With 4 for
    // the mark and 4 for the length that makes 31.
    juce::MemoryBlock notUtf8 ("VC2!\x17\0\0\0<QuorvaneRack a=\"\xff\xfe\xc3\"/>", 31);
    // The result is left unchecked, as either answer will do.
    rack::document::readChunk (notUtf8.getData(), notUtf8.getSize(), error);
}

TEST (RackDocument, ARefusedChunkLeavesTheRackAndItsLastStateAsTheyWere)
{
    RackEnvironment env;
    const auto rack = createRackProcessor ("aufx");
    const auto good = chunkOf (whole);
    rack->setStateInformation (good.getData(), (int) good.getSize());
    ASSERT_EQ (rack->macroNames[0], "Drive");
    juce::MemoryBlock before;
    {
        // The inner scope releases the lock before the rack is called again, since a std::mutex
        // cannot be taken twice by one thread.
        const std::lock_guard<std::mutex> hold (rack->lastStateLock);
        before = rack->lastState;
    }

    // Dropping 30 characters takes away everything from 0.5 onwards, so the last text stops inside
    // the value attribute.
    for (const auto& bad : { chunkOf (R"(<QuorvaneRack version="2" selected="1" )"), chunkOf ("<Other/>"),
                             chunkOf (whole.substring (0, whole.length() - 30)) })
    {
        rack->setStateInformation (bad.getData(), (int) bad.getSize());
        EXPECT_EQ (rack->macroNames[0], "Drive");
        EXPECT_EQ (rack->macrosShown, 16);
        const std::lock_guard<std::mutex> hold (rack->lastStateLock);
        EXPECT_EQ (rack->lastState, before);
    }
}

TEST (RackDocument, StateTextsGiveTheirBytesOnlyWhenTheCountIsPlainAndTheTextHoldsIt)
{
    juce::MemoryBlock three ("\x01\x02\xff", 3);
    const auto written = three.toBase64Encoding();
    ASSERT_TRUE (written.startsWith ("3."));

    const struct
    {
        juce::String text;
        // The count before the dot must be digits alone and must fit the characters after it, at 6
        // bits a character. AAAA carries 24 bits, enough for 3 bytes but not for 4.
        size_t bytes; // 0: no state
    } cases[] = {
        { written, 3 },
        { " " + written + "\r\n ", 3 }, // white space around, as a hand-made chain file may have
        { "0.", 0 },
        { "", 0 },
        { "no dot at all", 0 },
        { "-5.AAAA", 0 },
        { "+3.AAAA", 0 },
        { "2000000000.AAAA", 0 },
        { "99999999999999999999.AAAA", 0 },
        { "4.AAAA", 0 },           // four bytes need six characters
        { "3.AAAA", 3 },
        { "3x." + written.fromFirstOccurrenceOf (".", false, false), 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (rack::document::readStateBytes (c.text).getSize(), c.bytes) << c.text;
    // The table compares sizes, so the content is checked here.
    EXPECT_EQ (rack::document::readStateBytes (written), three);
}

TEST (RackDocument, FractionsThatAreNotFiniteReadAsTheirDefault)
{
    const auto element = juce::parseXML (R"(<MACROLINK a="nan" b="inf" c="-inf" d="1e999" e="1.5" f="-0.2" g="0.25" h="junk"/>)");
    ASSERT_NE (element, nullptr);
    const struct
    {
        const char* name;
        // Values out of range are clamped to 0 to 1, and the fallbacks are chosen to tell that
        // apart: "inf" clamped would give 1, so its fallback is 0. A word such as "junk" reads as
        // 0, not as the fallback, which a missing attribute does get.
        float fallback, value;
    } cases[] = { { "a", 1.0f, 1.0f }, { "b", 0.0f, 0.0f }, { "c", 1.0f, 1.0f }, { "d", 0.5f, 0.5f }, { "e", 0.0f, 1.0f },
                  { "f", 1.0f, 0.0f }, { "g", 1.0f, 0.25f }, { "h", 1.0f, 0.0f }, { "missing", 1.0f, 1.0f } };
    for (const auto& c : cases)
        EXPECT_EQ (rack::document::readUnit (*element, c.name, c.fallback), c.value) << c.name;
}
