/*
 * Tests the download of an effect's content into its folder: the parallel fetches, the retries,
 * the checks on each file, the messages for the user and the marker that declares the content
 * installed. A test sets up routes on the local server, often replaces one with a faulty answer,
 * and then runs a job through install() or ContentStore::start. It judges the job by its message,
 * its counters, the server's request counts and what lies in the folder. Routes and planted files
 * must be in place before the job starts. The last test hashes files directly, without a server.
 */
#include "ContentFixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <limits>
#include <unistd.h>

using namespace quorvane::test;
using rack::ContentStore;

namespace
{
const juce::String W = "Glass Verb's content";

// Makes reproducible content. i * 13 alone would repeat every 256 bytes, so i / 509 shifts the
// pattern by one at each 509th byte, and misplaced blocks change the digest. Different seeds give
// files that differ at each position.
std::string bytesOf (size_t n, char seed)
{
    std::string s (n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = (char) (seed + (char) (i * 13 + i / 509));
    return s;
}

// Searches subfolders too, because a part file lies beside the file it will become.
juce::Array<juce::File> partFiles (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, true, "*.part");
}

// Builds the message shared by the failures after which a new try can go on. Only the detail
// differs, such as "HTTP 404 for x.bin".
juce::String retryMessage (const juce::String& detail)
{
    return W + " stopped downloading (" + detail + "). What arrived is kept: try again to go on from there.";
}
} // namespace

using ContentDownloads = ContentFixture;

TEST_F (ContentDownloads, fetchesAtMostFourAtOnceWithPercentEncodedUrls)
{
    std::vector<ListedFile> files;
    for (int i = 0; i < 10; ++i)
        files.push_back ({ "kit/f" + std::to_string (i) + ".bin", bytesOf (20000 + (size_t) i, (char) i) });
    // The accented letter is two bytes in UTF-8, C3 A9, and each is encoded by itself, so the
    // request asks for "a%20b%20%C3%A9.txt".
    files.push_back ({ "dir/a b \xc3\xa9.txt", "accented" });
    auto spec = serve ("many", files);
    spec.manifest += "?token=abc"; // a query is dropped from the file URLs

    // Every file answers slowly, so that the fetchers overlap.
    for (auto& f : files)
    {
        auto r = TestResponse::ok (f.data);
        r.delayMs = 300;
        server.route ("/c/many/" + encoded (f.path), r);
    }

    auto job = install (folder, spec);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (job->message, "");
    EXPECT_LE (server.maxOpenConnections(), 4);
    EXPECT_GE (server.maxOpenConnections(), 2) << "the files come in parallel";
    EXPECT_EQ (server.countRequests ("/c/many/dir/a%20b%20%C3%A9.txt"), 1);
    EXPECT_EQ (folder.getChildFile (juce::CharPointer_UTF8 ("dir/a b \xc3\xa9.txt")).loadFileAsString(), "accented");
    // Ten numbered files and the accented one make eleven, so no file was fetched twice.
    EXPECT_EQ (contentRequests(), 11);
    EXPECT_EQ (job->retries.load(), 0);
}

TEST_F (ContentDownloads, retriesAFileThatFailedOnceAndCountsItsBytesOnce)
{
    auto data = bytesOf (300000, 'r');
    auto spec = serve ("retry", { { "big.bin", data } });

    // The first answer breaks off half way: progress rises, falls back inside the job, and the
    // progress that users see must never fall.
    auto broken = TestResponse::ok (data.substr (0, data.size() / 2));
    // The answer promises 300000 bytes and ends after 150000, which the client can recognise as a
    // broken transfer.
    broken.declaredLength = (std::int64_t) data.size();
    server.failThenSucceed ("/c/retry/big.bin", 1, broken, TestResponse::ok (data));

    // The listener has to exist before the job starts, or it would miss the first reports.
    RecordingListener listener (*store, spec);
    auto job = install (folder, spec);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (job->message, "");
    EXPECT_EQ (job->retries.load(), 1);
    // The 150000 bytes of the broken attempt are taken back, otherwise the total would come to
    // 450000.
    EXPECT_EQ (job->done.load(), (juce::int64) data.size());
    EXPECT_EQ (server.countRequests ("/c/retry/big.bin"), 2);

    juce::int64 last = 0;
    for (auto& [f, status] : listener.seen)
    {
        EXPECT_GE (status.done, last);
        last = status.done;
    }
}

