#include "services/DragOut.h"
#include "services/DropFiles.h"
#include "editor/EffectPages.h"
#include "JuceTestSupport.h"
#include "PageServicesTestSupport.h"
#include "Paths.h"
#include "TemporaryHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

using quorvane::test::leftButton;
using quorvane::test::movePointer;
using quorvane::test::runMessageLoopFor;
using quorvane::test::runMessageLoopUntil;

namespace
{
/** The editor's side of a drag request: one effect, page id 5, whose folders are temporary
    folders (in `base`) that the editor's own path rules (read access) confine the page to; the
    replies it sent, one line each. A temporary home holds the files that drags hand out. */
struct DragRequests
{
    explicit DragRequests (const juce::File& base = juce::File::getSpecialLocation (juce::File::tempDirectory))
        : effect (base.getNonexistentChildFile ("effect", ""))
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

    /** The files that drags handed out (not the temporary files of copies being made). */
    static juce::Array<juce::File> handedOut()
    {
        auto files = rack::paths::dragFiles().findChildFiles (juce::File::findFiles, true);
        files.removeIf ([] (const juce::File& f) { return f.getParentDirectory() == rack::paths::dragFiles(); });
        return files;
    }

    /** Whether the drags' folder holds nothing (no file, folder or temporary file) but the files
        `kept` and their folders, and still does once the copies have had time to stop. */
    static bool holdsNothingBut (const juce::Array<juce::File>& kept = {})
    {
        const auto only = [&]
        {
            auto all = rack::paths::dragFiles().findChildFiles (juce::File::findFilesAndDirectories, true);
            all.removeIf ([&] (const juce::File& f)
                          { return std::any_of (kept.begin(), kept.end(), [&] (const juce::File& k) { return f == k || f == k.getParentDirectory(); }); });
            return all.isEmpty();
        };
        if (! runMessageLoopUntil (only, 60000))
            return false;
        runMessageLoopFor (300);
        return only();
    }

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
    juce::File effect;
    WclapNode::Folders folders { effect.getChildFile ("presets"), effect.getChildFile ("data") };
    juce::File outside = effect.getChildFile ("outside");
    juce::File take = folders.data.getChildFile ("take.wav");
    juce::StringArray replies;
};

/** Writes `text` into `file` in place (truncated, then written), as a plug-in's guest or a host
    that edits a file does. */
bool rewriteInPlace (const juce::File& file, const char* text)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write (fd, text, std::strlen (text)) == (ssize_t) std::strlen (text);
    return fd >= 0 && ::close (fd) == 0 && ok;
}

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
    // What an earlier drag handed out, a project may still refer to.
    const auto earlier = rack::paths::dragFiles().getChildFile ("12.34/earlier.wav");
    ASSERT_TRUE (earlier.create());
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
    // Nothing is handed out for a drag that can't start, and nothing handed out earlier goes.
    EXPECT_EQ (DragRequests::handedOut(), juce::Array<juce::File> (earlier));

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

    /** The button goes down on the page again, after a drag. */
    void pressOnPage()
    {
        // The window owns the drag's selection until another takes it: a new drag shows by taking it.
        quorvane::test::clearSelection ("XdndSelection");
        movePointer (press.x, press.y);
        leftButton (true);
        ASSERT_TRUE (runMessageLoopUntil ([] { return juce::ModifierKeys::getCurrentModifiersRealtime().isLeftButtonDown(); }));
        runMessageLoopFor (100);
    }

    /** After request `req` of `from`: moves the pointer with the button down, reads what a drop
        target would get, drops it nowhere and waits for the reply. The file dropped. */
    juce::File dragAndDrop (int req, DragRequests& from)
    {
        movePointer (press.x + 20, press.y + 10);
        if (! runMessageLoopUntil ([&] { return xdndSourceIsUs(); }, 60000))
        {
            ADD_FAILURE() << "no XDND source";
            return {};
        }
        const auto uris = quorvane::test::droppedUris();
        movePointer (900, 900);
        runMessageLoopFor (100);
        leftButton (false);
        EXPECT_TRUE (runMessageLoopUntil ([&] { return from.replies.size() >= req; }, 15000));
        if (uris.size() != 1 || ! uris[0].startsWith ("file://"))
        {
            ADD_FAILURE() << "dropped: " << uris.joinIntoString (" ");
            return {};
        }
        return juce::File (uris[0].fromFirstOccurrenceOf ("file://", false, false));
    }
    juce::File dragAndDrop (int req) { return dragAndDrop (req, drags); }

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

