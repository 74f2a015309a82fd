// The exported C interface: global configuration, opening rules, messages, the error buffer, the
// factory lookup, and the misuse that aborts.
#include "BridgeTestGuest.h"

#include "BridgeSettings.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

using quorvane::test::guestPath;
using quorvane::test::moduleError;
using quorvane::test::RecordingHost;

// Declared with C linkage so the name matches a function compiled as C; it takes a module path and
// answers 0 when all went well.
extern "C" int wclapBridgeUsedFromC (const char* path);

namespace
{
namespace fs = std::filesystem;

/** A temporary folder for bundle fixtures, removed at the end. */
struct TempDir
{
    // The process id keeps test processes running side by side apart, and the counter keeps apart
    // the several folders one test may hold at once.
    TempDir() : path (fs::temp_directory_path() / ("wclap-bridge-test-" + std::to_string (::getpid()) + "-" + std::to_string (counter++)))
    {
        fs::create_directories (path);
    }
    ~TempDir() { fs::remove_all (path); }
    static inline int counter = 0;
    fs::path path;
};

/** Why this thread's last open gave no handle, or "none" when it gave one. */
std::string lastOpenFailure()
{
    // Filled with '#' so the buffer has no terminator of its own: the text read back ends only
    // where wclap_get_error ended it. The null handle asks for this thread's last open instead of
    // a module's error.
    char buffer[512];
    std::memset (buffer, '#', sizeof (buffer));
    return wclap_get_error (nullptr, buffer, sizeof (buffer)) ? std::string (buffer) : std::string ("none");
}

/** Opens `path` and answers what reached standard error; closes a handle that opened. */
std::string openError (const char* path, bool* opened = nullptr, std::string* failure = nullptr)
{
    ::testing::internal::CaptureStderr();
    wclap_module* module = wclap_open (path);
    // The capture ends before the close below, so only what the open printed is answered.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (opened != nullptr)
        *opened = module != nullptr;
    // Read on success too, where it gives "none"; a caller can thus check that an open left no
    // reason behind.
    if (failure != nullptr)
        *failure = lastOpenFailure();
    if (module != nullptr)
        wclap_close (module);
    return err;
}

class BridgeInterface : public ::testing::Test
{
protected:
    // Each test starts configured with a limit of 250, even after one that left the bridge
    // de-initialised. A test has to close its handles, as a later call with another limit aborts
    // while one is open.
    void SetUp() override { ASSERT_TRUE (wclap_global_init (250)); }
};

// Linux lists one folder per thread of the process here.
size_t threadCount() { return size_t (std::distance (fs::directory_iterator ("/proc/self/task"), fs::directory_iterator())); }

TEST_F (BridgeInterface, InitIsIdempotentForOneLimitAndRebuildsForAnother)
{
    const size_t threads = threadCount();
    EXPECT_TRUE (wclap_global_init (250));
    EXPECT_EQ (threadCount(), threads) << "the same limit starts no second epoch thread";
    // Each different limit, 0 among them, is accepted because no handle is open; with one open the
    // same call aborts, as the death tests below show. The last call goes back to 250 for the
    // check with an open handle.
    EXPECT_TRUE (wclap_global_init (100));
    EXPECT_TRUE (wclap_global_init (0));
    EXPECT_TRUE (wclap_global_init (250));
    wclap_module* module = wclap_open (guestPath ("hostcalls32.wasm").c_str());
    ASSERT_NE (module, nullptr);
    EXPECT_TRUE (wclap_global_init (250)); // same limit: fine with an open handle
    EXPECT_TRUE (wclap_close (module));
}

TEST_F (BridgeInterface, DeinitTwiceIsHarmlessAndOpensFailUntilTheNextInit)
{
    wclap_global_deinit();
    // SetUp configured the bridge, so the first call has something to take down and this one finds
    // nothing left.
    wclap_global_deinit();
    // Starts as true, so the false expected below must come from the open.
    bool opened = true;
    std::string failure;
    EXPECT_EQ (openError (guestPath ("hostcalls32.wasm").c_str(), &opened, &failure),
               "WASM engine not configured - did wclap_global_init() succeed?\n");
    EXPECT_FALSE (opened);
    EXPECT_EQ (failure, "WASM engine not configured - did wclap_global_init() succeed?");
    // Checks that a de-init is not final: the same file opens again after a new init.
    ASSERT_TRUE (wclap_global_init (250));
    EXPECT_EQ (openError (guestPath ("hostcalls32.wasm").c_str(), &opened), "");
    EXPECT_TRUE (opened);
}

TEST_F (BridgeInterface, OpensBundleFoldersAndModuleFilesAndNamesWhatFailed)
{
    // One folder for each kind of failure: no module.wasm, an empty one, and one with bytes that
    // don't validate. noentry.wasm also goes into `empty`, which still has no module.wasm.
    TempDir empty, emptyFile, broken;
    std::ofstream (emptyFile.path / "module.wasm").flush();
    const std::string bundle = guestPath ("hostcalls_bundle32.wclap");
    const std::string noEntry = (empty.path / "noentry.wasm").string();
    {
        // The magic number and version 1 make the smallest valid module. It has no sections and so
        // no exports, which lets it pass validation and fail only at the search for clap_entry.
        const unsigned char header[] = { 0, 'a', 's', 'm', 1, 0, 0, 0 };
        std::ofstream (noEntry, std::ios::binary).write (reinterpret_cast<const char*> (header), sizeof (header));
        // The same header with two bytes behind it that form no valid section, so validation
        // itself fails.
        const unsigned char cut[] = { 0, 'a', 's', 'm', 1, 0, 0, 0, 0xff, 0xff };
        std::ofstream (broken.path / "module.wasm", std::ios::binary).write (reinterpret_cast<const char*> (cut), sizeof (cut));
    }
    // Each failure prints one line; the thread keeps it, with the system's reason where there is
    // one, and marks the failures that are the file's own.
    struct Case
    {
        const char* name;
        std::string path;
        bool opens;
        std::string message;
        std::string failure;
    };
    // The folder without module.wasm and the empty file print the same line and differ only in the
    // kept reason. The first carries the system's answer and no marker; the second is the file's
    // own fault and starts with WCLAP_INVALID_MODULE.
    const Case cases[] = {
        { "a bundle folder", bundle, true, "", "none" },
        { "a bundle folder with a trailing slash", bundle + "/", true, "", "none" },
        { "a module file", guestPath ("hostcalls64.wasm"), true, "", "none" },
        { "a folder without module.wasm", empty.path.string(), false, "Couldn't read WASM file\n",
          "Couldn't read WASM file (Is a directory)" },
        { "an empty module.wasm", emptyFile.path.string(), false, "Couldn't read WASM file\n",
          WCLAP_INVALID_MODULE "Couldn't read WASM file (the file is empty)" },
        { "a path that does not exist", "/nonexistent/x.wclap", false, "Couldn't open ?.wclap/module.wasm or ?.wclap\n",
          "Couldn't open ?.wclap/module.wasm or ?.wclap (No such file or directory)" },
        { "a module without clap_entry", noEntry, false, "clap_entry not exported\n",
          WCLAP_INVALID_MODULE "clap_entry not exported" },
    };
    for (const auto& c : cases)
    {
        bool opened = false;
        std::string failure;
        EXPECT_EQ (openError (c.path.c_str(), &opened, &failure), c.message) << c.name;
        EXPECT_EQ (opened, c.opens) << c.name;
        EXPECT_EQ (failure, c.failure) << c.name;
    }
    // True to begin with, so that the null path has to reset it.
    bool opened = true;
    std::string failure;
    EXPECT_EQ (openError (nullptr, &opened, &failure), "WCLAP path was null\n");
    EXPECT_FALSE (opened);
    EXPECT_EQ (failure, "WCLAP path was null");

    // Bytes that don't validate: the runtime's own reason, marked as the file's.
    const auto printed = openError (broken.path.c_str(), &opened, &failure);
    EXPECT_FALSE (opened);
    // The wording is the runtime's, so only the marker is compared here, and below that the
    // printed line is the kept reason without the marker and with a line end.
    EXPECT_EQ (failure.substr (0, std::strlen (WCLAP_INVALID_MODULE)), WCLAP_INVALID_MODULE) << failure;
    EXPECT_EQ (printed, failure.substr (std::strlen (WCLAP_INVALID_MODULE)) + "\n");
}

TEST_F (BridgeInterface, TheReasonAnOpenGaveNoHandleIsKeptForItsThreadUntilItsNextOpen)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ (wclap_open ("/nonexistent/x.wclap"), nullptr);
    ::testing::internal::GetCapturedStderr();
    const std::string reason = "Couldn't open ?.wclap/module.wasm or ?.wclap (No such file or directory)";
    EXPECT_EQ (lastOpenFailure(), reason);
    EXPECT_EQ (lastOpenFailure(), reason) << "reading it leaves it";

