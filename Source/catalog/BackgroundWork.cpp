/*
 * Runs each launched function on its own thread and offers blocking transfers that an exit request
 * can break off. The destructor signals every job; the signal reaches the `Canceller` of a
 * transfer under way, which cancels its stream, so the blocked call returns and the job can end.
 * Both transfers read the body through one checked loop and return nothing unless it arrived
 * whole.
 */
#include "catalog/BackgroundWork.h"

namespace rack
{
class BackgroundWork::Job : public juce::Thread
{
public:
    explicit Job (std::function<void()> f) : juce::Thread ("Quorvane background work"), function (std::move (f)) {}

    ~Job() override
    {
        function = nullptr; // the function's captures go before the thread object
    }

    void run() override { function(); }

private:
    std::function<void()> function;
};

BackgroundWork::Canceller::Canceller (juce::WebInputStream& s) : stream (s), thread (juce::Thread::getCurrentThread())
{
    if (thread != nullptr)
        thread->addListener (this);
}

BackgroundWork::Canceller::~Canceller()
{
    if (thread != nullptr)
        thread->removeListener (this);
}

void BackgroundWork::Canceller::exitSignalSent()
{
    stream.cancel();
}

namespace
{
/** Reads the rest of `stream` into `body`. False when the body would exceed `maxBytes`, when the
    transfer ended in an error (a connection closed early, a broken chunked body, a cancellation)
    or when fewer bytes came than the server announced. */
bool readWholeBody (juce::WebInputStream& stream, juce::int64 maxBytes, juce::MemoryBlock& body)
{
    const auto announced = stream.getTotalLength();
    if (announced > maxBytes)
        return false;

    juce::MemoryOutputStream out (body, false);
    if (announced > 0)
        out.preallocate ((size_t) announced);

    juce::HeapBlock<char> buffer (65536);
    for (;;)
    {
        const auto got = stream.read (buffer.get(), 65536);
        if (got <= 0)
            break;
        // Tested before the write, so `body` never takes in more than the limit; exactly
        // `maxBytes` still passes.
        if ((juce::int64) out.getDataSize() + got > maxBytes)
            return false;
        out.write (buffer.get(), (size_t) got);
    }
    // Trims `body` to the bytes written, as the stream may have reserved more.
    out.flush();

    if (stream.isError())
        return false;
    // A negative length means that the server announced none, so there is nothing to compare.
    return announced < 0 || (juce::int64) out.getDataSize() == announced;
}
} // namespace

BackgroundWork::BackgroundWork() = default;

BackgroundWork::~BackgroundWork()
{
    // All jobs are signalled before the first wait, so they wind down side by side; `notify` wakes
    // one that sleeps in `wait`.
    for (auto& job : jobs)
    {
        job->signalThreadShouldExit();
        job->notify();
    }
    for (auto& job : jobs)
        job->waitForThreadToExit (-1);
    while (! jobs.empty())
        jobs.pop_back();
}

void BackgroundWork::launch (std::function<void()> function)
{
    jobs.erase (std::remove_if (jobs.begin(), jobs.end(), [] (const auto& job) { return ! job->isThreadRunning(); }),
                jobs.end());
    jobs.push_back (std::make_unique<Job> (std::move (function)));
    jobs.back()->startThread();
}

juce::MemoryBlock BackgroundWork::download (const juce::String& url, int timeoutMs, const Limits& limits)
{
    juce::WebInputStream stream (juce::URL (url), false);
    stream.withConnectionTimeout (timeoutMs);
    // With no redirects followed, a 3xx answer arrives as the status and fails the test for 200
    // below.
    if (! limits.followRedirects)
        stream.withNumRedirectsToFollow (0);

    juce::MemoryBlock body;
    {
        // Made before the exit test: an earlier request is seen by the test, a later one reaches
        // the listener.
        const Canceller canceller (stream);
        if (juce::Thread::currentThreadShouldExit() || ! stream.connect (nullptr))
            return {};
        if (stream.getStatusCode() != 200 || ! readWholeBody (stream, limits.maxBytes, body))
            return {};
    }
    if (juce::Thread::currentThreadShouldExit())
        return {};
    return body;
}

juce::String BackgroundWork::post (const juce::String& url, const juce::String& json, int timeoutMs, int& status,
                                   juce::int64 maxReplyBytes)
{
    status = 0;
    const juce::URL request = juce::URL (url).withPOSTData (juce::MemoryBlock (json.toRawUTF8(), json.getNumBytesAsUTF8()));
    juce::WebInputStream stream (request, true);
    stream.withExtraHeaders ("Content-Type: application/json").withConnectionTimeout (timeoutMs);

    juce::MemoryBlock reply;
    int code = 0;
    {
        const Canceller canceller (stream);
        if (juce::Thread::currentThreadShouldExit() || ! stream.connect (nullptr))
            return {};
        // Kept aside until the whole reply is in, so `status` stays 0 when the body is too long or
        // cut short.
        code = stream.getStatusCode();
        if (! readWholeBody (stream, maxReplyBytes, reply))
            return {};
    }
    if (juce::Thread::currentThreadShouldExit() || code == 0)
        return {};
    status = code;
    return reply.toString();
}
} // namespace rack
