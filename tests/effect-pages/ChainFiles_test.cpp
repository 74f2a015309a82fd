// Chain files: the suggested name, the saved document, and loading with every refusal.
#include "editor/ChainFiles.h"
#include "ContentOrigin.h"
#include "JuceTestSupport.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace
{
using namespace quorvane::test;

// Up to three names are joined with " + " and the rest become a count, so five effects end in
// "+2". Characters such as ':' and '/' are dropped, and an empty chain falls back to "Chain".
TEST (ChainNames, TheSuggestedNameListsTheFirstThreeEffects)
{
    const struct
    {
        juce::StringArray names;
        const char* expected;
    } cases[] = {
        { {}, "Chain.qvx" },
        { { "Echo" }, "Echo.qvx" },
        { { "Echo", "Verb" }, "Echo + Verb.qvx" },
        { { "A", "B", "C", "D", "E" }, "A + B + C +2.qvx" },
        { { "Tape: Wow/Flutter" }, "Tape WowFlutter.qvx" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (rack::chains::suggestedName (c.names), c.expected);

    // A missing extension is added and a different one replaced, but one that matches apart from
    // letter case keeps its spelling.
    EXPECT_EQ (rack::chains::withChainExtension (juce::File ("/c/My Chain")).getFileName(), "My Chain.qvx");
    EXPECT_EQ (rack::chains::withChainExtension (juce::File ("/c/a.txt")).getFileName(), "a.qvx");
    EXPECT_EQ (rack::chains::withChainExtension (juce::File ("/c/a.QVX")).getFileName(), "a.QVX");
}

// Gives each test a temporary home, a local server with an empty catalog and a folder for chain
// files. The catalog address is set in SetUp, before a test body creates its RackProcessor.
class ChainFiles : public ::testing::Test
{
protected:
    ScopedTemporaryHome home;
    TestServer server;
    // Initialised from home, so it has to stay declared after it.
    juce::File folder = home.getFolder().getChildFile ("Chains");

    void SetUp() override
    {
        server.route ("/wasm/catalog.json", TestResponse::ok (R"({"plugins":[]})", "application/json"));
        setenv ("QUORVANE_WASM_CATALOG", server.url ("/wasm/catalog.json").c_str(), 1);
        ASSERT_TRUE (folder.createDirectory());
    }
    // The variable is process-wide and names this test's own server, so it must not outlive the
    // test.
    void TearDown() override { unsetenv ("QUORVANE_WASM_CATALOG"); }

    // An address on the content origin, which load() accepts even while the catalog is empty.
    static juce::String module (const char* name) { return rack::ContentOrigin::baseUrl() + "wasm/" + name + ".wasm"; }

    /** A rack document of two effects (placeholders here: their modules are not cached). */
    static juce::String document (const juce::String& firstUrl, const juce::String& format = "WCLAP")
    {
        // The root has three children, two EFFECT and one MACROS, which is the count the tests
        // check. Only the first effect varies; the second stays acceptable, so a refusal comes
        // from the first.
        return "<QuorvaneRack version=\"2\" selected=\"1\">"
               "<EFFECT bypassed=\"0\"><PLUGIN name=\"Echo\" format=\"" + format + "\" file=\"" + firstUrl + "\" descriptiveName=\"echo\"/></EFFECT>"
               "<EFFECT bypassed=\"1\"><PLUGIN name=\"Verb\" format=\"WCLAP\" file=\"" + module ("verb-3") + "\" descriptiveName=\"verb\"/></EFFECT>"
               "<MACROS shown=\"16\" open=\"1\"><MACRO index=\"2\" name=\"Wet\" value=\"0.25\"/></MACROS></QuorvaneRack>";
    }

    juce::File write (const juce::String& name, const juce::String& text)
    {
        const auto file = folder.getChildFile (name);
        // A fatal ASSERT can't be used in a function that returns a value, so a failed write is
        // only recorded here.
        EXPECT_TRUE (file.replaceWithText (text));
        return file;
    }
};

TEST_F (ChainFiles, ASavedChainLoadsBackToTheSameDocument)
{
    RackProcessor first (RackProcessor::Role::effect);
    // load() returns the reason for a refusal, so an empty string means success.
    ASSERT_EQ (rack::chains::load (first, write ("start.txt", document (module ("echo-1")))), "") << "any extension";
    const auto saved = first.createStateXml();
    ASSERT_EQ (saved->getNumChildElements(), 3);

    const auto file = folder.getChildFile ("Echo + Verb.qvx");
    ASSERT_TRUE (rack::chains::save (first, file));
    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));

    RackProcessor second (RackProcessor::Role::effect);
    ASSERT_EQ (rack::chains::load (second, file), "");
    // With false, the order of attributes counts in the comparison too.
    EXPECT_TRUE (second.createStateXml()->isEquivalentTo (saved.get(), false));
    EXPECT_EQ (second.selected, 1);

    // A root element in another letter case is a chain too.
    RackProcessor third (RackProcessor::Role::effect);
    EXPECT_EQ (rack::chains::load (third, write ("lower.qvx", text.replace ("QuorvaneRack", "quorvanerack"))), "");
    EXPECT_EQ (third.createStateXml()->getNumChildElements(), 3);
}

TEST_F (ChainFiles, CorruptOrHostileFilesChangeNothingAndSayWhy)
{
    RackProcessor rack (RackProcessor::Role::effect);
    ASSERT_EQ (rack::chains::load (rack, write ("good.qvx", document (module ("echo-1")))), "");
    // The rack already holds a chain, so a refused load that cleared or partly replaced it would
    // show up against this state.
    const auto before = rack.createStateXml();

    const auto notAChain = " isn't a Quorvane chain.";
    const auto foreign = " names an effect that doesn't come from Quorvane.";
    // Dropping 40 characters cuts into the MACRO element and removes both closing tags, so the XML
    // doesn't parse. The look-alike address begins with the whole origin, so a plain prefix
    // comparison would let it through. The legacy case has its PLUGIN directly under the root, and
    // its address is checked all the same.
    const struct
    {
        const char* name;
        juce::String text;
        juce::String why;
    } cases[] = {
        { "empty.qvx", "", notAChain },
        { "text.qvx", "just some words", notAChain },
        { "cut.qvx", document (module ("echo-1")).dropLastCharacters (40), notAChain },
        { "other.qvx", "<OtherRack><EFFECT/></OtherRack>", notAChain },
        { "elsewhere.qvx", document ("https://evil.example/echo.wasm"), foreign },
        { "look-alike.qvx", document (rack::ContentOrigin::get() + ".evil.example/echo.wasm"), foreign },
        { "local.qvx", document ("file:///tmp/echo.wasm"), foreign },
        { "native.qvx", document ("/usr/lib/lv2/some.so", "LV2"), foreign },
        { "legacy.qvx", "<QuorvaneRack><PLUGIN format=\"WCLAP\" file=\"https://evil.example/x.wasm\"/></QuorvaneRack>", foreign },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (rack::chains::load (rack, write (c.name, c.text)), "\"" + juce::String (c.name) + "\"" + c.why);
        EXPECT_TRUE (rack.createStateXml()->isEquivalentTo (before.get(), false)) << c.name;
    }

    // Waiting host state is dropped by a load, so it can't overwrite the loaded chain.
    {
        // The inner scope releases the lock before load() runs: juce::SpinLock isn't re-entrant,
        // so taking it twice on one thread would spin forever.
        const juce::SpinLock::ScopedLockType hold (rack.pendingLock);
        rack.pendingState = juce::parseXML ("<QuorvaneRack selected=\"0\"/>");
    }
    ASSERT_EQ (rack::chains::load (rack, write ("again.qvx", document (module ("echo-2")))), "");
    EXPECT_EQ (rack.pendingState, nullptr);
    EXPECT_EQ (rack.createStateXml()->getNumChildElements(), 3);
}

TEST_F (ChainFiles, AModuleOfTheCurrentCatalogLoadsWhereverTheCatalogKeepsIt)
{
    // The catalog names its modules on its own server, which is not the content origin.
    server.route ("/wasm/catalog.json", TestResponse::ok (R"({"plugins":[{"id":"echo","name":"Echo","version":"1.0.0","url":"modules/echo-9.wasm"}]})",
                                                          "application/json"));
    // Created after the route is replaced, so that the catalog it fetches holds the one entry.
    RackProcessor rack (RackProcessor::Role::effect);
    // The catalog arrives while the message loop runs, and the load below depends on its entry.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return rack.catalog->entries.size() == 1; }, 20000));
    // The catalog's relative address resolves against its own folder: "modules/echo-9.wasm" beside
    // /wasm/catalog.json becomes /wasm/modules/echo-9.wasm.
    const auto listed = juce::String (server.url ("/wasm/modules/echo-9.wasm"));
    ASSERT_EQ (rack.catalog->entries[0].fileOrIdentifier, listed);
    // Otherwise the load below could succeed by origin alone and prove nothing about the catalog.
    ASSERT_FALSE (rack::ContentOrigin::isOnOrigin (listed));

    EXPECT_EQ (rack::chains::load (rack, write ("listed.qvx", document (listed))), "") << "the module the catalog lists";
    EXPECT_EQ (rack.createStateXml()->getNumChildElements(), 3);
    const auto before = rack.createStateXml();
    // Near misses on the same server: another file name, an added query and a change of letter
    // case. Only the exact listed address counts.
    for (const auto& url : { juce::String (server.url ("/wasm/modules/echo-10.wasm")), listed + "?x", listed.toUpperCase() })
    {
        EXPECT_EQ (rack::chains::load (rack, write ("unlisted.qvx", document (url))),
                   "\"unlisted.qvx\" names an effect that doesn't come from Quorvane.") << url;
        EXPECT_TRUE (rack.createStateXml()->isEquivalentTo (before.get(), false)) << url;
    }
}

TEST_F (ChainFiles, ASaveThatCannotBeWrittenSaysSo)
{
    RackProcessor rack (RackProcessor::Role::effect);
    // A plain file stands where the parent folder should be, so x.qvx can't be created beneath it.
    const auto notAFolder = write ("plain", "a file where a folder should be");
    EXPECT_FALSE (rack::chains::save (rack, notAFolder.getChildFile ("x.qvx")));
    EXPECT_EQ (notAFolder.loadFileAsString(), "a file where a folder should be");
}

TEST_F (ChainFiles, ALinkPlantedAtTheChainsNameIsReplacedNotWrittenThrough)
{
    // The user may save into an effect's data folder, where its guest code plants links.
    RackProcessor rack (RackProcessor::Role::effect);
    const auto outside = home.getFolder().getChildFile ("outside");
    ASSERT_TRUE (outside.createDirectory());
    const auto target = folder.getChildFile ("Chain.qvx");
    // The link dangles, since outside/chain.qvx doesn't exist. A save that followed it would
    // create that file, and the final count of children in outside would be 1 instead of 0.
    ASSERT_EQ (::symlink ("../outside/chain.qvx", target.getFullPathName().toRawUTF8()), 0);

    ASSERT_TRUE (rack::chains::save (rack, target));
    EXPECT_FALSE (target.isSymbolicLink());
    EXPECT_TRUE (target.loadFileAsString().contains ("<QuorvaneRack"));
    EXPECT_EQ (outside.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}
} // namespace