TEST_F (DragFromPage, handsOutTheFileAsItWasAtTheRequestAndItStaysAfterTheNextDrag)
{
    drags.request (*window, 5, "data/take.wav", 1);
    // The page's next message has its plug-in put a link to the user's file in the take's place,
    // before the drag begins and long before the drop target reads what it got.
    ASSERT_TRUE (drags.take.deleteFile());
    ASSERT_EQ (::symlink ("../outside/secret.wav", drags.take.getFullPathName().toRawUTF8()), 0);
    const auto dropped = dragAndDrop (1);
    EXPECT_EQ (dropped.getFileName(), "take.wav");
    EXPECT_EQ (dropped.loadFileAsString(), "RIFF");
    EXPECT_FALSE (dropped.isSymbolicLink());
    EXPECT_TRUE (dropped.isAChildOf (rack::paths::dragFiles())) << dropped.getFullPathName();
    EXPECT_EQ (drags.replies, juce::StringArray ("5 1 ok"));

    // A host that imported the take by reference still reads it after the user's next drag.
    pressOnPage();
    drags.request (*window, 5, "presets/warm.preset", 2);
    const auto second = dragAndDrop (2);
    EXPECT_EQ (second.loadFileAsString(), "preset");
    EXPECT_EQ (drags.replies[1], "5 2 ok");
    EXPECT_EQ (dropped.loadFileAsString(), "RIFF");
}

TEST_F (DragFromPage, theDroppedFileIsACopyOfItsOwnThatNeitherSideChangesForTheOther)
{
    // The effect's folder and the drags' folder share a file system here.
    drags.request (*window, 5, "data/take.wav", 1);
    const auto dropped = dragAndDrop (1);
    ASSERT_EQ (dropped.loadFileAsString(), "RIFF");
    EXPECT_EQ (drags.replies, juce::StringArray ("5 1 ok"));

    // The effect records its next take under the same name, in place.
    ASSERT_TRUE (rewriteInPlace (drags.take, "NEXT TAKE"));
    EXPECT_EQ (dropped.loadFileAsString(), "RIFF");
    // The host edits what it imported, in place.
    ASSERT_TRUE (rewriteInPlace (dropped, "HOST"));
    EXPECT_EQ (drags.take.loadFileAsString(), "NEXT TAKE");
    EXPECT_TRUE (DragRequests::holdsNothingBut ({ dropped })) << "a temporary file or another copy was left";
}

namespace
{
/** A folder on another file system than `than` that this process may write `bytes` in, where
    there is one. */
juce::File otherFileSystem (const juce::File& than, juce::int64 bytes)
{
    struct stat home;
    if (::stat (than.getFullPathName().toRawUTF8(), &home) != 0)
        return {};
    for (const char* path : { "/dev/shm", "/run/shm", "/var/tmp", "/tmp" })
    {
        struct stat info;
        struct statvfs space;
        if (::stat (path, &info) == 0 && S_ISDIR (info.st_mode) && info.st_dev != home.st_dev && ::access (path, W_OK) == 0
            && ::statvfs (path, &space) == 0 && (juce::int64) space.f_bavail * (juce::int64) space.f_frsize > bytes)
            return juce::File (path);
    }
    return {};
}

/** Whether the two files hold the same bytes. */
bool sameBytes (const juce::File& a, const juce::File& b)
{
    juce::FileInputStream x (a), y (b);
    if (! x.openedOk() || ! y.openedOk() || x.getTotalLength() != y.getTotalLength())
        return false;
    std::vector<char> p (1 << 20), q (1 << 20);
    for (;;)
    {
        const int n = x.read (p.data(), (int) p.size());
        if (n != y.read (q.data(), (int) q.size()) || std::memcmp (p.data(), q.data(), (size_t) std::max (n, 0)) != 0)
            return false;
        if (n <= 0)
            return true;
    }
}
} // namespace

class DragOfACopy : public DragFromPage
{
protected:
    void SetUp() override
    {
        other = otherFileSystem (juce::File::getSpecialLocation (juce::File::userHomeDirectory), juce::int64 (512) << 20);
        if (other == juce::File())
            GTEST_SKIP() << "no folder on a file system of its own to drag a copy from";
        onOther = std::make_unique<DragRequests> (other);
        // 256 MiB that differ from block to block.
        juce::FileOutputStream out (onOther->folders.data.getChildFile ("long.wav"));
        ASSERT_TRUE (out.openedOk());
        std::vector<juce::uint32> block (1 << 18);
        for (juce::uint32 n = 0; n < 256; ++n)
        {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = n * 2654435761u + (juce::uint32) i;
            ASSERT_TRUE (out.write (block.data(), block.size() * sizeof (block[0])));
        }
        out.flush();
        ASSERT_TRUE (out.getStatus().wasOk());
        DragFromPage::SetUp();
    }