    // Cut to the buffer and terminated as a module's error is; nothing written for a size of 0.
    char buffer[16];
    std::memset (buffer, '#', sizeof (buffer));
    // Eight bytes hold the seven characters of "Couldn'" and the terminator.
    EXPECT_TRUE (wclap_get_error (nullptr, buffer, 8));
    EXPECT_EQ (std::string (buffer, 8), std::string ("Couldn'\0", 8));
    EXPECT_EQ (buffer[8], '#');
    // Still true: the answer says that there is a failure, not that any text was copied.
    EXPECT_TRUE (wclap_get_error (nullptr, nullptr, 0));

    // Another thread has its own: none before it opens, and its failure is not this thread's.
    std::string otherBefore, otherAfter;
    // The thread asks before and after its own failing open. Its answers go into strings that are
    // compared only after the join, so the two threads never touch them at the same time.
    std::thread other ([&] {
        otherBefore = lastOpenFailure();
        ::testing::internal::CaptureStderr();
        // A null path fails without any file and with a reason unlike this thread's, so a mix-up
        // between the two would show.
        wclap_open (nullptr);
        ::testing::internal::GetCapturedStderr();
        otherAfter = lastOpenFailure();
    });
    other.join();
    EXPECT_EQ (otherBefore, "none");
    EXPECT_EQ (otherAfter, "WCLAP path was null");
    // The other thread's failure came later and still did not replace this one.
    EXPECT_EQ (lastOpenFailure(), reason);

