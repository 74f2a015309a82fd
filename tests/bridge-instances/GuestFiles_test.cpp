// The host folders a guest sees: a wasm32-wasi guest reads its bundle and writes its var folder and
// reaches nothing outside them; guest paths map onto host paths only inside their folder.
#include "GuestModules.h"
#include "MemoryArena.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvane::test
{
namespace
{
namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, because the stream iterator then equals the
// end iterator at once. Comparing with non-empty text therefore also proves that the file exists.
std::string slurp (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// Each test gets its own temporary folder. The guest sees root/var as its writable folder, while
// root/secret.txt lies one level above it as the target that no guest path may reach.
class GuestFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name keep test programs that run side by side out of each
        // other's folders.
        root = fs::temp_directory_path() / ("instances-files-" + std::to_string (::getpid()) + "-"
                                            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended before TearDown may have left this folder behind; removing a folder
        // that doesn't exist is no error.
        fs::remove_all (root);
        fs::create_directories (root / "var");
        std::ofstream (root / "secret.txt") << "secret";
        // The text of the path "/var/link" stays inside the folder and only the link's target lies
        // outside, so looking at ".." parts alone would not refuse it.
        fs::create_symlink (root / "secret.txt", root / "var" / "link");
        bundle = guestPath ("instances32.wclap");
        const std::string var = (root / "var").string();
        // The folders are given in the order plugin, presets, cache, var; the two nulls leave
        // presets and cache hidden from the guest.
        module = std::make_unique<OpenedModule> (readBinary (bundle + "/module.wasm"), true,
                                                 GuestDirs { bundle.c_str(), nullptr, nullptr, var.c_str() });
        ASSERT_TRUE (module->initialised) << module->error();
        // The pool works on the raw instance pointer, so it is made only after the module has
        // initialised. When the assertion above fails, this pointer stays null and TearDown still
        // works.
        arenas = std::make_unique<Pool> (module->instance.get());
    }

    void TearDown() override
    {
        // The pool goes before the module because it holds a raw pointer to the module's instance.
        arenas.reset();
        module.reset();
        fs::remove_all (root);
    }

    /** The guest's readFile: the bytes read, or nullopt when the guest could not open the file. */
    std::optional<std::string> guestRead (const std::string& path)
    {
        // The path and the buffer belong to this scoped use, so the result must be copied to a
        // host string before the use ends; the return statement does that.
        auto use = arenas->scoped();
        const auto pathAddress = use.copyString (path);
        const auto buffer = use.reserve (256, 1);
        // The cast keeps the low 32 bits and restores their sign: a guest result of -1 may arrive
        // as 4294967295 in the 64-bit value, which would not count as negative below.
        const auto n = static_cast<int32_t> (call (*module->instance, module->entryFunction (2),
                                                   { i32v (pathAddress), i32v (buffer), i32v (256) }));
        if (n < 0)
            return std::nullopt;
        return std::string (static_cast<const char*> (module->instance->wasmMemory (buffer, n)), n);
    }

    bool guestWrite (const std::string& path, const std::string& text)
    {
        // One scoped use holds both strings, so the second copy can't land on the first before the
        // guest has read them.
        auto use = arenas->scoped();
        const auto pathAddress = use.copyString (path), textAddress = use.copyString (text);
        // call() also gives 0 after a failed call, so true alone doesn't prove a write; the tests
        // compare the host file and the module's error as well.
        return call (*module->instance, module->entryFunction (3), { i32v (pathAddress), i32v (textAddress) }) == 0;
    }

    using Pool = wclap::MemoryArenaPool<wclap::Instance, false>;
    fs::path root;
    std::string bundle;
    std::unique_ptr<OpenedModule> module;
    // Declared after the module, so it is also destroyed before it.
    std::unique_ptr<Pool> arenas;
};

TEST_F (GuestFiles, ReadsItsBundleAndNothingOutsideIts_Folders)
{
    const struct
    {
        const char* path;
        std::optional<std::string> content;
    } cases[] = {
        { "/plugin.wclap/data.txt", "plugin data\n" },
        { "/plugin.wclap/../instances64.wasm", std::nullopt },
        { "/var/../secret.txt", std::nullopt },
        { "/var/link", std::nullopt }, // a symbolic link out of the folder
        { "/etc/hostname", std::nullopt },
        { "/presets/anything", std::nullopt }, // a folder the module was not given
        { "data.txt", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ (guestRead (c.path), c.content) << c.path;
    // A refused path is an ordinary answer to the guest and must not be recorded as an error of
    // the module.
    EXPECT_EQ (module->error(), "");
}

TEST_F (GuestFiles, WritesOnlyIntoItsWritableFolders)
{
    EXPECT_TRUE (guestWrite ("/var/out.txt", "written by the guest"));
    EXPECT_EQ (slurp (root / "var" / "out.txt"), "written by the guest");
    EXPECT_EQ (guestRead ("/var/out.txt"), "written by the guest");

    EXPECT_FALSE (guestWrite ("/plugin.wclap/new.txt", "x")); // the bundle is read-only
    // The refusal is checked on the host too, since the guest's answer alone would not show a file
    // created before the failure.
    EXPECT_FALSE (fs::exists (fs::path (bundle) / "new.txt"));
    EXPECT_FALSE (guestWrite ("/var/../escaped.txt", "x"));
    EXPECT_FALSE (fs::exists (root / "escaped.txt"));
    EXPECT_FALSE (guestWrite ("/var/link", "overwritten"));
    EXPECT_EQ (slurp (root / "secret.txt"), "secret");
    EXPECT_EQ (module->error(), "");
}

//==================================================================================================
TEST (MapPath, MapsGuestPathsOnlyInsideTheirFolder)
{
    // Null bytes give groups without a module, which is enough to ask for path mapping. One folder
    // has a trailing slash and one has none; both must join with a single slash, as in "/tmp/v/x"
    // and "/tmp/p/a/b.txt".
    const wclap_wasmtime::InstanceGroup noPlugin (nullptr, 0, nullptr, "/tmp/p", nullptr, "/tmp/v/");
    const wclap_wasmtime::InstanceGroup withPlugin (nullptr, 0, "/b/x.wclap", nullptr, "/tmp/c", nullptr);
    const struct
    {
        const wclap_wasmtime::InstanceGroup& group;
        // A std::string, because one case has a zero byte inside its 14 characters and a C string
        // would end there. The rows expect ".." to be judged by depth: "a/../b" returns to the
        // folder and passes unchanged, while "a/../../x" climbs above it and gives nullopt.
        std::string guestPath;
        std::optional<std::string> hostPath;
    } cases[] = {
        { noPlugin, "/presets/a/b.txt", "/tmp/p/a/b.txt" },
        { noPlugin, "/presets/", "/tmp/p/" },
        { noPlugin, "/presets/a/../b", "/tmp/p/a/../b" },
        { noPlugin, "/presets/./a/..", "/tmp/p/./a/.." },
        { noPlugin, "/var/x", "/tmp/v/x" },
        { noPlugin, "/presets/..", std::nullopt },
        { noPlugin, "/presets/../x", std::nullopt },
        { noPlugin, "/presets/a/../../x", std::nullopt },
        { noPlugin, "/presets/./../x", std::nullopt },
        { noPlugin, "/presets//etc/hosts", std::nullopt },
        { noPlugin, "/presets", std::nullopt },
        { noPlugin, "presets/a", std::nullopt },
        { noPlugin, "/Presets/a", std::nullopt },
        { noPlugin, "/cache/a", std::nullopt },
        { noPlugin, "/plugin.wclap/module.wasm", std::nullopt },
        { noPlugin, "/other/a", std::nullopt },
        { noPlugin, std::string ("/presets/..\0/x", 14), std::nullopt }, // the host would see "/tmp/p/.."
        { withPlugin, "/plugin.wclap/module.wasm", "/b/x.wclap/module.wasm" },
        { withPlugin, "/cache/a", "/tmp/c/a" },
        { withPlugin, "/presets/a", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.group.mapPath (c.guestPath), c.hostPath) << c.guestPath;
}
} // namespace
} // namespace quorvane::test
