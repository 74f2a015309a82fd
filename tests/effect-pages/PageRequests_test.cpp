// Effect pages' paths inside their effect's folders, and the messages the editor sends them.
#include "editor/EffectPages.h"
#include "JuceTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace quorvane::test;
using rack::pages::fileInFolders;

juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

// Each test gets a fresh temporary home holding an effect's two folders and a place outside them.
// The members build on one another from top to bottom, so home has to stay first and effect before
// folders.
class PagePaths : public ::testing::Test
{
protected:
    ScopedTemporaryHome home;
    juce::File effect = home.getFolder().getChildFile ("effect");
    // Filled by position, presets then data; the later tests that pass { {}, linked } rely on the
    // same order.
    WclapNode::Folders folders { effect.getChildFile ("presets"), effect.getChildFile ("data") };
    juce::File outside = home.getFolder().getChildFile ("outside");

    // The link targets are real, so a refused link is refused for where it leads and not because
    // nothing is there. A failed ASSERT here keeps the test body from running on half a tree.
    void SetUp() override
    {
        ASSERT_TRUE (folders.data.createDirectory());
        ASSERT_TRUE (folders.presets.createDirectory());
        ASSERT_TRUE (outside.createDirectory());
        ASSERT_TRUE (outside.getChildFile ("secret").replaceWithText ("secret"));
        // Links the guest could make in its own /var folder.
        ASSERT_TRUE (outside.createSymbolicLink (folders.data.getChildFile ("out"), true));
        // A link to a single file, with an ordinary .wav name: checking only the folders along the
        // path would miss it.
        ASSERT_TRUE (outside.getChildFile ("secret").createSymbolicLink (folders.data.getChildFile ("secret.wav"), true));
        ASSERT_TRUE (folders.data.getChildFile ("DATA").createDirectory());
    }
};

// Apart from the DATA folder nothing named here exists, so resolving can't depend on the file
// being there. That matters for writing, where data/new/deeper/take.wav has two folders still to
// be made.
TEST_F (PagePaths, PathsInsideTheFoldersResolveAsNamed)
{
    const struct
    {
        const char* path;
        bool writable;
        juce::File expected;
    } cases[] = {
        { "data/x.wav", true, folders.data.getChildFile ("x.wav") },
        { "data/x.wav", false, folders.data.getChildFile ("x.wav") },
        { "presets/a.preset", false, folders.presets.getChildFile ("a.preset") },
        { "data/a/../b", true, folders.data.getChildFile ("b") },
        { "data/new/deeper/take.wav", true, folders.data.getChildFile ("new/deeper/take.wav") },
        { "data/DATA/x", true, folders.data.getChildFile ("DATA/x") },
    };
    for (const auto& c : cases)
        EXPECT_EQ (fileInFolders (folders, c.path, c.writable), c.expected) << c.path << " writable " << c.writable;
}

TEST_F (PagePaths, HostilePathsAreRefused)
{
    const juce::String longName = juce::String::repeatedString ("a", 300);
    // 5 + 2 * 2100 = 4205 characters in one-letter names, so each name is fine and the length of
    // the whole path is what gets it refused.
    const juce::String longPath = "data/" + juce::String::repeatedString ("b/", 2100);
    const struct
    {
        juce::String path;
        bool writable;
    } cases[] = {
        { "presets/a.preset", true }, // presets are read only
        { "Data/x", false },          // case counts, as it does for the file system
        { "DATA/x", false },
        { "/data/x", false },
        { "./data/x", false },
        { "cache/x", false },
        { "data/", true },
        { "data/.", true },           // the folder itself
        { "data/..", true },
        { "data/../x", true },
        { "data/../../outside/secret", false },
        { "data//etc/hosts", false }, // the rest is an absolute path
        { "data/~/x", true },
        { "data/a:b", true },
        { "data/a\\b", true },
        { "data/a\nb", true },
        { "data/out/secret", false }, // a link leading out of the folder
        { "data/out/new.wav", true },
        { "data/secret.wav", false },
        { "data/" + longName, true },
        { longPath, true },
        { "", false },
    };
    // An empty File is how a refusal is told. The message is cut to 60 characters because of the
    // two long paths.
    for (const auto& c : cases)
        EXPECT_EQ (fileInFolders (folders, c.path, c.writable), juce::File()) << c.path.substring (0, 60);

    EXPECT_EQ (fileInFolders ({ {}, {} }, "data/x", true), juce::File()) << "an effect without a data folder";
}

