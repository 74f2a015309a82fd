// The pool that downloads and compiles modules before the rack adds or updates an effect.
#include "WclapFormat.h"

#include "BridgeReady.h"

#include <wclap_bridge.h>

#include <thread>

namespace
{
class PrepareJob : public juce::ThreadPoolJob
{
public:
    PrepareJob (const juce::String& u, WclapFormat::Preparer::Completion d)
        : juce::ThreadPoolJob ("prepare " + u), url (u), done (std::move (d))
    {
    }

    JobStatus runJob() override
    {
        juce::String error;
        const auto bundle = WclapFormat::fetch (url, error, [this] { return shouldExit(); });
        if (bundle != juce::File() && ! shouldExit())
            error = WclapFormat::Preparer::openOnce (bundle);
        if (! shouldExit())
            juce::MessageManager::callAsync ([d = std::move (done), error] { d (error); });
        return jobHasFinished;
    }

private:
    const juce::String url;
    WclapFormat::Preparer::Completion done;
};
} // namespace

WclapFormat::Preparer::Preparer (int waitMs)
    : stopWaitMs (waitMs),
      pool (std::make_unique<juce::ThreadPool> (numThreads, threadStackBytes, juce::Thread::Priority::normal))
{
}

WclapFormat::Preparer::~Preparer()
{
    if (pool->removeAllJobs (true, stopWaitMs))
        return; // the pool's own destructor now only stops idle threads

    // A job is still inside the bridge. Ending its thread by force could leave the bridge's locks
    // held and its memory torn, so the pool is handed to a thread of its own that waits for the job
    // to end and then deletes the pool. The job was asked to stop, so it posts nothing.
    std::thread ([late = std::move (pool)]() mutable {
        late->removeAllJobs (true, -1);
        late.reset();
    }).detach();
}

void WclapFormat::Preparer::prepare (const juce::String& url, Completion done)
{
    pool->addJob (new PrepareJob (url, std::move (done)), true);
}

juce::String WclapFormat::Preparer::openOnce (const juce::File& bundle)
{
    if (! rack::bridgeReady())
        return "wclap-bridge failed to start";

    auto* handle = wclap_open (bundle.getFullPathName().toRawUTF8());
    char buffer[512] = {};
    juce::String error;
    if (handle == nullptr || wclap_get_error (handle, buffer, sizeof (buffer)))
        error = openFailure + (buffer[0] != 0 ? juce::String::fromUTF8 (buffer) : juce::String ("unknown error"));
    if (handle != nullptr)
        wclap_close (handle);
    forgetIfRefused (bundle, error);
    return error;
}