    // The next open of this thread that gives a handle clears it.
    wclap_module* module = wclap_open (guestPath ("hostcalls32.wasm").c_str());
    ASSERT_NE (module, nullptr);
    std::memset (buffer, '#', sizeof (buffer));
    EXPECT_FALSE (wclap_get_error (nullptr, buffer, sizeof (buffer)));
    EXPECT_EQ (buffer[0], '#') << "no failure leaves the buffer as it was";
    wclap_close (module);
}

TEST_F (BridgeInterface, AModuleWhoseEntryFailsStillGivesAHandleWithItsError)
{
    // Two kinds of failure with one text each: no usable entry, or an init() that did not succeed.
    // A trap inside init() reads the same as a false from it.
    const struct
    {
        const char* file;
        const char* error;
    } cases[] = {
        { "bridge_nullentry.wasm", "clap_entry is NULL" },
        { "hostcalls_starttrap32.wasm", "clap_entry is NULL" }, // _initialize trapped: no entry
        { "hostcalls_initfail32.wasm", "clap_entry::init() returned false" },
        { "hostcalls_inittrap32.wasm", "clap_entry::init() returned false" },
    };
    for (const auto& c : cases)
    {
        ::testing::internal::CaptureStdout(); // the runtime's trap message
        wclap_module* module = wclap_open (guestPath (c.file).c_str());
        ::testing::internal::GetCapturedStdout();
        // Unlike a file that can't be opened or validated, these give a handle. The error is
        // therefore asked from the module, and the handle has to be closed like any other.
        ASSERT_NE (module, nullptr) << c.file;
        EXPECT_EQ (moduleError (module), c.error) << c.file;
        wclap_close (module);
    }
}