    void TearDown() override
    {
        DragFromPage::TearDown();
        onOther.reset();
    }

    juce::File other;
    std::unique_ptr<DragRequests> onOther;
};

TEST_F (DragOfACopy, theRequestReturnsAtOnceAndTheDragStartsOnceTheCopyIsMade)
{
    onOther->request (*window, 5, "data/long.wav", 1);
    bool answered = false;
    juce::MessageManager::callAsync ([&] { answered = true; });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return answered; }));
    EXPECT_TRUE (DragRequests::handedOut().isEmpty()) << "the copy was made before the message loop ran again";

    // The pointer moves before the copy is there: the drag starts once it is.
    const auto dropped = dragAndDrop (1, *onOther);
    EXPECT_EQ (onOther->replies, juce::StringArray ("5 1 ok"));
    EXPECT_EQ (dropped.getFileName(), "long.wav");
    EXPECT_EQ (dropped.getParentDirectory().getFileName().length(), 64) << "named by its content";
    EXPECT_TRUE (sameBytes (dropped, onOther->folders.data.getChildFile ("long.wav")));

    // The same content again is the same copy.
    pressOnPage();
    onOther->request (*window, 5, "data/long.wav", 2);
    EXPECT_EQ (dragAndDrop (2, *onOther), dropped);
    EXPECT_TRUE (DragRequests::holdsNothingBut ({ dropped }));
}

TEST_F (DragOfACopy, aCopyNotReadyWhenTheButtonComesUpEndsTheDrag)
{
    onOther->request (*window, 5, "data/long.wav", 1);
    leftButton (false);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return onOther->replies.size() == 1; }));
    EXPECT_EQ (onOther->replies[0], "5 1 failed: the drag didn't start");
    EXPECT_NE (quorvane::test::selectionOwner ("XdndSelection"), window->window());
    // The copy stops; its temporary file goes, and nothing is handed out.
    EXPECT_TRUE (DragRequests::holdsNothingBut());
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
    // A click hands nothing out.
    EXPECT_TRUE (DragRequests::holdsNothingBut());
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
    // Neither drag started: neither left anything.
    EXPECT_TRUE (DragRequests::holdsNothingBut());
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

namespace
{
// A process whose drag runs when it ends: it drags the file named by the variable below from a
// window of its own, with the button down, and ends once the drag has started.
const quorvane::test::ChildRoutine dragThenEnd ("drag-then-end", [] {
    const juce::File take (juce::SystemStats::getEnvironmentVariable ("QUORVANE_TEST_DRAG_FILE", {}));
    juce::Component window;
    window.setBounds (40, 40, 200, 150);
    window.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    window.setVisible (true);
    if (! runMessageLoopUntil ([&] { return window.isShowing(); }, 30000))
        return 2;
    const auto at = onScreen (window, 50, 50);
    movePointer (at.x, at.y);
    leftButton (true);
    if (! runMessageLoopUntil ([] { return juce::ModifierKeys::getCurrentModifiersRealtime().isLeftButtonDown(); }, 30000))
        return 3;
    bool replied = false;
    rack::dragout::RequestFunctions functions;
    functions.fileOfEffect = [&] (int, const juce::String&) { return rack::dragout::PageFile { take.getParentDirectory(), take }; };
    functions.replyToPage = [&] (int, const juce::var&, bool, const juce::String&) { replied = true; };
    auto* request = new juce::DynamicObject();
    request->setProperty ("id", 5);
    request->setProperty ("req", 1);
    request->setProperty ("path", "data/take.wav");
    rack::dragout::handleRequest (window, juce::var (request), functions);
    runMessageLoopFor (100);
    if (replied)
        return 4;
    movePointer (at.x + 20, at.y + 10);
    const auto ours = (unsigned long) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle();
    if (! runMessageLoopUntil ([&] { return quorvane::test::selectionOwner ("XdndSelection") == ours; }, 60000))
        return 5;
    return replied ? 6 : 0;
});
} // namespace

