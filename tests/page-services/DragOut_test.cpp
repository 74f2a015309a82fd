#include "services/DragOut.h"
#include "editor/EffectPages.h"
#include "JuceTestSupport.h"
#include "PageServicesTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using quorvane::test::leftButton;
using quorvane::test::movePointer;
using quorvane::test::runMessageLoopFor;
using quorvane::test::runMessageLoopUntil;

namespace
{
/** The editor's side of a drag request: one effect, page id 5, whose folders are temporary
    folders that the editor's own path rules (read access) confine the page to; the replies it
    sent, one line each. */
struct DragRequests
{
    DragRequests()
    {
        for (const auto& f : { folders.data, folders.presets, outside })
            f.createDirectory();
        folders.data.getChildFile ("take.wav").replaceWithText ("RIFF");
        folders.data.getChildFile ("folder").createDirectory();
        folders.presets.getChildFile ("warm.preset").replaceWithText ("preset");
        outside.getChildFile ("secret.wav").replaceWithText ("secret");
        // A link the effect's guest code planted in its data folder (it can make relative ones).
        ::symlink ("../outside/secret.wav", folders.data.getChildFile ("out.wav").getFullPathName().toRawUTF8());
    }
    ~DragRequests() { effect.deleteRecursively(); }

    rack::dragout::RequestFunctions functions()
    {
        rack::dragout::RequestFunctions f;
        f.fileOfEffect = [this] (int pageId, const juce::String& path)
        { return pageId == 5 ? rack::pages::fileInFolders (folders, path, false) : juce::File(); };
        f.replyToPage = [this] (int pageId, const juce::var& req, bool ok, const juce::String& error)
        { replies.add (juce::String (pageId) + " " + juce::JSON::toString (req, true) + " " + (ok ? "ok" : "failed: " + error)); };
        return f;
    }

    void request (juce::Component& editor, int pageId, const juce::String& path, int req)
    {
        auto* r = new juce::DynamicObject();
        r->setProperty ("type", "drag");
        r->setProperty ("id", pageId);
        r->setProperty ("req", req);
        r->setProperty ("path", path);
        rack::dragout::handleRequest (editor, juce::var (r), functions());
    }

    juce::File effect = juce::File::createTempFile ("effect");
    WclapNode::Folders folders { effect.getChildFile ("presets"), effect.getChildFile ("data") };
    juce::File outside = effect.getChildFile ("outside");
    juce::StringArray replies;
};

/** The screen point of a window's point. */
juce::Point<int> onScreen (juce::Component& c, int x, int y) { return c.localPointToGlobal (juce::Point<int> (x, y)); }
} // namespace

TEST (DragOut, refusesPathsThatNameNoFileAndDragsOnlyWithTheButtonDown)
{
    DragRequests drags;
    juce::Component offScreen;
    const struct
    {
        int pageId;
        const char* path;
        const char* reply;
    } cases[] = {
        { 5, "data/missing.wav", "failed: no such file" },
        { 5, "data/folder", "failed: no such file" },
        { 5, "cache/take.wav", "failed: no such file" },   // refused by the editor's path rules
        { 5, "data/../outside/secret.wav", "failed: no such file" },
        { 5, "data/out.wav", "failed: no such file" },     // through the planted link
        { 6, "data/take.wav", "failed: no such file" },    // a page without an effect
        { 5, "data/take.wav", "failed: the drag didn't start" }, // no window to drag from
        { 5, "presets/warm.preset", "failed: the drag didn't start" }, // presets may be read
    };
    int req = 0;
    for (const auto& c : cases)
    {
        drags.replies.clear();
        drags.request (offScreen, c.pageId, c.path, ++req);
        EXPECT_EQ (drags.replies, juce::StringArray (juce::String (c.pageId) + " " + juce::String (req) + " " + c.reply)) << c.path;
    }

    if (! quorvane::test::prepareDisplay())
        GTEST_SKIP() << "the rest needs an X display (xvfb-run -a)";
    quorvane::test::PageWindow window;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.ready(); }, 30000));
    drags.replies.clear();
    leftButton (false);
    drags.request (window, 5, "data/take.wav", 9);
    EXPECT_EQ (drags.replies, juce::StringArray ("5 9 failed: the drag didn't start"));
}