TEST_F (BridgeInterface, AModuleWhoseInstanceFailsGivesAHandleWithTheGroupsError)
{
    ::testing::internal::CaptureStderr();
    wclap_module* module = wclap_open (guestPath ("bridge_nomalloc.wasm").c_str());
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE (module, nullptr);
    EXPECT_EQ (moduleError (module), "malloc not exported");
    // The handle of a failed instance still takes calls: the factory lookup answers null, and the
    // version is a readable struct of zeros, not a null pointer.
    EXPECT_EQ (wclap_get_factory (module, CLAP_PLUGIN_FACTORY_ID), nullptr);
    const clap_version_t* version = wclap_version (module);
    EXPECT_EQ (version->major + version->minor + version->revision, 0u);
    wclap_close (module);
}

TEST_F (BridgeInterface, ErrorTextsAreCutToTheBufferAndAlwaysTerminated)
{
    wclap_module* failed = wclap_open (guestPath ("hostcalls_initfail32.wasm").c_str());
    // Open beside the failed module, to show that an error belongs to its handle and does not
    // reach the other.
    wclap_module* healthy = wclap_open (guestPath ("hostcalls32.wasm").c_str());
    ASSERT_NE (failed, nullptr);
    ASSERT_NE (healthy, nullptr);

    char buffer[16];
    std::memset (buffer, '#', sizeof (buffer));
    // Room for the seven characters of "clap_en" and the terminator.
    EXPECT_TRUE (wclap_get_error (failed, buffer, 8));
    EXPECT_EQ (std::string (buffer, 8), std::string ("clap_en\0", 8));
    EXPECT_EQ (buffer[8], '#') << "nothing written past the size";

    std::memset (buffer, '#', sizeof (buffer));
    // A size of 1 has room for the terminator alone, which makes the text empty but still an
    // answer of true.
    EXPECT_TRUE (wclap_get_error (failed, buffer, 1));
    EXPECT_EQ (buffer[0], '\0');
    EXPECT_EQ (buffer[1], '#');

    std::memset (buffer, '#', sizeof (buffer));
    // With a size of 0 nothing is written, whether or not there is a buffer; true still tells that
    // the module has an error.
    EXPECT_TRUE (wclap_get_error (failed, buffer, 0));
    EXPECT_TRUE (wclap_get_error (failed, nullptr, 0));
    EXPECT_EQ (buffer[0], '#');

    EXPECT_FALSE (wclap_get_error (healthy, buffer, sizeof (buffer)));
    EXPECT_EQ (buffer[0], '#') << "no error leaves the buffer as it was";

    wclap_close (failed);
    wclap_close (healthy);
}

TEST_F (BridgeInterface, TheFactoryIsAnsweredOnlyForThePluginFactoryIdAndOnce)
{
    for (const char* file : { "hostcalls32.wasm", "hostcalls64.wasm", "hostcalls_shared32.wasm" })
    {
        wclap_module* module = wclap_open (guestPath (file).c_str());
        ASSERT_NE (module, nullptr) << file;
        // Another factory's id and a null id are both answered with null, before and without harm
        // to the lookup of the plug-in factory below.
        EXPECT_EQ (wclap_get_factory (module, "clap.preset-discovery-factory/2"), nullptr) << file;
        EXPECT_EQ (wclap_get_factory (module, nullptr), nullptr) << file;
        const auto* factory = wclap_get_factory (module, CLAP_PLUGIN_FACTORY_ID);
        EXPECT_NE (factory, nullptr) << file;
        // A second lookup gives the same pointer, not a new factory.
        EXPECT_EQ (wclap_get_factory (module, CLAP_PLUGIN_FACTORY_ID), factory) << file;
        const clap_version_t* version = wclap_version (module);
        EXPECT_EQ (version->major, 1u);
        EXPECT_EQ (version->minor, 2u);
        EXPECT_EQ (version->revision, 7u);
        wclap_close (module);
    }
    const clap_version_t* bridge = wclap_bridge_version();
    // The three parts in one number: 1 * 10000 + 2 * 100 + 7 for 1.2.7.
    EXPECT_EQ (bridge->major * 10000 + bridge->minor * 100 + bridge->revision, 10207u);
}

