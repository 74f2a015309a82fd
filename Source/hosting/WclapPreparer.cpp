// The pool that downloads and compiles modules before the rack adds or updates an effect.
#include "hosting/WclapFormat.h"

#include "hosting/BridgeReady.h"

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

WclapFormat::Preparer::Preparer()
    : pool (std::make_unique<juce::ThreadPool> (numThreads, threadStackBytes, juce::Thread::Priority::normal))
{
}

WclapFormat::Preparer::~Preparer()
{
    // The jobs that have not started are dropped and the running ones asked to stop, which ends
    // their downloads at once. A job inside the bridge can't be interrupted, but it ends by itself
    // (a compile runs to its end, a guest call within the bridge's deadline), and it is waited for:
    // the last plug-in instance ends the pool, and the host may unload the plug-in's code right
    // after. Asked to stop, the job posts nothing.
    pool->removeAllJobs (true, -1);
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
    const auto error = rack::openError (handle);
    if (handle != nullptr)
        wclap_close (handle);
    forgetIfRefused (bundle, error);
    return error;
}
