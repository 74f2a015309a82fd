// The plug-in format through which the rack makes every effect, the module cache behind it, and the
// pool that gets modules ready before an effect is added.
#pragma once

#include "hosting/BridgeReady.h"
#include "hosting/UnscannedFormat.h"
#include "hosting/WclapNode.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

/**
    WCLAP effects as a framework plug-in format. An effect is named by the URL of its WebAssembly
    module (a description's `fileOrIdentifier`); the format downloads that module once into the
    module cache, where it stays as a WCLAP bundle the bridge opens, and opens hosted instances
    (`WclapNode`) from the cached bundle. It never scans: effects come from the catalog.

    The format object holds no state: everything it keeps is on disk.

    Module cache: rack::paths::moduleCache(), one bundle folder per module URL named
    stem + "-" + hash + ".wclap" (see `bundleFor`), holding "module.wasm" exactly as downloaded.
    A module is written under a temporary name and moved into place only once it is complete, so a
    cached "module.wasm" is always a whole download; one that the bridge refuses is deleted, so
    that the next try downloads it again (one that the machine failed, for want of a file
    descriptor or of memory, or by a deadline overrun on a loaded machine, stays: offline it could
    not come back).

    Effect folders: one presets and one data folder per effect (`foldersFor`), named after the
    effect's display name, shared by every instance of the effect.
*/
class WclapFormat : public UnscannedFormat
{
public:
    /** Whether a download should stop; empty: never. Called between blocks of the download. */
    using CancelTest = std::function<bool()>;

    /** How the bridge's failure to open a module begins (the bridge's own text follows). */
    static constexpr const char* openFailure = rack::openFailure;

    /** The largest module the cache accepts. */
    static constexpr juce::int64 maxModuleBytes = juce::int64 (256) << 20;

    class Preparer;

    WclapFormat() = default;
    ~WclapFormat() override = default;

    //==============================================================================================
    // juce::AudioPluginFormat (what every format that never scans does comes from UnscannedFormat)
    juce::String getName() const override { return "WCLAP"; }
    /** True for identifiers that begin with "https://" or "http://" or end with ".wasm". */
    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;

    //==============================================================================================
    // The module cache and the effect folders. All [thread-safe].

    /** Makes sure the module of `url` is cached and returns its bundle folder; on failure returns
        an empty file and sets `error` (left untouched on success). A cached module is used without
        any network access. Otherwise only an https URL (and, in a development build, an http URL
        on loopback) is downloaded, in blocks of 65536 bytes; `shouldCancel`, when set, is asked
        after each block, and a stop request to the calling pool job or thread cancels the transfer
        at once. Several calls may run at once, also for the same URL. */
    static juce::File fetch (const juce::String& url, juce::String& error, const CancelTest& shouldCancel);

    /** The bundle folder of `url` in the module cache. Pure: reads and creates nothing. */
    static juce::File bundleFor (const juce::String& url);

    /** True when the bundle of `url` holds "module.wasm" as a file. */
    static bool isDownloaded (const juce::String& url);

    /** Whether `openError`, the failure of opening a cached module, says that the bridge refuses
        the module itself (it is empty, doesn't validate, or lacks what a WCLAP must have), rather
        than that the machine failed it: no file descriptor left, a read error, a runtime out of
        memory, a start that ran out of time. */
    static bool refusesModule (const juce::String& openError);

    /** Deletes the cached module of `bundle` when `openError` says the bridge refuses it, so that
        the next fetch downloads it again; any other failure keeps the file. */
    static void forgetIfRefused (const juce::File& bundle, const juce::String& openError);

    /** The presets and data folders of an effect, made when missing; an empty member for a folder
        that can't be made or for a display name that names no folder of its own. */
    static WclapNode::Folders foldersFor (const juce::PluginDescription& description);

protected:
    /** Opens a node from the cached (or now downloaded) module: synchronous, on the calling thread;
        the callback is called once before this returns. The rate and block size are ignored (the
        rack prepares the instance). [main-thread] */
    void createPluginInstance (const juce::PluginDescription& description, double initialSampleRate,
                               int initialBufferSize, PluginCreationCallback callback) override;
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

private:
    JUCE_DECLARE_NON_COPYABLE (WclapFormat)
};

/**
    Gets modules ready on two background threads named "Pool" (8 MiB stacks) before the rack adds
    or updates an effect: downloads the module into the cache, opens it once through the bridge so
    that it is compiled and started, closes it, and reports the outcome to the message thread as an
    error text, empty on success.

    One per process, shared through `juce::SharedResourcePointer<WclapFormat::Preparer>`. Jobs run
    in the order queued, two at a time. Destruction drops the jobs that have not started (their
    completions are destroyed uncalled), asks the running ones to stop (which cancels their
    downloads) and waits for them to end: a job inside the bridge (compiling a very large module)
    can't be interrupted, but it ends by itself, and no thread of the pool may outlive the plug-in's
    code. A job asked to stop posts nothing.
*/
class WclapFormat::Preparer
{
public:
    /** Receives the outcome of one preparation on the message thread: empty on success. */
    using Completion = std::function<void (const juce::String& error)>;

    static constexpr int numThreads = 2;
    static constexpr size_t threadStackBytes = 8388608;

    /** Starts the two threads. [main-thread] */
    Preparer();
    /** Waits for the running jobs (see above). [main-thread, or a thread holding the
        message-manager lock] */
    ~Preparer();

    /** Queues the preparation of `url` and returns at once. `done` is called later on the message
        thread, at most once: never for a job asked to stop, nor when the message loop has gone. A
        caller that may be gone by then captures its own alive token in `done`. [main-thread] */
    void prepare (const juce::String& url, Completion done);

    /** Opens the module of `bundle` once through the bridge and closes it again: empty when it
        opens without error, else the bridge's failure text. A module the bridge refuses is
        deleted from the cache (see `forgetIfRefused`). [thread-safe] */
    static juce::String openOnce (const juce::File& bundle);

private:
    std::unique_ptr<juce::ThreadPool> pool;

    JUCE_DECLARE_NON_COPYABLE (Preparer)
};
