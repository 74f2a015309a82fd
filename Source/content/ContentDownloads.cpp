// The file downloads of one content job: up to four threads, three attempts per file, every file
// hashed as it arrives and moved into place only once its size and digest are right.
#include "content/ContentStore.h"

#include "catalog/BackgroundWork.h"

#include "content/Sha256.h"

namespace rack
{
namespace
{
constexpr int maxFetchers = 4;
constexpr int attemptsPerFile = 3;
constexpr int readBlockBytes = 65536;

/** Cancels a transfer when the thread that runs it is asked to exit, so that a blocked connect or
    read returns at once. Registered by the transferring thread; `exitSignalSent` runs on the
    thread that signals. */
juce::String percentEncoded (const juce::String& path)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    juce::String out;
    for (auto* p = path.toRawUTF8(); *p != 0; ++p)
    {
        auto c = (unsigned char) *p;
        auto plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                     || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            out << (char) c;
        else
            out << '%' << hex[c >> 4] << hex[c & 15];
    }
    return out;
}
} // namespace

/** One of a job's download threads: takes the next entry, fetches it with up to three attempts,
    and stops all fetchers at the first file that cannot be had. */
class ContentStore::Job::Fetcher : public juce::Thread
{
public:
    Fetcher (Job& j, const std::vector<ContentEntry>& e, std::atomic<size_t>& n, std::atomic<bool>& s, juce::CriticalSection& l, juce::String& err)
        : juce::Thread ("Quorvane content download"), job (j), entries (e), next (n), stop (s), lock (l), error (err)
    {
    }

    ~Fetcher() override { stopThread (-1); }

    void run() override
    {
        while (! threadShouldExit() && ! stop.load())
        {
            auto index = next++;
            if (index >= entries.size())
                return;

            auto& entry = entries[index];
            juce::String message;
            auto outcome = Fetched::retry;

            for (int attempt = 1; attempt <= attemptsPerFile && outcome == Fetched::retry; ++attempt)
            {
                if (stop.load())
                    return;

                if (attempt > 1)
                {
                    wait (attempt == 2 ? 1000 : 3000);
                    if (threadShouldExit())
                        return;
                    ++job.retries;
                }

                outcome = job.fetch (entry, message);
            }

            if (outcome == Fetched::cancelled)
                return;

            if (outcome != Fetched::ok)
            {
                const juce::ScopedLock sl (lock);
                if (! stop.exchange (true))
                    error = message;
                return;
            }
        }
    }

private:
    Job& job;
    const std::vector<ContentEntry>& entries;
    std::atomic<size_t>& next;
    std::atomic<bool>& stop;
    juce::CriticalSection& lock;
    juce::String& error;
};

juce::String ContentStore::Job::fetchAll (const std::vector<ContentEntry>& entries)
{
    if (entries.empty())
        return {};

    std::atomic<size_t> next { 0 };
    std::atomic<bool> stop { false };
    juce::CriticalSection lock;
    juce::String error;

    std::vector<std::unique_ptr<Fetcher>> fetchers;
    for (size_t i = 0; i < std::min (entries.size(), (size_t) maxFetchers); ++i)
    {
        fetchers.push_back (std::make_unique<Fetcher> (*this, entries, next, stop, lock, error));
        fetchers.back()->startThread();
    }

    auto* self = juce::Thread::getCurrentThread();
    bool told = false;

    for (;;)
    {
        auto running = std::any_of (fetchers.begin(), fetchers.end(), [] (auto& f) { return f->isThreadRunning(); });
        if (! running)
            break;

        if (! told && juce::Thread::currentThreadShouldExit())
        {
            told = true;
            for (auto& f : fetchers)
            {
                f->signalThreadShouldExit();
                f->notify();
            }
        }

        if (self != nullptr)
            self->wait (20);
        else
            juce::Thread::sleep (20);
    }

    fetchers.clear();
    const juce::ScopedLock sl (lock);
    return error;
}

juce::String ContentStore::Job::fileUrl (const juce::String& path) const
{
    auto base = spec.manifest.upToFirstOccurrenceOf ("?", false, false);
    return base.upToLastOccurrenceOf ("/", true, false) + percentEncoded (path);
}

ContentStore::Job::Fetched ContentStore::Job::fetch (const ContentEntry& entry, juce::String& message)
{
    juce::int64 received = 0;
    std::unique_ptr<ContentFolder::Writer> part;

    auto fail = [&] (Fetched outcome, const juce::String& detail)
    {
        done -= received;
        part.reset(); // deletes the ".part" file
        if (outcome == Fetched::fatal)
            message = "Couldn't write " + what() + " into " + folder.getFullPathName() + " (" + detail + ").";
        else if (outcome == Fetched::retry)
            message = what() + " stopped downloading (" + detail + "). What arrived is kept: try again to go on from there.";
        else
            message = {};
        return outcome;
    };

    auto url = fileUrl (entry.path);
    if (! isAllowedUrl (url))
        return fail (Fetched::fatal, "not on Quorvane's CDN");

    part = std::make_unique<ContentFolder::Writer> (*root, root->childAt (entry.path));
    if (! part->isOpen())
        return fail (Fetched::fatal, entry.path);

    Sha256 sha;
    int status = 0;
    bool writeFailed = false, tooLong = false;

    {
        juce::WebInputStream stream (juce::URL (url), false);
        stream.withConnectionTimeout (10000).withNumRedirectsToFollow (0); // the allow-list holds for every hop
        BackgroundWork::Canceller canceller (stream);

        if (! juce::Thread::currentThreadShouldExit())
        {
            stream.connect (nullptr);
            status = stream.getStatusCode();
        }

        if (status == 200)
        {
            juce::HeapBlock<char> block (readBlockBytes);
            while (! juce::Thread::currentThreadShouldExit())
            {
                // Never ask for more than one byte beyond the listed size: a longer body is cut
                // off there and never reaches the disk.
                auto want = (int) juce::jmin<juce::int64> (readBlockBytes, entry.bytes - received + 1);
                auto got = stream.read (block.get(), want);
                if (got < 1)
                    break;
                if (received + got > entry.bytes)
                {
                    tooLong = true;
                    break;
                }

                sha.update (block.get(), (size_t) got);
                if (! part->write (block.get(), (size_t) got))
                {
                    writeFailed = true;
                    break;
                }
                received += got;
                done += got;
            }
        }
    }

    auto stopped = juce::Thread::currentThreadShouldExit();
    auto flushed = writeFailed || part->flush();

    if (writeFailed)
        return stopped ? fail (Fetched::cancelled, {}) : fail (Fetched::fatal, "the disk may be full");
    if (stopped)
        return fail (Fetched::cancelled, {});
    if (! flushed)
        return fail (Fetched::fatal, "the disk may be full");
    if (status != 200)
        return fail (Fetched::retry, status == 0 ? juce::String ("no connection") : "HTTP " + juce::String (status) + " for " + entry.path);

    if (tooLong || received != entry.bytes)
        return fail (Fetched::retry, entry.path + " arrived incomplete");
    if (! sha.finish().equalsIgnoreCase (entry.sha256))
        return fail (Fetched::retry, entry.path + " doesn't match its checksum");
    if (! part->commit (true)) // on the disk before its name is: the marker comes after it
        return fail (Fetched::fatal, entry.path);

    return Fetched::ok;
}
} // namespace rack
