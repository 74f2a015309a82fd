/*
 * Runs the content store against a second process that holds the folder's install lock. Each
 * waiting test serves a manifest, starts the holder under an independently computed lock name, and
 * only then starts the store's job, so the job is sure to find the lock taken. The outcomes
 * covered are the other process finishing, its making no progress, and the store being destroyed
 * during the wait.
 */
#include "ContentFixture.h"

using namespace quorvane::test;
using rack::ContentStore;

namespace
{
// The lock's name worked out apart from the store: the 64-bit hash h = 101 h + c over the code
// points of the folder's full path, in lower-case hex.
juce::String expectedLockName (const juce::File& folder)
{
    // Unsigned arithmetic wraps modulo 2^64, so long paths are well defined. For "/a" the steps
    // give 47, then 47 * 101 + 97 = 4844, printed as "12ec".
    std::uint64_t h = 0;
    for (auto p = folder.getFullPathName().getCharPointer(); ! p.isEmpty(); ++p)
        h = h * 101 + (std::uint64_t) *p;
    // Sixteen hex digits hold any 64-bit value, and one more char holds the terminator.
    char hex[17];
    std::snprintf (hex, sizeof (hex), "%llx", (unsigned long long) h);
    return "quorvane.orlix.content." + juce::String (hex);
}

/** Another process holding the folder's lock for as long as this object lives. */
struct OtherProcess
{
    explicit OtherProcess (const juce::String& lockName)
    {
        if (! child.start (juce::StringArray { CONTENT_LOCK_HOLDER, lockName }, juce::ChildProcess::wantStdOut))
            return;
        char buffer[16] = {};
        // Reading six bytes waits for the holder's report, so the lock is already held when the
        // constructor returns. A holder that prints "busy" and a newline supplies only five bytes,
        // which leaves `locked` false.
        locked = child.readProcessOutput (buffer, 6) == 6 && juce::String (buffer, 6) == "locked";
    }

    // Waiting after the kill lets the system release the lock before another test needs it; the
    // holder would otherwise sleep for two minutes.
    ~OtherProcess() { child.kill(); child.waitForProcessToFinish (5000); }

    juce::ChildProcess child;
    bool locked = false;
};
} // namespace

using ContentLock = ContentFixture;

TEST_F (ContentLock, namesTheLockByTheFolder)
{
    // The second name has a two-byte and a four-byte UTF-8 character, so hashing bytes or UTF-16
    // units instead of code points would give another result.
    for (auto name : { "Glass Verb", "a b \xc3\xa9 \xf0\x9f\x8e\xb9" })
    {
        auto f = folder.getSiblingFile (juce::CharPointer_UTF8 (name));
        EXPECT_EQ (ContentStore::Job::lockName (f), expectedLockName (f)) << name;
    }
}

TEST_F (ContentLock, waitsForAnotherProcessShowingItsProgressAndEndsWhenItHasInstalled)
{
    std::string a (40000, 'a'), b (60000, 'b');
    auto spec = serve ("shared", { { "a.bin", a }, { "b.bin", b } });

    OtherProcess other (expectedLockName (folder));
    ASSERT_TRUE (other.locked);

    store->start (folder, spec, "Glass Verb");
    // The shared pointer keeps the job readable after the store has dropped it from `jobs`.
    auto job = store->jobs.begin()->second;
    // The total is 40000 + 60000 from the manifest, known while the lock is still held elsewhere.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return job->total.load() == 100000; }, 30000));

    // The other process finishes a file, then writes its marker.
    folder.getChildFile ("b.bin").replaceWithText (b);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return store->getStatus (folder, spec).done == 60000; }, 30000));
    EXPECT_EQ (store->getStatus (folder, spec).state, ContentStore::downloading);

    folder.getChildFile ("a.bin").replaceWithText (a);
    // The marker comes after both files are whole, and its version matches the spec's. The holder
    // keeps the lock throughout, so the job has to end on the marker and not on getting the lock.
    folder.getChildFile (".content.json").replaceWithText ("{\"version\":\"1.0\"}");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return store->jobs.empty(); }, 30000));
    EXPECT_EQ (job->state.load(), ContentStore::installed);
    EXPECT_EQ (contentRequests(), 0) << "the files came from the other process";
}

TEST_F (ContentLock, givesUpOnAProcessThatHoldsTheLockWithoutProgress)
{
    auto spec = serve ("stuck", { { "a.bin", std::string (1000, 'a') } });
    OtherProcess other (expectedLockName (folder));
    ASSERT_TRUE (other.locked);

    // Set before install() starts the job, and far below that helper's 60-second timeout.
    store->lockPatienceMs = 2500;
    auto job = install (folder, spec);
    ASSERT_NE (job, nullptr);
    EXPECT_EQ (store->getStatus (folder, spec).message,
               "Another program is installing Glass Verb's content and has stopped making progress. Close it and try again.");
    EXPECT_EQ (contentRequests(), 0);
}

TEST_F (ContentLock, stopsPromptlyWhileWaitingForTheLock)
{
    auto spec = serve ("waiting", { { "a.bin", std::string (1000, 'a') } });
    OtherProcess other (expectedLockName (folder));
    ASSERT_TRUE (other.locked);

    store->start (folder, spec, "Glass Verb");
    auto job = store->jobs.begin()->second;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return job->total.load() == 1000; }, 30000));

    auto started = juce::Time::getMillisecondCounter();
    // The holder is still alive here, so the job must give up its wait instead of outlasting the
    // lock. The test's own pointer keeps the job valid for the message check, where an empty text
    // means that stopping is not reported as a failure.
    store.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 8000u);
    EXPECT_EQ (job->message, "");
    EXPECT_FALSE (folder.getChildFile (".content.json").exists());
}
