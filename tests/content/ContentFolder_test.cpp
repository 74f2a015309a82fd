/*
 * Checks on a real file system that content folders and their writers stay inside their root. Each
 * test builds its own temporary tree, plants links or opens writers in it, and then looks at what
 * reached the disk as well as at the returned values. The link tests rely on a second folder
 * outside the root, where anything that escaped would show up.
 */
#include "content/ContentFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// createTempFile only picks an unused name, so the constructor has to make the folder. The member
// initialiser runs before the constructor body even though it is declared last. Deletion does not
// follow links by default, so a planted link is removed without touching its target.
struct TempFolder
{
    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
    juce::File folder = juce::File::createTempFile ("content-folder");
};
} // namespace

TEST (ContentFolder, judgesLinksInsideFoldersDeeperThan1024Bytes)
{
    TempFolder temp;
    auto deep = temp.folder;
    // Twelve names of 200 bytes plus separators add 12 * 201 = 2412 bytes, which passes the 2048
    // checked below while each name stays under the usual 255-byte limit.
    for (int i = 0; i < 12; ++i)
        deep = deep.getChildFile (juce::String::repeatedString ("d", 200));
    ASSERT_TRUE (deep.createDirectory());
    ASSERT_GT (deep.getFullPathName().getNumBytesAsUTF8(), 2048u);

    ::symlink (temp.folder.getFullPathName().toRawUTF8(), deep.getChildFile ("out").getFullPathName().toRawUTF8());
    deep.getChildFile ("in").createDirectory();

    rack::ContentFolder content (deep);
    // Neither "new" nor the file exists yet: a path still to be created has to be judged by the
    // part that does exist.
    EXPECT_TRUE (content.contains (deep.getChildFile ("in/new/file.bin")));
    EXPECT_FALSE (content.contains (deep.getChildFile ("out/file.bin"))) << "a link that leads out";
    EXPECT_FALSE (content.contains (deep)) << "the folder is not inside itself";
    // The missing tail is kept as written after the existing part has been resolved.
    EXPECT_EQ (rack::ContentFolder::resolved (deep.getChildFile ("in/missing/x")).getFullPathName(),
               juce::File (deep.getFullPathName()).getChildFile ("in/missing/x").getFullPathName());
}

TEST (ContentFolder, makesFoldersOnlyBelowItself)
{
    TempFolder temp;
    // The root sits one level down so that the temporary folder has room for a sibling that must
    // be refused.
    auto root = temp.folder.getChildFile ("root");
    root.createDirectory();
    rack::ContentFolder content (root);

    EXPECT_TRUE (content.makeFolder (root.getChildFile ("a/b/c")));
    EXPECT_TRUE (root.getChildFile ("a/b/c").isDirectory());
    EXPECT_FALSE (content.makeFolder (temp.folder.getChildFile ("beside")));
    EXPECT_FALSE (temp.folder.getChildFile ("beside").exists());

    struct stat info {};
    ASSERT_EQ (::stat (root.getChildFile ("a/b").getFullPathName().toRawUTF8(), &info), 0);
    // The mask covers the write bits of group and others: 0755 passes, 0775 would leave 0020. The
    // folder checked is an intermediate one, so parents made on the way are covered too.
    EXPECT_EQ (info.st_mode & 0022, 0u) << "never writable by others";

    // juce::File::getChildFile treats a leading "~" as an absolute path to the home folder;
    // childAt has to keep it as an ordinary name below the root.
    EXPECT_EQ (content.childAt ("~/x").getFullPathName(), root.getFullPathName() + "/~/x");
}