TEST_F (ContentDownloads, reportsEachFailureAsTheUserReadsIt)
{
    const auto good = bytesOf (5000, 'g');

    // One way for a job to fail. setUp prepares the server and the folder and returns what to
    // install, and message takes the folder because some texts contain its path.
    struct Case
    {
        const char* name;
        std::function<rack::ContentSpec (const std::string& route, const juce::File& dir)> setUp;
        std::function<juce::String (const juce::File& dir)> message;
    };

    const Case cases[] = {
        { "a digest that does not match",
          [&] (const std::string& r, const juce::File&) { return serve (r, { { "x.bin", good, sha256Of ("other") } }); },
          [] (const juce::File&) { return retryMessage ("x.bin doesn't match its checksum"); } },
        { "a body cut short",
          [&] (const std::string& r, const juce::File&)
          {
              auto spec = serve (r, { { "x.bin", good } });
              // 4999 of the 5000 listed bytes: the smallest shortfall must already count as
              // incomplete.
              auto shortBody = TestResponse::ok (good.substr (0, 4999));
              server.route ("/c/" + r + "/x.bin", shortBody);
              return spec;
          },
          [] (const juce::File&) { return retryMessage ("x.bin arrived incomplete"); } },
        { "a body longer than listed",
          [&] (const std::string& r, const juce::File&)
          {
              auto spec = serve (r, { { "x.bin", good } });
              server.route ("/c/" + r + "/x.bin", TestResponse::ok (good + std::string (1 << 20, 'z')));
              return spec;
          },
          [] (const juce::File&) { return retryMessage ("x.bin arrived incomplete"); } },
        { "a file the server does not have",
          [&] (const std::string& r, const juce::File&)
          {
              auto spec = serve (r, { { "x.bin", good } });
              // The file stays in the manifest and loses only its route, so the list arrives and
              // the fetch gets a 404.
              server.removeRoute ("/c/" + r + "/x.bin");
              return spec;
          },
          [] (const juce::File&) { return retryMessage ("HTTP 404 for x.bin"); } },
        { "no manifest",
          [&] (const std::string& r, const juce::File&) { return rack::ContentSpec { "1.0", server.url ("/c/" + r + "/none.json"), 0 }; },
          [] (const juce::File&) { return "Couldn't get the list of " + W + " from Quorvane. Check the connection and try again."; } },
        { "a manifest of another version",
          [&] (const std::string& r, const juce::File&) { auto s = serve (r, { { "x.bin", good } }, "2"); s.version = "2.0"; return s; },
          [] (const juce::File&) { return "The list of " + W + " is for version 2, not 2.0."; } },
        { "a symbolic link inside the folder that leads out",
          [&] (const std::string& r, const juce::File& dir)
          {
              auto outside = dir.getSiblingFile (dir.getFileName() + "-outside");
              outside.createDirectory();
              ::symlink (outside.getFullPathName().toRawUTF8(), dir.getChildFile ("link").getFullPathName().toRawUTF8());
              return serve (r, { { "link/x.bin", good } });
          },
          [] (const juce::File&) { return "The list of " + W + " names a file outside its folder (link/x.bin)."; } },
        { "a missing content folder with a subfolder to make",
          [&] (const std::string& r, const juce::File& dir)
          {
              dir.deleteRecursively();
              return serve (r, { { "sub/x.bin", good } });
          },
          [] (const juce::File& dir) { return "Couldn't make a folder for " + W + " in " + dir.getFullPathName() + "."; } },
        { "a missing content folder with a file directly inside",
          [&] (const std::string& r, const juce::File& dir)
          {
              dir.deleteRecursively();
              return serve (r, { { "x.bin", good } });
          },
          [] (const juce::File& dir) { return "Couldn't write " + W + " into " + dir.getFullPathName() + " (x.bin)."; } },
        { "a marker that cannot be replaced",
          [&] (const std::string& r, const juce::File& dir)
          {
              // A folder at the marker's path can't be replaced by a file. The content is called
              // y.bin because it does arrive in this case, while the common checks below demand
              // that x.bin doesn't exist.
              dir.getChildFile (".content.json").createDirectory();
              return serve (r, { { "y.bin", good } });
          },
          [] (const juce::File& dir) { return "Couldn't write " + dir.getChildFile (".content.json").getFullPathName() + "."; } },
        { "a file larger than the free space",
          [&] (const std::string& r, const juce::File&) { return serve (r, { { "huge.bin", "", {}, std::int64_t (1) << 40 } }); },
          [] (const juce::File&) { return "Not enough disk space for " + W + ": 1,099,512 MB to download, "; } },
    };

    // All cases run at once, each in a folder of its own.
    std::vector<std::pair<juce::File, rack::ContentSpec>> runs;
    int i = 0;
    for (auto& c : cases)
    {
        auto dir = home.getFolder().getChildFile ("data/case" + juce::String (i));
        dir.createDirectory();
        // setUp runs after the folder is made, since some cases plant things in it and others
        // delete it again.
        runs.push_back ({ dir, c.setUp ("case" + std::to_string (i), dir) });
        store->start (dir, runs.back().second, "Glass Verb");
        ++i;
    }

    // Each of these jobs must end as failed, so a single one that succeeds or hangs makes the wait
    // time out.
    ASSERT_TRUE (runMessageLoopUntil ([&]
    {
        for (auto& [dir, spec] : runs)
            if (store->getStatus (dir, spec).state != ContentStore::failed)
                return false;
        return true;
    }, 90000));

    for (size_t n = 0; n < runs.size(); ++n)
    {
        auto& [dir, spec] = runs[n];
        auto message = store->getStatus (dir, spec).message;
        auto expected = cases[n].message (dir);
        // Only the disk space case ends in a comma and a space. Its size is 2^40 bytes, or
        // 1,099,511.6 million, which is shown rounded as 1,099,512 MB.
        if (expected.endsWith (", "))
        {
            // The free space moves while other programs write: only its form is fixed.
            EXPECT_TRUE (message.startsWith (expected)) << message;
            auto free = message.fromFirstOccurrenceOf (expected, false, false);
            EXPECT_TRUE (free.endsWith (" MB free.") && free.upToFirstOccurrenceOf (" ", false, false).containsOnly ("0123456789,")) << message;
        }
        else
        {
            EXPECT_EQ (message, expected) << cases[n].name;
        }
        // existsAsFile is used because in the marker case a folder of this name is there by
        // design.
        EXPECT_FALSE (dir.getChildFile (".content.json").existsAsFile()) << cases[n].name;
        EXPECT_TRUE (partFiles (dir).isEmpty()) << cases[n].name;
        EXPECT_FALSE (dir.getChildFile ("x.bin").exists()) << cases[n].name;
    }

    // Jobs are found by the full path of their folder. Run 0 is the case with the wrong digest.
    auto digestRun = store->jobs.at (runs[0].first.getFullPathName());
    EXPECT_EQ (digestRun->retries.load(), 2) << "three attempts";
    EXPECT_EQ (server.countRequests ("/c/case0/x.bin"), 3);
    // Run 6 is the case with the link. The path is refused when the list is read, before a request
    // for the file is made.
    EXPECT_EQ (server.countRequests ("/c/case6/link/x.bin"), 0);
    EXPECT_TRUE (runs[6].first.getSiblingFile ("case6-outside").getChildFile ("x.bin").exists() == false);

    // A failed job keeps reporting until a new start replaces it.
    auto& [dir0, spec0] = runs[0];
    server.route ("/c/case0/x.bin", TestResponse::ok (good));
    store->start (dir0, spec0, "Glass Verb");
    // The new start must hide the old failure at once, so the status is read without waiting for
    // the job.
    EXPECT_EQ (store->getStatus (dir0, spec0).state, ContentStore::downloading);
}

