#include "WriteAtomically.h"

#include "JuceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