TEST (ContentFolder, nothingIsMadeOrWrittenThroughALink)
{
    // Relative links, as the guest code that shares the folder can plant them.
    TempFolder temp;
    const auto root = temp.folder.getChildFile ("root"), outside = temp.folder.getChildFile ("outside");
    ASSERT_TRUE (root.createDirectory());
    ASSERT_TRUE (outside.createDirectory());
    ASSERT_EQ (::symlink ("../outside", root.getChildFile ("out").getFullPathName().toRawUTF8()), 0);
    // The targets of this link and the next do not exist, so a plain open for writing would create
    // them in the outside folder.
    ASSERT_EQ (::symlink ("../outside/taken.bin", root.getChildFile ("file.bin.part").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("../outside/taken.wav", root.getChildFile ("take.partial").getFullPathName().toRawUTF8()), 0);
    rack::ContentFolder content (root);

    EXPECT_FALSE (content.makeFolder (root.getChildFile ("out/sub")));
    // The link resolves to an existing directory, yet that must not count as success.
    EXPECT_FALSE (content.makeFolder (root.getChildFile ("out")));
    EXPECT_FALSE (content.makeFolder (temp.folder.getChildFile ("outside"))) << "an existing folder outside";
    {
        // The parent "new" is missing, so a writer that made its parents through the link would
        // leave a folder outside.
        rack::ContentFolder::Writer through (content, root.getChildFile ("out/new/file.bin"));
        EXPECT_FALSE (through.isOpen());
    }

    // A link at the temporary's name is never written through: ".part" replaces the link itself,
    // and the first free ".partial" name skips it.
    rack::ContentFolder::Writer part (content, root.getChildFile ("file.bin"));
    ASSERT_TRUE (part.isOpen());
    EXPECT_TRUE (part.write ("abc", 3));
    EXPECT_TRUE (part.commit (true));
    EXPECT_EQ (root.getChildFile ("file.bin").loadFileAsString(), "abc");

    rack::ContentFolder::Writer take (content, content.place (root.getChildFile ("new/deeper/take.wav")),
                                      rack::ContentFolder::Writer::Temporary::firstFree);
    EXPECT_EQ (take.getTemporaryName(), "take.partial") << "a name of its own folder";
    // In the root, "take.partial" is taken by the dangling link. A check that followed the link
    // would find no file and call the name free, so the writer has to see the link itself and move
    // on to "(2)".
    rack::ContentFolder::Writer beside (content, content.place (root.getChildFile ("take.wav")),
                                        rack::ContentFolder::Writer::Temporary::firstFree);
    EXPECT_EQ (beside.getTemporaryName(), "take (2).partial");
    EXPECT_TRUE (beside.write ("wav", 3));
    EXPECT_TRUE (beside.commit());
    EXPECT_EQ (root.getChildFile ("take.wav").loadFileAsString(), "wav");

    // One count covers the whole test: "sub", "new", "taken.bin" and "taken.wav" would all appear
    // here.
    EXPECT_EQ (outside.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST (ContentFolder, writersOfOneFileAtOnceWithTemporaryNamesOfTheirOwnEachInstallAWholeFile)
{
    TempFolder temp;
    rack::ContentFolder content (temp.folder);
    const auto target = temp.folder.getChildFile ("take.wav");
    using Writer = rack::ContentFolder::Writer;
    // Both writers are open on one target together; with a shared temporary name their bytes would
    // mix or one commit would take away the other's file.
    Writer first (content, target, 16384, Writer::Temporary::own), second (content, target, 16384, Writer::Temporary::own);
    ASSERT_TRUE (first.isOpen());
    ASSERT_TRUE (second.isOpen());
    ASSERT_TRUE (first.write ("first", 5));
    ASSERT_TRUE (second.write ("second", 6));
    EXPECT_TRUE (first.commit());
    EXPECT_EQ (target.loadFileAsString(), "first");
    // Writing on after the first commit shows that the second temporary survived it; the target
    // then holds all 13 bytes of the second writer and none of the first's.
    ASSERT_TRUE (second.write (", whole", 7));
    EXPECT_TRUE (second.commit());
    EXPECT_EQ (target.loadFileAsString(), "second, whole") << "the last to finish wins";
    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFiles), 1) << "no temporary file left";
}
