/*
 * Builds a real directory tree on disk for each fixture test and checks that a read by relative
 * path succeeds only for files that resolve inside the folder, whatever mix of ".." and symbolic
 * links the path uses. SetUp makes the tree and TearDown deletes it; read() wraps the call under
 * test, checks its result code and hands back the bytes. The last test needs no tree: it checks
 * how the path of a request becomes a folder-relative one.
 */
#include "webview_gui/FolderFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace webview_gui::helpers;

// <root>/outside.txt, <root>/site/{index.html, ui/app.js, empty.txt, inner-link, ui/up-link, escape-link,
// escape-dir -> <root>, abs-link -> <root>/outside.txt}
class FolderFilesTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs apart, so one test's remove_all
        // cannot delete another's tree.
        root = fs::temp_directory_path() / ("webview-folder-" + std::to_string(::getpid()) + "-"
                                            + testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "site" / "ui");
        write(root / "outside.txt", "secret");
        write(root / "site" / "index.html", "<p>index</p>");
        write(root / "site" / "ui" / "app.js", "app();");
        write(root / "site" / "empty.txt", "");
        // A relative target resolves from the directory of the link: up-link ends at
        // site/index.html, escape-link one level above site.
        fs::create_symlink("ui/app.js", root / "site" / "inner-link");
        fs::create_symlink("../index.html", root / "site" / "ui" / "up-link");
        fs::create_symlink("../outside.txt", root / "site" / "escape-link");
        fs::create_directory_symlink(root, root / "site" / "escape-dir");
        fs::create_symlink(root / "outside.txt", root / "site" / "abs-link");
        site = (root / "site").string();
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    std::string read(const std::string& relative, FolderReadResult expected) {
        // The stale 'x' shows whether the call resets its output: an empty file or a refused read
        // must give "", not "x".
        std::vector<unsigned char> out{'x'};
        EXPECT_EQ(readFileInFolder(site, relative, out), expected) << relative;
        return std::string(out.begin(), out.end());
    }

    fs::path root;
    std::string site;
};

TEST_F(FolderFilesTest, ReadsFilesInsideTheFolder) {
    EXPECT_EQ(read("index.html", FolderReadResult::ok), "<p>index</p>");
    EXPECT_EQ(read("/ui/app.js", FolderReadResult::ok), "app();");
    EXPECT_EQ(read("ui/../index.html", FolderReadResult::ok), "<p>index</p>"); // ".." that stays inside
    EXPECT_EQ(read("empty.txt", FolderReadResult::ok), "");
    EXPECT_EQ(read("inner-link", FolderReadResult::ok), "app();");            // links that stay inside
    EXPECT_EQ(read("ui/up-link", FolderReadResult::ok), "<p>index</p>");
}

TEST_F(FolderFilesTest, NeverLeavesTheFolder) {
    // In escape-dir/outside.txt the last part is an ordinary file and the link sits in the middle,
    // so testing only the final name for a link would miss it.
    for (const char* path : {"../outside.txt", "ui/../../outside.txt", "escape-link", "escape-dir/outside.txt",
                             "abs-link", "/../outside.txt"})
        EXPECT_EQ(read(path, FolderReadResult::notFound), "") << path;
}

TEST_F(FolderFilesTest, AnswersNotFoundForWhatIsNoFile) {
    // "ui" exists but is a directory; "" and "/" both name the folder itself.
    for (const char* path : {"missing.txt", "ui", "", "/"})
        EXPECT_EQ(read(path, FolderReadResult::notFound), "") << path;
    std::vector<unsigned char> out;
    EXPECT_EQ(readFileInFolder((root / "nofolder").string(), "index.html", out), FolderReadResult::notFound);
}

TEST_F(FolderFilesTest, RefusesFilesOverTheCap) {
    std::vector<unsigned char> out;
    EXPECT_EQ(readFileInFolder(site, "ui/app.js", out, 6), FolderReadResult::ok); // exactly the cap
    // The file holds the 6 bytes "app();", so a cap of 5 is one short. out still has those bytes
    // from the call before, so the check below shows that a refusal clears it.
    EXPECT_EQ(readFileInFolder(site, "ui/app.js", out, 5), FolderReadResult::tooLarge);
    EXPECT_TRUE(out.empty());
}

TEST(FolderFiles, RequestPathsNameFilesInTheFolder) {
    EXPECT_EQ(folderPathOfRequest("/ui/app.js?v=2#x"), "ui/app.js");
    EXPECT_EQ(folderPathOfRequest("/my%20app.js"), "my app.js");
    // An escaped slash becomes a real separator, while malformed escapes stay as written. A
    // decoded NUL, which would end a C string early, empties the whole path.
    EXPECT_EQ(folderPathOfRequest("/a%2Fb"), "a/b");
    EXPECT_EQ(folderPathOfRequest("/bad%zz%4"), "bad%zz%4");
    EXPECT_EQ(folderPathOfRequest("/x%00.js"), "");
    EXPECT_EQ(folderPathOfRequest("///"), "");
}

} // namespace
