// The module cache and the effects' own folders.
#include "hosting/WclapFormat.h"

#include "catalog/BackgroundWork.h"
#include "catalog/PluginCatalog.h"
#include "ContentOrigin.h"
#include "Paths.h"
#include "WriteAtomically.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace
{
const juce::String moduleName = "module.wasm";

/** While it lives, a stop request to the pool job running on this thread cancels `stream`, so that
    a connect or read blocked in it returns at once. */
class JobCanceller : private juce::Thread::Listener
{
public:
    explicit JobCanceller (juce::WebInputStream& s) : stream (s), job (juce::ThreadPoolJob::getCurrentThreadPoolJob())
    {
        if (job != nullptr)
            job->addListener (this);
    }

    ~JobCanceller() override
    {
        if (job != nullptr)
            job->removeListener (this);
    }

private:
    void exitSignalSent() override { stream.cancel(); }

    juce::WebInputStream& stream;
    juce::ThreadPoolJob* job;
};

/** Whether `url` may be downloaded: https anywhere; in a development build also plain http on
    loopback, the only origins that build accepts for it. */
bool mayDownload (const juce::String& url)
{
    if (url.startsWith ("https://"))
        return true;
    if (! rack::ContentOrigin::developmentOrigins || ! url.startsWith ("http://"))
        return false;
    const auto rest = url.substring (7);
    const auto end = rest.indexOfAnyOf ("/?#");
    return rack::ContentOrigin::isAcceptable ("http://" + (end < 0 ? rest : rest.substring (0, end)));
}

bool startsWithWasmMagic (const juce::MemoryBlock& data)
{
    static const char magic[4] = { 0, 'a', 's', 'm' };
    return data.getSize() >= 8 && std::memcmp (data.getData(), magic, 4) == 0;
}

juce::String httpError (int status)
{
    return "Couldn't download the plug-in (HTTP " + juce::String (status) + ")";
}

/** The folder named `name` inside `base`, made when missing; empty when `name` names no folder of
    its own there or the folder can't be made. */
juce::File effectFolder (const juce::File& base, const juce::String& name)
{
    // "." and ".." would name the base or its parent, and a leading "." a hidden folder.
    if (name.isEmpty() || name.startsWithChar ('.'))
        return {};
    const auto child = base.getChildFile (name);
    if (child.getParentDirectory() != base)
        return {};
    if (! child.isDirectory())
        rack::paths::makeFolder (child);
    return child.isDirectory() ? child : juce::File();
}

void removeEndedDownloadsIn (const juce::File& folder)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    rack::removeTemporariesOfEndedProcesses (fd);
    ::close (fd);
}

/** Removes the downloads that a process which has ended left unfinished (up to the size cap each):
    in `bundle`, and once per process in every bundle of the cache, for those never fetched again. */
void removeEndedDownloads (const juce::File& bundle)
{
    static std::once_flag wholeCache;
    std::call_once (wholeCache, [] {
        for (const auto& folder : rack::paths::moduleCache().findChildFiles (juce::File::findDirectories, false, "*.wclap"))
            removeEndedDownloadsIn (folder);
    });
    removeEndedDownloadsIn (bundle);
}
} // namespace

juce::File WclapFormat::bundleFor (const juce::String& url)
{
    auto stem = url.fromLastOccurrenceOf ("/", false, false);
    stem = juce::File::createLegalFileName (stem.upToFirstOccurrenceOf (".", false, false));
    if (stem.isEmpty())
        stem = "plugin";

    juce::uint64 hash = 0;
    for (auto p = url.getCharPointer(); ! p.isEmpty();)
        hash = hash * 101 + (juce::uint64) (juce::uint32) p.getAndAdvance();

    char digits[17];
    auto* d = digits + sizeof (digits);
    *--d = 0;
    do
    {
        *--d = "0123456789abcdef"[hash & 15];
        hash >>= 4;
    } while (hash != 0);

    return rack::paths::moduleCache().getChildFile (stem + "-" + juce::String (d) + ".wclap");
}

bool WclapFormat::isDownloaded (const juce::String& url)
{
    return bundleFor (url).getChildFile (moduleName).existsAsFile();
}