TEST_F (ContentDownloads, aRetryAfterAFailureFetchesOnlyWhatDidNotArrive)
{
    std::vector<ListedFile> files { { "a.bin", bytesOf (30000, 'a') }, { "b.bin", bytesOf (30000, 'b') }, { "c.bin", bytesOf (30000, 'c') } };
    auto spec = serve ("again", files);
    server.route ("/c/again/b.bin", TestResponse::withStatus (503));

    auto job = install (folder, spec);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (store->getStatus (folder, spec).message, retryMessage ("HTTP 503 for b.bin"));

    server.route ("/c/again/b.bin", TestResponse::ok (files[1].data));
    job = install (folder, spec);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (job->message, "");
    EXPECT_EQ (server.countRequests ("/c/again/a.bin"), 1);
    EXPECT_EQ (server.countRequests ("/c/again/c.bin"), 1);
    // Three failed attempts in the first job and one good fetch in the second.
    EXPECT_EQ (server.countRequests ("/c/again/b.bin"), 4);
    EXPECT_EQ (store->getStatus (folder, spec).state, ContentStore::installed);
}

TEST_F (ContentDownloads, stopsMidDownloadLeavingNoMarkerAndNoPartFiles)
{
    std::vector<ListedFile> files;
    for (int i = 0; i < 6; ++i)
        files.push_back ({ "f" + std::to_string (i) + ".bin", bytesOf (200000, (char) i) });
    auto spec = serve ("stop", files);
    for (auto& f : files)
    {
        auto r = TestResponse::ok (f.data);
        r.hang = TestResponse::Hang::afterHeaders;
        // The server stalls after 150000 of 200000 bytes, so no file can finish and the fetchers
        // are still busy when the store goes.
        r.hangAfterBytes = 150000; // two whole read blocks
        server.route ("/c/stop/" + f.path, r);
    }

    store->start (folder, spec, "Glass Verb");
    // This shared pointer keeps the job readable after the store has been destroyed.
    auto job = store->jobs.begin()->second;
    // The sum is 524288 bytes. Three files stalled at 150000 give at most 450000, so reaching it
    // means that four files are in progress.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return job->done.load() >= 4 * 131072; }, 30000));
    EXPECT_FALSE (partFiles (folder).isEmpty());

    auto started = juce::Time::getMillisecondCounter();
    // Destroying the store must break off the stalled transfers and clean up. The limit of 8
    // seconds shows that it doesn't wait for the server.
    store.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 8000u);
    EXPECT_TRUE (partFiles (folder).isEmpty());
    EXPECT_FALSE (folder.getChildFile (".content.json").exists());
    // Being stopped is not a failure, so there is nothing to tell the user.
    EXPECT_EQ (job->message, "");
}

