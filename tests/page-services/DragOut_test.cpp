#include "services/DragOut.h"
#include "editor/EffectPages.h"
#include "JuceTestSupport.h"
#include "PageServicesTestSupport.h"
#include "Paths.h"
#include "TemporaryHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using quorvane::test::leftButton;
using quorvane::test::movePointer;
using quorvane::test::runMessageLoopFor;
using quorvane::test::runMessageLoopUntil;

namespace
{
/** The editor's side of a drag request: one effect, page id 5, whose folders are temporary
    folders that the editor's own path rules (read access) confine the page to; the replies it
    sent, one line each. A temporary home holds the rack's copies of dragged files. */
struct DragRequests
{
    DragRequests()
    {
        for (const auto& f : { folders.data, folders.presets, outside })
            f.createDirectory();
        take.replaceWithText ("RIFF");
        folders.data.getChildFile ("folder").createDirectory();
        folders.presets.getChildFile ("warm.preset").replaceWithText ("preset");
        outside.getChildFile ("secret.wav").replaceWithText ("secret");
        // Links the effect's guest code planted in its data folder (it can make relative ones).
        ::symlink ("../outside/secret.wav", folders.data.getChildFile ("out.wav").getFullPathName().toRawUTF8());
        ::symlink ("take.wav", folders.data.getChildFile ("alias.wav").getFullPathName().toRawUTF8());
    }
    ~DragRequests() { effect.deleteRecursively(); }

    /** The files that the rack holds as copies of dragged files. */
    static juce::Array<juce::File> copies() { return rack::paths::dragCopies().findChildFiles (juce::File::findFiles, true); }

    rack::dragout::RequestFunctions functions()
    {
        rack::dragout::RequestFunctions f;
        f.fileOfEffect = [this] (int pageId, const juce::String& path)
        {
            if (pageId != 5)
                return rack::dragout::PageFile {};
            return rack::dragout::PageFile { rack::pages::folderOf (folders, path, false), rack::pages::fileInFolders (folders, path, false) };
        };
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

    quorvane::test::ScopedTemporaryHome home;
    juce::File effect = juce::File::createTempFile ("effect");
    WclapNode::Folders folders { effect.getChildFile ("presets"), effect.getChildFile ("data") };
    juce::File outside = effect.getChildFile ("outside");
    juce::File take = folders.data.getChildFile ("take.wav");
    juce::StringArray replies;
};

/** The screen point of a window's point. */
juce::Point<int> onScreen (juce::Component& c, int x, int y) { return c.localPointToGlobal (juce::Point<int> (x, y)); }
} // namespace

TEST (DragOut, refusesPathsThatNameNoFileAndDragsOnlyWithTheButtonDown)
{
    DragRequests drags;
    juce::Component offScreen;
    ASSERT_EQ (::mkfifo (drags.folders.data.getChildFile ("pipe").getFullPathName().toRawUTF8(), 0644), 0);
    const auto huge = drags.folders.data.getChildFile ("huge.wav");
    ASSERT_TRUE (huge.create());
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), (off_t) rack::dragout::maxDragBytes + 1), 0);
    // What a process that is gone left of its drags.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit (0);
    ASSERT_EQ (::waitpid (gone, nullptr, 0), gone);
    const auto left = rack::paths::dragCopies().getChildFile (juce::String ((int) gone) + "/1/left.wav");
    ASSERT_TRUE (left.create());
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
        { 5, "data/alias.wav", "failed: no such file" },   // a link is never followed, even inside
        { 5, "data/pipe", "failed: no such file" },        // refused without waiting for a writer
        { 5, "data/huge.wav", "failed: the drag didn't start" }, // more than the rack copies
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
    // Each drag that was tried had a copy of its own; a later request removed the earlier ones,
    // and those of the process that is gone.
    const auto copies = DragRequests::copies();
    ASSERT_EQ (copies.size(), 1);
    EXPECT_EQ (copies[0].getFileName(), "warm.preset");
    EXPECT_EQ (copies[0].loadFileAsString(), "preset");
    EXPECT_FALSE (left.getParentDirectory().getParentDirectory().exists());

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

TEST_F (DragFromPage, handsOutACopyMadeAtTheRequestThatNoLaterLinkRedirects)
{
    drags.request (*window, 5, "data/take.wav", 1);
    // The page's next message has its plug-in put a link to the user's file in the take's place,
    // before the drag begins and long before the drop target reads what it got.
    ASSERT_TRUE (drags.take.deleteFile());
    ASSERT_EQ (::symlink ("../outside/secret.wav", drags.take.getFullPathName().toRawUTF8()), 0);
    movePointer (press.x + 20, press.y + 10);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return xdndSourceIsUs(); })) << "no XDND source";

    const auto uris = quorvane::test::droppedUris();
    ASSERT_EQ (uris.size(), 1) << uris.joinIntoString (" ");
    ASSERT_TRUE (uris[0].startsWith ("file://")) << uris[0];
    const juce::File dropped (uris[0].fromFirstOccurrenceOf ("file://", false, false));
    EXPECT_EQ (dropped.getFileName(), "take.wav");
    EXPECT_EQ (dropped.loadFileAsString(), "RIFF");
    EXPECT_FALSE (dropped.isSymbolicLink());
    EXPECT_TRUE (dropped.isAChildOf (rack::paths::dragCopies())) << dropped.getFullPathName();

    movePointer (900, 900);
    runMessageLoopFor (100);
    leftButton (false);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return drags.replies.size() == 1; }, 15000));
    EXPECT_EQ (drags.replies[0], "5 1 ok");
    EXPECT_TRUE (dropped.existsAsFile()) << "the drop target may still read it";
    // The next request removes the ended drag's copy (this one is answered at once: the button is up).
    drags.request (*window, 5, "presets/warm.preset", 2);
    EXPECT_EQ (drags.replies[1], "5 2 failed: the drag didn't start");
    EXPECT_FALSE (dropped.exists());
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
