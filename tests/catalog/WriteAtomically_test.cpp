/*
 * Checks that a file is replaced in one step, that temporaries of ended processes are cleared
 * while a live writer's stay, and that a temporary keeps its lock until its rename. Most tests
 * call the functions directly in a temporary home. The cases where flock must fail or meet another
 * holder need a child process: runWithLocksThatAnswer sets the environment and starts a named
 * child routine, which finds its folder through that environment. The routine returns 0, or a
 * number that tells which step failed, and the parent test compares it.
 */
#include "WriteAtomically.h"

#include "JuceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using quorvane::test::ScopedTemporaryHome;

TEST (WriteAtomically, replacesTheFileAndLeavesNoPartBehind)
{
    ScopedTemporaryHome home;
    // Neither "new" nor "folders" exists yet, so the first write also has to make the parent
    // folders.
    const auto file = home.getFolder().getChildFile ("new/folders/catalog.json");
    EXPECT_TRUE (rack::writeAtomically (file, "first", 5));
    EXPECT_TRUE (rack::writeAtomically (file, "second", 6));
    EXPECT_EQ (file.loadFileAsString(), "second");
    // One entry means the catalog alone; a temporary left by either write would make it two.
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);

    const auto folder = home.getFolder().getChildFile ("a-folder");
    ASSERT_TRUE (folder.createDirectory());
    EXPECT_FALSE (rack::writeAtomically (folder, "x", 1));
    EXPECT_TRUE (folder.isDirectory());
    // The two entries are "new" and "a-folder". A temporary left beside the folder by the refused
    // write would be a third.
    EXPECT_EQ (home.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 2);
}