// A link waits at the path where the job puts its partial download. Opening that path for writing
// would follow the link and overwrite the file outside, so the job has to put a file of its own
// there.
TEST_F (ContentDownloads, writesThroughNoLinkPlantedAtThePartFile)
{
    auto outside = home.getFolder().getChildFile ("victim.txt");
    outside.replaceWithText ("untouched");
    auto data = bytesOf (10000, 'p');
    auto spec = serve ("link", { { "p.bin", data } });
    ::symlink (outside.getFullPathName().toRawUTF8(), folder.getChildFile ("p.bin.part").getFullPathName().toRawUTF8());

    auto job = install (folder, spec);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (job->message, "");
    EXPECT_EQ (outside.loadFileAsString(), "untouched");
    EXPECT_EQ (folder.getChildFile ("p.bin").getSize(), 10000);
    // Renaming the planted link into place would also give the right name, so the result must be a
    // file and not a link.
    EXPECT_FALSE (folder.getChildFile ("p.bin").isSymbolicLink());
}

TEST_F (ContentDownloads, keepsOnlyIntactFilesThatStandInTheirPlaceAndNeverWaitsOnOne)
{
    // Listed files in place: a link to an intact copy, and a FIFO where an empty file belongs.
    const auto data = bytesOf (10000, 'l');
    auto spec = serve ("inplace", { { "linked.bin", data }, { "empty.bin", "" } });
    // The copy has exactly the listed bytes. A check that followed the link would find the content
    // intact and skip the download, which the request count would show.
    ASSERT_TRUE (folder.getChildFile ("copy.bin").replaceWithData (data.data(), data.size()));
    ASSERT_EQ (::symlink ("copy.bin", folder.getChildFile ("linked.bin").getFullPathName().toRawUTF8()), 0);
    const auto fifo = folder.getChildFile ("empty.bin").getFullPathName();
    // Opening a FIFO for reading normally blocks until a writer comes, so a job that simply opened
    // the file to hash it would hang.
    ASSERT_EQ (::mkfifo (fifo.toRawUTF8(), 0644), 0);
    // Should the job wait on the FIFO for a writer, one comes at the end, so that it can end.
    struct Writer
    {
        // With O_NONBLOCK the open fails as long as nobody reads the FIFO. If a reader is waiting,
        // the open releases it and the close gives it the end of the file. The writer is a local,
        // so this happens before the fixture is torn down.
        ~Writer()
        {
            for (int i = 0; i < 10; ++i, juce::Thread::sleep (20))
                if (const int fd = ::open (path.toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
                    ::close (fd);
        }
        juce::String path;
    } writer { fifo };

    auto job = install (folder, spec, 20000);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (job->message, "");
    EXPECT_EQ (server.countRequests ("/c/inplace/linked.bin"), 1) << "a link is no file in place";
    EXPECT_EQ (server.countRequests ("/c/inplace/empty.bin"), 1);
    for (const auto* name : { "linked.bin", "empty.bin" })
    {
        struct stat info {};
        // lstat looks at the entry itself, where stat would follow a link and report the regular
        // file behind it.
        ASSERT_EQ (::lstat (folder.getChildFile (name).getFullPathName().toRawUTF8(), &info), 0) << name;
        EXPECT_TRUE (S_ISREG (info.st_mode)) << name;
    }
    EXPECT_EQ (folder.getChildFile ("linked.bin").getSize(), 10000);
}

TEST_F (ContentDownloads, checksTheFolderAgainBeforeMovingAFileIntoPlace)
{
    auto outside = home.getFolder().getChildFile ("elsewhere");
    outside.createDirectory();
    auto data = bytesOf (10000, 'm');
    auto spec = serve ("moved", { { "sub/x.bin", data } });

    // While the file is being fetched, its folder is moved out and a link put in its place.
    server.handle ("/c/moved/sub/x.bin", [this, outside, data] (const TestRequest&)
    {
        auto sub = folder.getChildFile ("sub");
        // The swap happens while the request is being answered, after the job has chosen its path,
        // so a check made only at the start would still take "sub" for a real folder.
        sub.moveFileTo (outside.getChildFile ("sub"));
        ::symlink (outside.getChildFile ("sub").getFullPathName().toRawUTF8(), sub.getFullPathName().toRawUTF8());
        return TestResponse::ok (data);
    });

    auto job = install (folder, spec);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (store->getStatus (folder, spec).message, "Couldn't write " + W + " into " + folder.getFullPathName() + " (sub/x.bin).");
    // The search finds partial files as well as finished ones, so neither kind may be left in the
    // folder that was moved out.
    EXPECT_TRUE (outside.getChildFile ("sub").findChildFiles (juce::File::findFiles, true).isEmpty());
}

TEST_F (ContentDownloads, stopsAtOnceWhenTheDiskIsFull)
{
    // A file-size limit makes writes past it fail as a full disk would.
    struct FileSizeLimit
    {
        explicit FileSizeLimit (rlim_t bytes)
        {
            ::getrlimit (RLIMIT_FSIZE, &saved);
            // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that
            // the job can handle, so this must come before the limit is lowered.
            previous = std::signal (SIGXFSZ, SIG_IGN);
            // Only the soft limit is lowered. The hard limit keeps its value, so that the
            // destructor may raise the soft one again.
            rlimit limit { bytes, saved.rlim_max };
            ::setrlimit (RLIMIT_FSIZE, &limit);
        }
        ~FileSizeLimit()
        {
            ::setrlimit (RLIMIT_FSIZE, &saved);
            std::signal (SIGXFSZ, previous);
        }
        rlimit saved {};
        void (*previous) (int) = nullptr;
    };

    auto spec = serve ("full", { { "big.bin", bytesOf (1 << 20, 'f') } });
    std::shared_ptr<ContentStore::Job> job;
    {
        // The limit holds for the whole process, so its scope covers just the job. The file of
        // 1048576 bytes runs into it at 200000.
        FileSizeLimit limit (200000);
        job = install (folder, spec);
    }
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (store->getStatus (folder, spec).message, "Couldn't write " + W + " into " + folder.getFullPathName() + " (the disk may be full).");
    // A full disk won't improve by asking again, so there is a single request and no retry, unlike
    // the failures of the network.
    EXPECT_EQ (job->retries.load(), 0);
    EXPECT_EQ (server.countRequests ("/c/full/big.bin"), 1);
    EXPECT_TRUE (partFiles (folder).isEmpty());
}

TEST (ContentHash, hashesFilesAndStopsWhenAsked)
{
    auto dir = juce::File::createTempFile ("hash");
    dir.createDirectory();
    auto empty = dir.getChildFile ("empty");
    empty.create();
    dir.getChildFile ("sub").createDirectory();
    const rack::ContentFolder content (dir);
    const auto hashOf = [&] (const juce::File& file)
    {
        rack::ContentFolder::Reader reader (content, file, std::numeric_limits<juce::int64>::max());
        return ContentStore::hashFile (reader);
    };
    // This is the SHA-256 of no bytes at all. An empty file thus has a digest, while the empty
    // string stands for a file that couldn't be hashed.
    EXPECT_EQ (hashOf (empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ (hashOf (dir.getChildFile ("missing")), "");
    EXPECT_EQ (hashOf (dir.getChildFile ("sub")), "") << "a folder";

    // A sparse file of 1 TiB would take hours to hash: an exit request must end it at once.
    auto huge = dir.getChildFile ("huge");
    huge.create();
    // truncate sets the length without writing data, so the file is huge to a reader and takes up
    // almost no space.
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), (off_t) 1 << 40), 0);

    // Runs the hash on a juce::Thread, because the exit request is made to the thread and hashFile
    // gets no other signal to stop. The result starts as "unset", so an empty string at the end
    // proves that the hash returned.
    struct Hasher : juce::Thread
    {
        explicit Hasher (std::function<juce::String()> h) : juce::Thread ("hasher"), hash (std::move (h)) {}
        void run() override { result = hash(); finished = true; }
        std::function<juce::String()> hash;
        juce::String result = "unset";
        std::atomic<bool> finished { false };
    } hasher ([&] { return hashOf (huge); });

    hasher.startThread();
    // The pause gives the hash time to get going, so that the request meets it in the middle of
    // its reading.
    juce::Thread::sleep (200);
    hasher.signalThreadShouldExit();
    // The result is a plain string written by the other thread, so it is read only after that
    // thread has ended.
    EXPECT_TRUE (hasher.waitForThreadToExit (20000));
    EXPECT_TRUE (hasher.finished.load());
    EXPECT_EQ (hasher.result, "");
    dir.deleteRecursively();
}