TEST_F (PagePaths, DataFoldersThatAreLinksOrDoNotExistYetStillWork)
{
    const auto real = home.getFolder().getChildFile ("elsewhere");
    ASSERT_TRUE (real.createDirectory());
    const auto linked = home.getFolder().getChildFile ("linked");
    ASSERT_TRUE (real.createSymbolicLink (linked, true));
    // Expected under linked, not under elsewhere: the answer keeps the path as given, even if the
    // check has to follow the link.
    EXPECT_EQ (fileInFolders ({ {}, linked }, "data/x.wav", true), linked.getChildFile ("x.wav"));

    const auto fresh = home.getFolder().getChildFile ("not/yet");
    EXPECT_EQ (fileInFolders ({ {}, fresh }, "data/x.wav", true), fresh.getChildFile ("x.wav"));
}

TEST (PageMessages, EnvelopesAndRepliesCarryTheirFieldsInOrderAndTheTokenUnchanged)
{
    // The token may be text, a number or a whole object, and must come back with its type intact:
    // 42, not "42".
    const juce::var tokens[] = { "r-1", 42, juce::JSON::parse (R"({"n":[1,2]})") };
    for (const auto& req : tokens)
    {
        const auto reply = rack::pages::reply (req, true, "ignored on success");
        EXPECT_EQ (json (rack::pages::hostEnvelope (7, reply)),
                   R"({"type": "host", "id": 7, "message": {"type": "reply", "req": )" + json (req) + R"(, "ok": true, "error": ""}})");
    }
    EXPECT_EQ (json (rack::pages::reply ("a", false, "bad request")), R"({"type": "reply", "req": "a", "ok": false, "error": "bad request"})");

    // 0, 1, 2 encode to AAEC and 250, 255 to +v8=, which pins the standard Base64 alphabet with
    // its + and the padding.
    const unsigned char bytes[] = { 0, 1, 2, 250, 255 };
    EXPECT_EQ (json (rack::pages::fxMessage (3, bytes, sizeof (bytes))), R"({"type": "fx", "id": 3, "data": "AAEC+v8="})");
    EXPECT_EQ (json (rack::pages::fxMessage (3, "", 0)), R"({"type": "fx", "id": 3, "data": ""})");

    rack::ContentStore::Status status;
    status.state = 4;
    // Both counts exceed 4294967295, so a 32-bit integer anywhere on the way would garble them.
    status.done = 5000000000;
    status.total = 6000000000;
    status.message = "the download failed";
    EXPECT_EQ (json (rack::pages::contentEvent (status)),
               R"({"type": "content", "state": "failed", "done": 5000000000, "total": 6000000000, "error": "the download failed"})");
    // 9 is no known state and falls back to none. Only the state changes between passes; the error
    // text stays set and isn't compared.
    for (const auto& [state, name] : { std::pair { 0, "none" }, { 1, "missing" }, { 2, "downloading" }, { 3, "ready" }, { 9, "none" } })
    {
        status.state = state;
        EXPECT_EQ (rack::pages::contentEvent (status)["state"].toString(), name);
    }
    EXPECT_EQ (json (rack::pages::downloadMessage ("Echo", status)), R"({"type": "download", "name": "Echo", "done": 5000000000, "total": 6000000000})");
}

