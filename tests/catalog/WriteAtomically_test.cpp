#include "WriteAtomically.h"

#include "JuceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using quorvane::test::ScopedTemporaryHome;

TEST (WriteAtomically, replacesTheFileAndLeavesNoPartBehind)
{
    ScopedTemporaryHome home;
    const auto file = home.getFolder().getChildFile ("new/folders/catalog.json");
    EXPECT_TRUE (rack::writeAtomically (file, "first", 5));
    EXPECT_TRUE (rack::writeAtomically (file, "second", 6));
    EXPECT_EQ (file.loadFileAsString(), "second");
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);

    const auto folder = home.getFolder().getChildFile ("a-folder");
    ASSERT_TRUE (folder.createDirectory());
    EXPECT_FALSE (rack::writeAtomically (folder, "x", 1));
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (home.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 2);
}

TEST (WriteAtomically, concurrentWritersNeverLetAReaderSeeAMixture)
{
    ScopedTemporaryHome home;
    const auto file = home.getFolder().getChildFile ("catalog.json");
    const std::string a (256 * 1024, 'a'), b (256 * 1024, 'b');
    ASSERT_TRUE (rack::writeAtomically (file, a.data(), a.size()));

    std::atomic<bool> stop { false };
    std::atomic<int> mixed { 0 }, reads { 0 };
    std::thread reader ([&] {
        while (! stop)
        {
            juce::MemoryBlock data;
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
        const bool locked = probe >= 0 && ::flock (probe, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (probe >= 0)
            ::close (probe);
        return locked;
    };
    EXPECT_TRUE (lockedNow());
    bool lockedAtRename = false;
    EXPECT_TRUE (rack::installTemporary (fd, folder, name, "take.wav", true, [&] { return lockedAtRename = lockedNow(); }));
    EXPECT_TRUE (lockedAtRename) << "the lock ended before the rename";
    EXPECT_EQ (fd, -1);
    EXPECT_EQ (home.getFolder().getChildFile ("take.wav").loadFileAsString(), "RIFF");
    EXPECT_FALSE (home.getFolder().getChildFile (name).exists());
    ::close (folder);
}