TEST (DragOut, whatADragHandedOutOutlivesTheProcessThatMadeIt)
{
    if (! quorvane::test::prepareDisplay())
        GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    DragRequests drags;
    ::setenv ("QUORVANE_TEST_DRAG_FILE", drags.take.getFullPathName().toRawUTF8(), 1);
    const int status = quorvane::test::runChild ("drag-then-end");
    ::unsetenv ("QUORVANE_TEST_DRAG_FILE");
    leftButton (false);
    runMessageLoopFor (100);
    ASSERT_EQ (status, 0) << "the child's drag didn't start";
    const auto handed = DragRequests::handedOut();
    ASSERT_EQ (handed.size(), 1);
    EXPECT_EQ (handed[0].getFileName(), "take.wav");
    EXPECT_EQ (handed[0].loadFileAsString(), "RIFF");
}

TEST (DropFiles, aCopyTakesItsNameOnlyWhenPlacedAndNeverOverwritesAnother)
{
    // Hand-outs of one folder, as the two plug-in libraries of one process (or processes in other
    // sandboxes) have.
    quorvane::test::ScopedTemporaryHome home;
    const auto data = home.getFolder().getChildFile ("data");
    ASSERT_TRUE (data.createDirectory());
    const rack::ContentFolder effect (data);
    const auto take = data.getChildFile ("take.wav"), twin = data.getChildFile ("twin/take.wav");
    ASSERT_TRUE (take.replaceWithText ("RIFF"));
    ASSERT_TRUE (twin.getParentDirectory().createDirectory() && twin.replaceWithText ("RIFF"));
    const rack::dragout::DropFiles drops (rack::paths::dragFiles());
    const std::atomic<bool> going { false }, cancelled { true };
    const auto copyUnless = [&] (const juce::File& f, const std::atomic<bool>& stop)
    {
        rack::ContentFolder::Reader in (effect, f, 1024);
        return drops.copy (in, f.getFileName(), stop);
    };
    const auto copy = [&] (const juce::File& f) { return copyUnless (f, going); };
    const auto handOut = [&] (const juce::File& f)
    {
        const auto made = copy (f);
        return made != nullptr ? made->place() : juce::File();
    };
    const auto entries = [] { return rack::paths::dragFiles().findChildFiles (juce::File::findFilesAndDirectories, true); };

    EXPECT_EQ (copyUnless (take, cancelled), nullptr);
    // Made, it lies there under a temporary name only, and goes when it is not placed.
    {
        const auto unplaced = copy (take);
        ASSERT_NE (unplaced, nullptr);
        EXPECT_TRUE (DragRequests::handedOut().isEmpty());
    }
    EXPECT_TRUE (entries().isEmpty()) << entries()[0].getFullPathName();

    auto first = copy (take);
    ASSERT_NE (first, nullptr);
    const auto placed = first->place();
    EXPECT_EQ (placed.getFileName(), "take.wav");
    EXPECT_EQ (placed.getParentDirectory().getFileName().length(), 64) << "named by its content";
    EXPECT_EQ (placed.loadFileAsString(), "RIFF");
    first.reset();
    EXPECT_EQ (placed.loadFileAsString(), "RIFF") << "a placed copy stays";
    EXPECT_EQ (handOut (twin), placed) << "one copy a content and name";

    // What the user changed in what was handed out is kept, and a later drag gets its own, even
    // when the change comes between the copy's making and its placing.
    auto again = copy (take);
    ASSERT_NE (again, nullptr);
    ASSERT_TRUE (rewriteInPlace (placed, "EDIT"));
    const auto second = again->place();
    ASSERT_NE (second, juce::File());
    EXPECT_NE (second, placed);
    EXPECT_EQ (second.loadFileAsString(), "RIFF");
    EXPECT_EQ (placed.loadFileAsString(), "EDIT");
    EXPECT_EQ (handOut (twin), second);

    // A name taken back (a drag the system refused) leaves nothing; an earlier copy stays.
    ASSERT_TRUE (data.getChildFile ("other.wav").replaceWithText ("OTHER"));
    auto refused = copy (data.getChildFile ("other.wav"));
    ASSERT_NE (refused, nullptr);
    const auto refusedAt = refused->place();
    EXPECT_TRUE (refusedAt.existsAsFile());
    refused->unplace();
    EXPECT_FALSE (refusedAt.getParentDirectory().exists());
    auto reused = copy (take);
    ASSERT_NE (reused, nullptr);
    EXPECT_EQ (reused->place(), second);
    reused->unplace();
    EXPECT_EQ (second.loadFileAsString(), "RIFF");

    EXPECT_EQ (DragRequests::handedOut().size(), 2);
    EXPECT_TRUE (rack::paths::dragFiles().findChildFiles (juce::File::findFiles, false).isEmpty()) << "a temporary file was left";
}