bool WclapFormat::refusesModule (const juce::String& openError)
{
    if (! openError.startsWith (openFailure))
        return false;
    const auto reason = openError.substring ((int) std::strlen (openFailure));
    // An open that gives no handle says itself whether the file is at fault (it is empty, doesn't
    // validate, or lacks what every WCLAP has). Of the first errors of a handle, only the checks of
    // the module's first instance and a start that traps say so. A deadline overrun on a loaded
    // machine, a file that couldn't be opened or read (no file descriptor left, an I/O error), a
    // runtime out of memory, or a text of the runtime's own says nothing sure about the file,
    // which then stays: offline it could not come back.
    if (reason.startsWith (WCLAP_INVALID_MODULE))
        return true;
    static const juce::StringArray refusals {
        "Failed to start instance (trap)",
        "exported shared memory, but didn't import it",
        "exported memory isn't a (Shared)Memory",
        "must either export memory or import shared memory",
        "malloc not exported",
        "malloc isn't a Function",
        "malloc() function signature mismatch",
        "couldn't find function table in WCLAP",
        "exported function table can't grow enough for CLAP host functions",
    };
    return refusals.contains (reason);
}

void WclapFormat::forgetIfRefused (const juce::File& bundle, const juce::String& openError)
{
    if (refusesModule (openError))
        bundle.getChildFile (moduleName).deleteFile();
}

juce::File WclapFormat::fetch (const juce::String& url, juce::String& error, const CancelTest& shouldCancel)
{
    const auto bundle = bundleFor (url);
    const auto module = bundle.getChildFile (moduleName);
    removeEndedDownloads (bundle);
    if (module.existsAsFile())
        return bundle;

    if (! mayDownload (url))
    {
        error = httpError (0);
        return {};
    }

    juce::WebInputStream stream (juce::URL (url), false);
    stream.withConnectionTimeout (15000).withNumRedirectsToFollow (5);

    juce::MemoryBlock data;
    {
        const rack::BackgroundWork::Canceller threadCanceller (stream);
        const JobCanceller jobCanceller (stream);
        const auto stopped = [&] { return (shouldCancel && shouldCancel()) || juce::Thread::currentThreadShouldExit(); };

        const bool connected = ! stopped() && stream.connect (nullptr);
        if (stopped())
        {
            error = "Stopped";
            return {};
        }
        const int status = connected ? stream.getStatusCode() : 0;
        if (status != 200)
        {
            error = httpError (status);
            return {};
        }

        const auto announced = stream.getTotalLength();
        if (announced > maxModuleBytes)
        {
            error = "The plug-in is too large to download";
            return {};
        }
        juce::MemoryOutputStream out (data, false);
        if (announced > 0)
            out.preallocate ((size_t) announced);

        juce::HeapBlock<char> block (65536);
        for (;;)
        {
            const auto got = stream.read (block.get(), 65536);
            if (got <= 0)
                break;
            if (stopped())
            {
                error = "Stopped";
                return {};
            }
            if ((juce::int64) out.getDataSize() + got > maxModuleBytes)
            {
                error = "The plug-in is too large to download";
                return {};
            }
            out.write (block.get(), (size_t) got);
        }
        out.flush();

        if (stopped())
        {
            error = "Stopped";
            return {};
        }
        // A body cut short is never cached: when no length was announced, the transfer's own end
        // (a connection closed early, a broken chunked body) tells.
        if ((announced >= 0 && (juce::int64) data.getSize() != announced) || stream.isError())
        {
            error = "The download stopped before the end. Try again.";
            return {};
        }
    }

    if (! startsWithWasmMagic (data))
    {
        error = "The download isn't a WebAssembly module";
        return {};
    }

    // Written under a name of this writer's own and renamed into place once complete, so that a
    // reader (or another fetch of the same URL) sees no module or a whole one.
    if (rack::writeAtomically (module, data) || module.existsAsFile())
        return bundle;
    error = "Couldn't write " + bundle.getFullPathName();
    return {};
}

WclapNode::Folders WclapFormat::foldersFor (const juce::PluginDescription& description)
{
    const auto name = juce::File::createLegalFileName (PluginCatalog::getDisplayName (description));
    if (name.isEmpty())
        return {};
    return { effectFolder (rack::paths::effectPresetsBase(), name), effectFolder (rack::paths::effectDataBase(), name) };
}