TEST (WriteAtomically, concurrentWritersNeverLetAReaderSeeAMixture)
{
    ScopedTemporaryHome home;
    const auto file = home.getFolder().getChildFile ("catalog.json");
    // Each payload is one letter repeated 262144 times, so a partial read or a blend of both
    // equals neither string.
    const std::string a (256 * 1024, 'a'), b (256 * 1024, 'b');
    ASSERT_TRUE (rack::writeAtomically (file, a.data(), a.size()));

    std::atomic<bool> stop { false };
    std::atomic<int> mixed { 0 }, reads { 0 };
    std::thread reader ([&] {
        while (! stop)
        {
            juce::MemoryBlock data;
            // A load that fails counts neither as a read nor as mixed, which is why the test also
            // demands at least one read at the end.
            if (file.loadFileAsData (data))
            {
                const auto s = data.toString().toStdString();
                if (s != a && s != b)
                    ++mixed;
                ++reads;
            }
        }
    });
    std::thread writerA ([&] { for (int i = 0; i < 40; ++i) rack::writeAtomically (file, a.data(), a.size()); });
    std::thread writerB ([&] { for (int i = 0; i < 40; ++i) rack::writeAtomically (file, b.data(), b.size()); });
    // Both writers are joined before `stop` is set, so the reader keeps loading until all 80
    // writes are over.
    writerA.join();
    writerB.join();
    stop = true;
    reader.join();
    EXPECT_EQ (mixed, 0);
    EXPECT_GT (reads, 0);
    EXPECT_EQ (home.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST (WriteAtomically, temporariesOfEndedWritersAreRemovedAndNothingElse)
{
    ScopedTemporaryHome home;
    const auto folder = home.getFolder().getChildFile ("cache");
    ASSERT_TRUE (folder.createDirectory());
    const auto ended = juce::String (quorvane::test::endedProcessId());
    const auto self = juce::String ((int) ::getpid()), parent = juce::String ((int) ::getppid());
    struct Case
    {
        juce::String name;
        // `removed` is the expected result of the first sweep; `locked` makes the test hold an
        // exclusive lock on the file meanwhile.
        bool removed, locked = false;
    };
    const Case cases[] = {
        { "module.wasm." + ended + "-1.part", true },
        { "take.wav." + ended + "-4294967295.part", true },
        // A live writer whose id looks ended here (in a PID namespace of its own) holds its lock.
        { "take.wav." + ended + "-2.part", false, true },
        { "module.wasm." + self + "-2.part", false },   // this process writes it now
        { "module.wasm." + parent + "-3.part", false }, // another process that still runs
        { "module.wasm.part", false },                  // the names of other writers
        { "module.wasm." + ended + ".part", false },
        { "module.wasm." + ended + "-.part", false },
        { "module.wasm.-" + ended + "-1.part", false },
        { "module.wasm.0" + ended + "-1.part", false },
        { "." + ended + "-1.part", false },
        { "module.wasm." + ended + "-1.part.txt", false },
        { "module.wasm.99999999999-1.part", false }, // no process id
        { "module.wasm", false },
    };
    std::vector<int> writers;
    for (const auto& c : cases)
    {
        ASSERT_TRUE (folder.getChildFile (c.name).replaceWithText ("x")) << c.name;
        if (c.locked)
        {
            // An flock belongs to the open file description, so it also conflicts with another
            // open of the same file in this process. The descriptor must stay open through the
            // first sweep, as closing it would drop the lock.
            writers.push_back (::open (folder.getChildFile (c.name).getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC));
            ASSERT_EQ (::flock (writers.back(), LOCK_EX), 0);
        }
    }

    // Only regular files: a link (its target untouched) and a folder of that name stay.
    const auto target = home.getFolder().getChildFile ("target");
    ASSERT_TRUE (target.replaceWithText ("keep"));
    const auto link = folder.getChildFile ("link." + ended + "-1.part");
    ASSERT_TRUE (target.createSymbolicLink (link, true));
    const auto subfolder = folder.getChildFile ("sub." + ended + "-1.part");
    ASSERT_TRUE (subfolder.createDirectory());
    // In the swept folder itself this name would be removed, so its survival shows that the sweep
    // doesn't go into subfolders.
    ASSERT_TRUE (subfolder.getChildFile ("module.wasm." + ended + "-1.part").replaceWithText ("below"));

    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE (fd, 0);
    rack::removeTemporariesOfEndedProcesses (fd);
    ::close (fd);

    for (const auto& c : cases)
        EXPECT_EQ (folder.getChildFile (c.name).exists(), ! c.removed) << c.name;
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (target.loadFileAsString(), "keep");
    EXPECT_TRUE (subfolder.getChildFile ("module.wasm." + ended + "-1.part").exists()) << "only the folder itself";

    // Once its writer is gone, its lock went with it.
    for (const int w : writers)
        ::close (w);
    const int again = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    rack::removeTemporariesOfEndedProcesses (again);
    ::close (again);
    // The same name survived the first sweep, so the lock alone had kept it.
    EXPECT_FALSE (folder.getChildFile ("take.wav." + ended + "-2.part").exists());
}

TEST (WriteAtomically, aTemporaryIsLockedFromItsMakingToItsRenameAndATakenNameIsPassedOver)
{
    ScopedTemporaryHome home;
    const int folder = ::open (home.getFolder().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE (folder, 0);
    // Another writer with this process's id (the other plug-in library here, or a process in
    // another PID namespace) has the next name already.
    const auto taken = rack::temporaryNameFor ("take.wav");
    // Adds one to the number after the last hyphen: for "take.wav.123-7.part" the tail is
    // "7.part", getIntValue reads 7 from it, and the result is "take.wav.123-8.part".
    const auto next = taken.replace ("-" + taken.fromLastOccurrenceOf ("-", false, false),
                                     "-" + juce::String (taken.fromLastOccurrenceOf ("-", false, false).getIntValue() + 1) + ".part");
    ASSERT_TRUE (home.getFolder().getChildFile (next).replaceWithText ("theirs"));

    juce::String name;
    int fd = rack::createTemporary (folder, "take.wav", name);
    ASSERT_GE (fd, 0);
    EXPECT_NE (name, next);
    EXPECT_EQ (home.getFolder().getChildFile (next).loadFileAsString(), "theirs");
    ASSERT_TRUE (rack::writeAll (fd, "RIFF", 4));

    const auto lockedNow = [&] {
        const int probe = ::open (home.getFolder().getChildFile (name).getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        // The probe has an open file description of its own, so its shared lock is refused while
        // `fd` holds an exclusive one. LOCK_NB makes that an immediate EWOULDBLOCK instead of a
        // wait, and any other error doesn't count as locked.
        const bool locked = probe >= 0 && ::flock (probe, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (probe >= 0)
            ::close (probe);
        return locked;
    };
    EXPECT_TRUE (lockedNow());
    bool lockedAtRename = false;
    // The callback looks the file up under its temporary name, so it can only see the lock if it
    // runs before the rename; afterwards the open would fail and lockedNow would answer false.
    EXPECT_TRUE (rack::installTemporary (fd, folder, name, "take.wav", true, [&] { return lockedAtRename = lockedNow(); }));
    EXPECT_TRUE (lockedAtRename) << "the lock ended before the rename";
    // installTemporary takes over the descriptor and resets the caller's variable, so the test
    // doesn't close it.
    EXPECT_EQ (fd, -1);
    EXPECT_EQ (home.getFolder().getChildFile ("take.wav").loadFileAsString(), "RIFF");
    EXPECT_FALSE (home.getFolder().getChildFile (name).exists());
    ::close (folder);
}

namespace
{
juce::File childFolder() { return juce::File (juce::SystemStats::getEnvironmentVariable ("QUORVANE_TEST_FOLDER", {})); }

int entriesOf (const juce::File& folder) { return folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories); }

// In a process whose flock answers as a file system that can't lock: atomic writes work, and the
// temporary of an ended writer stays, since nothing tells it from a live one's.
const quorvane::test::ChildRoutine writeWithoutLocks ("write-without-locks", [] {
    // The parent test doesn't make "cache"; the first atomic write does. The probe file lies
    // outside it, so that the count of entries there covers only what the writes leave.
    const auto cache = childFolder().getChildFile ("cache");
    const auto probe = childFolder().getChildFile ("probe");
    if (! probe.replaceWithText ("x"))
        return 10;
    const int fd = ::open (probe.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    // EWOULDBLOCK would mean that locking works and someone holds the lock, so it doesn't count as
    // a file system that can't lock.
    const bool lockFails = ::flock (fd, LOCK_EX | LOCK_NB) != 0 && errno != EWOULDBLOCK;
    ::close (fd);
    if (! lockFails)
        return 11; // the stand-in isn't there
    const auto module = cache.getChildFile ("probe32.wclap");
    if (! rack::writeAtomically (module, "wasm", 4) || ! rack::writeAtomically (module, "WASM", 4))
        return 12;
    if (module.loadFileAsString() != "WASM" || entriesOf (cache) != 1)
        return 13; // a temporary was left
    const auto ended = cache.getChildFile ("probe32.wclap." + juce::String (quorvane::test::endedProcessId()) + "-1.part");
    if (! ended.replaceWithText ("x"))
        return 14;
    const int folder = ::open (cache.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    rack::removeTemporariesOfEndedProcesses (folder);
    ::close (folder);
    return ended.existsAsFile() ? 0 : 15;
});

// In a process whose first lock finds another holder: that name is given up, and removed.
const quorvane::test::ChildRoutine giveUpAContendedName ("give-up-a-contended-name", [] {
    const int folder = ::open (childFolder().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    juce::String name;
    int fd = rack::createTemporary (folder, "take.wav", name);
    if (fd < 0)
        return 20;
    // Exactly one entry, and under the returned name: the file of the contended name would be a
    // second.
    if (entriesOf (childFolder()) != 1 || ! childFolder().getChildFile (name).existsAsFile())
        return 21; // the given-up name is still there
    const bool installed = rack::installTemporary (fd, folder, name, "take.wav", true);
    ::close (folder);
    return installed && entriesOf (childFolder()) == 1 ? 0 : 22;
});

/** Runs the child routine `name` with flock answering `answer`, in a fresh folder. */
int runWithLocksThatAnswer (const char* name, const char* answer, const juce::File& folder)
{
    // Kept so that it can be put back afterwards. The child's option is appended to it after a
    // colon: "a=1" becomes "a=1:verify_asan_link_order=0".
    const auto asan = juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {});
    ::setenv ("QUORVANE_TEST_FOLDER", folder.getFullPathName().toRawUTF8(), 1);
    ::setenv ("QUORVANE_TEST_FLOCK", answer, 1);
    ::setenv ("LD_PRELOAD", FLOCK_SHIM, 1);
    // An address-sanitized program would refuse a library loaded before its runtime.
    ::setenv ("ASAN_OPTIONS", (asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0").toRawUTF8(), 1);
    // The dynamic loader reads LD_PRELOAD when a program starts, so setting it affects the child
    // and not this running process. It is cleared afterwards so that programs started by later
    // tests don't get it.
    const int status = quorvane::test::runChild (name);
    ::unsetenv ("LD_PRELOAD");
    ::unsetenv ("QUORVANE_TEST_FLOCK");
    ::unsetenv ("QUORVANE_TEST_FOLDER");
    // An unset and an empty ASAN_OPTIONS look alike here, and both end up unset.
    if (asan.isEmpty())
        ::unsetenv ("ASAN_OPTIONS");
    else
        ::setenv ("ASAN_OPTIONS", asan.toRawUTF8(), 1);
    return status;
}
} // namespace

TEST (WriteAtomically, whereTheFileSystemCantLockWritesGoOnAndOnlyAContendedNameIsGivenUp)
{
    ScopedTemporaryHome home;
    for (const char* answer : { "ENOLCK", "EOPNOTSUPP", "EINVAL" })
    {
        // Each answer gets a fresh folder, since the child expects exactly one entry in its cache.
        const auto folder = home.getFolder().getChildFile (answer);
        ASSERT_TRUE (folder.createDirectory());
        EXPECT_EQ (runWithLocksThatAnswer ("write-without-locks", answer, folder), 0) << answer;
    }
    const auto contended = home.getFolder().getChildFile ("contended");
    ASSERT_TRUE (contended.createDirectory());
    EXPECT_EQ (runWithLocksThatAnswer ("give-up-a-contended-name", "busy-once", contended), 0);
    // The child writes nothing between making and installing the temporary, so the file is empty.
    // A missing file would load as "" too; that it exists follows from the child's own count of
    // entries.
    EXPECT_EQ (contended.getChildFile ("take.wav").loadFileAsString(), "");
}