TEST (PageServing, UrlsUnderFxNameThePageAndThePluginsPath)
{
    // The id is read from leading digits: 7abc gives 7, and x gives 0, which still counts as an fx
    // path. With nothing after the id the path becomes /.
    const struct
    {
        const char* url;
        int id;
        const char* path;
    } cases[] = {
        { "/fx/12/index.html", 12, "/index.html" },
        { "/fx/12", 12, "/" },
        { "/fx/12/", 12, "/" },
        { "/fx/3/ui/a/b.js", 3, "/ui/a/b.js" },
        { "/fx/x/index.html", 0, "/index.html" },
        { "/fx/7abc/y", 7, "/y" },
    };
    for (const auto& c : cases)
    {
        const auto fx = rack::pages::fxPathOf (c.url);
        ASSERT_TRUE (fx.has_value()) << c.url;
        EXPECT_EQ (fx->pageId, c.id) << c.url;
        EXPECT_EQ (fx->path, c.path) << c.url;
    }
    EXPECT_FALSE (rack::pages::fxPathOf ("/FX/1/index.html").has_value());
    EXPECT_FALSE (rack::pages::fxPathOf ("/index.html").has_value());

    // Two references, so replacing just the first would fail. Without its slash the address is
    // relative: from /fx/12/index.html a browser asks for /fx/12/wclap.js rather than /wclap.js.
    const juce::String html = "<script src=\"/wclap.js\"></script><script src=\"/wclap.js\">";
    juce::MemoryBlock page (html.toRawUTF8(), html.getNumBytesAsUTF8());
    juce::String type = "Text/HTML; charset=utf-8";
    rack::pages::prepareServedFile (page, type);
    EXPECT_EQ (page.toString(), "<script src=\"wclap.js\"></script><script src=\"wclap.js\">");
    juce::MemoryBlock script;
    script.append ("src=\"/wclap.js\"", 15);
    juce::String none;
    rack::pages::prepareServedFile (script, none);
    EXPECT_EQ (script.toString(), "src=\"/wclap.js\"") << "only HTML is rewritten";
    EXPECT_EQ (none, "application/octet-stream");
}

// The script goes in at the first place that exists: after the head tag, else after the html tag,
// else after the doctype, else at the very front. Putting it before a doctype would switch
// browsers to quirks mode.
TEST (PageServing, TheStartScriptGoesFirstIntoTheDocumentAfterItsDoctype)
{
    // The near misses matter: the > inside the quoted a>b doesn't end the head tag, and header
    // isn't head.
    const struct
    {
        const char* html;
        const char* served;
    } cases[] = {
        { "<!doctype html><html><head><meta charset=utf-8></head><body></body></html>",
          "<!doctype html><html><head><S><meta charset=utf-8></head><body></body></html>" },
        { "<!DOCTYPE html>\n<HTML lang=en>\n<HEAD data-x=\"a>b\">", "<!DOCTYPE html>\n<HTML lang=en>\n<HEAD data-x=\"a>b\"><S>" },
        { "<html><header>x</header></html>", "<html><S><header>x</header></html>" },
        { "<!doctype html>\n<p>no html element", "<!doctype html><S>\n<p>no html element" },
        { "  <p>just a fragment", "<S>  <p>just a fragment" },
        { "", "<S>" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (rack::pages::withStartScript (c.html, "1").replace ("<script>1</script>", "<S>"), c.served) << c.html;

    const juce::String html = "<html><head></head></html>";
    juce::MemoryBlock page (html.toRawUTF8(), html.getNumBytesAsUTF8());
    juce::String type = "text/html";
    rack::pages::prepareServedFile (page, type, "go()");
    EXPECT_EQ (page.toString(), "<html><head><script>go()</script></head></html>");
    juce::MemoryBlock script ("go()", 4);
    juce::String js = "text/javascript";
    rack::pages::prepareServedFile (script, js, "first()");
    EXPECT_EQ (script.toString(), "go()") << "only HTML gets it";
}
} // namespace