class DragFromPage : public testing::Test
{
protected:
    void SetUp() override
    {
        if (! quorvane::test::prepareDisplay())
            GTEST_SKIP() << "needs an X display (xvfb-run -a)";
        window = std::make_unique<quorvane::test::PageWindow>();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return window->ready(); }, 30000));
        // The button goes down on the page, as when the page asks for the drag.
        press = onScreen (*window, 100, 80);
        movePointer (press.x, press.y);
        leftButton (true);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return window->messages.size() > 0 && juce::ModifierKeys::getCurrentModifiersRealtime().isLeftButtonDown(); }));
        runMessageLoopFor (100);
        window->messages.clear();
    }

    void TearDown() override
    {
        leftButton (false);
        runMessageLoopFor (100);
    }

    bool xdndSourceIsUs() const
    {
        return window != nullptr && quorvane::test::selectionOwner ("XdndSelection") == window->window();
    }

    DragRequests drags;
    std::unique_ptr<quorvane::test::PageWindow> window;
    juce::Point<int> press;
};

TEST_F (DragFromPage, startsAtTheNextMovementAndEndsWithTheMouseUpWhereItBegan)
{
    drags.request (*window, 5, "data/take.wav", 1);
    runMessageLoopFor (100);
    EXPECT_TRUE (drags.replies.isEmpty()); // waiting for the pointer to move

    movePointer (press.x + 20, press.y + 10);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return xdndSourceIsUs(); })) << "no XDND source";
    EXPECT_TRUE (drags.replies.isEmpty()); // the drag runs

    // At once out of the window and dropped nowhere: the framework's drag is left hanging here
    // (it drops onto no window), so the reply comes once the hanging drag is ended.
    movePointer (900, 900);
    runMessageLoopFor (100);
    leftButton (false);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return drags.replies.size() == 1; }, 15000));
    EXPECT_EQ (drags.replies[0], "5 1 ok");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window->messages.size() > 0; }));
    // Where the drag began: the first movement, in the page's pixels.
    EXPECT_EQ (window->messages.joinIntoString (" "), "mouseup:120,90");
}

TEST_F (DragFromPage, theButtonComingUpBeforeAnyMovementEndsTheWait)
{
    drags.request (*window, 5, "data/take.wav", 1);
    leftButton (false);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return drags.replies.size() == 1; }));
    EXPECT_EQ (drags.replies[0], "5 1 failed: the drag didn't start");
    // The release itself still reaches the page.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window->messages.contains ("mouseup:100,80"); }));
    EXPECT_NE (quorvane::test::selectionOwner ("XdndSelection"), window->window());
}

TEST_F (DragFromPage, aNewRequestReplacesTheWaitingOneAndEachWaitEndsAfterThreeSeconds)
{
    drags.request (*window, 5, "data/take.wav", 1);
    runMessageLoopFor (1500);
    drags.request (*window, 5, "data/take.wav", 2);
    EXPECT_EQ (drags.replies, juce::StringArray ("5 1 failed: the drag didn't start"));
    // The first request's time-out passes and leaves the second waiting ...
    runMessageLoopFor (1800);
    EXPECT_EQ (drags.replies.size(), 1);
    // ... until its own ends it.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return drags.replies.size() == 2; }, 3000));
    EXPECT_EQ (drags.replies[1], "5 2 failed: the drag didn't start");
}

TEST_F (DragFromPage, anEditorGoneMidDragGetsNoLateReply)
{
    drags.request (*window, 5, "data/take.wav", 1);
    movePointer (press.x + 20, press.y + 10);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return xdndSourceIsUs(); })) << "no XDND source";
    window.reset();
    movePointer (900, 900);
    leftButton (false);
    runMessageLoopFor (500);
    EXPECT_TRUE (drags.replies.isEmpty()) << drags.replies.joinIntoString (" / ");

    // A later drag from a new window works as before.
    window = std::make_unique<quorvane::test::PageWindow>();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window->ready(); }, 30000));
    drags.request (*window, 5, "data/take.wav", 2);
    EXPECT_EQ (drags.replies, juce::StringArray ("5 2 failed: the drag didn't start"));
}