TEST_F (BridgeInterface, IsCallableFromC)
{
    EXPECT_EQ (wclapBridgeUsedFromC (guestPath ("hostcalls64.wasm").c_str()), 0);
}

TEST_F (BridgeInterface, SetStringsTakesNullAsEmpty)
{
    wclap_set_strings ("id.", "pre ", " post");
    EXPECT_EQ (wclap_bridge::pluginIdPrefix, "id.");
    EXPECT_EQ (wclap_bridge::pluginNamePrefix, "pre ");
    EXPECT_EQ (wclap_bridge::pluginNameSuffix, " post");
    // Besides testing null, this puts the process-wide strings back to empty, so the prefixes
    // don't reach the tests that run afterwards.
    wclap_set_strings (nullptr, nullptr, nullptr);
    EXPECT_EQ (wclap_bridge::pluginIdPrefix, "");
    EXPECT_EQ (wclap_bridge::pluginNamePrefix, "");
    EXPECT_EQ (wclap_bridge::pluginNameSuffix, "");
}

TEST_F (BridgeInterface, OpensAndClosesManyTimesAtEveryWidth)
{
    // Declared outside the loops so that it outlives every guest whose plug-in was created with
    // it.
    RecordingHost host;
    for (int round = 0; round < 20; ++round)
        for (const char* file : { "hostcalls32.wasm", "hostcalls64.wasm", "hostcalls_shared32.wasm" })
        {
            quorvane::test::OpenGuest guest (file);
            ASSERT_NE (guest.module, nullptr) << file;
            ASSERT_TRUE (guest.createPlugin ("test.hostcalls.timer", host)) << file;
            guest.runScenario();
        }
    // 20 rounds with three files each, and one timer registered per run, make 60.
    EXPECT_EQ (host.callsStartingWith ("timer_support.register_timer").size(), 60u);
}

//==================================================================================================
// Misuse ends the process with one line on standard error.

class BridgeMisuseDeathTest : public BridgeInterface
{
protected:
    void SetUp() override
    {
        // The bridge runs an epoch thread, and a plain fork would carry over only the calling
        // thread. This style starts the test program anew for the dying statement, so the child
        // goes through SetUp and has an engine of its own.
        GTEST_FLAG_SET (death_test_style, "threadsafe");
        BridgeInterface::SetUp();
    }
};

TEST_F (BridgeMisuseDeathTest, ReconfiguringOrDeinitialisingWithOpenHandlesAborts)
{
    // The handle is left open on purpose: it exists only in the child, which ends here. The limit
    // must differ from SetUp's 250, as the same one is accepted with open handles.
    EXPECT_DEATH (
        {
            wclap_open (guestPath ("hostcalls32.wasm").c_str());
            wclap_global_init (100);
        },
        "^Tried to reconfigure WCLAP bridge while WCLAPs are still active\n");
    // De-initialising has no such exception: any open handle makes it abort.
    EXPECT_DEATH (
        {
            wclap_open (guestPath ("hostcalls32.wasm").c_str());
            wclap_global_deinit();
        },
        "^Tried to de-init WCLAP bridge while WCLAPs are still active\n");
}

TEST_F (BridgeMisuseDeathTest, ANullHandleAborts)
{
    // wclap_get_error is not among these calls, because there a null handle has a meaning: this
    // thread's last open.
    EXPECT_DEATH (wclap_close (nullptr), "^null WCLAP pointer\n");
    EXPECT_DEATH (wclap_version (nullptr), "^null WCLAP pointer\n");
    EXPECT_DEATH (wclap_get_factory (nullptr, CLAP_PLUGIN_FACTORY_ID), "^null WCLAP pointer\n");
}
} // namespace
