#include "catalog/SelfUpdate.h"

#include "catalog/InstallerCheck.h"
#include "ChildProcessRunner.h"
#include "ContentOrigin.h"
#include "Paths.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#ifndef QUORVANE_INSTALLER_PUBLIC_KEY
 #error "QUORVANE_INSTALLER_PUBLIC_KEY must be defined by the build"
#endif
#ifndef QUORVANE_INSTALLER_VERIFIER
 #error "QUORVANE_INSTALLER_VERIFIER must be defined by the build"
#endif
#ifndef QUORVANE_DOCUMENT_OPENER
 #error "QUORVANE_DOCUMENT_OPENER must be defined by the build"
#endif

namespace
{
const char* const installerFolder = "/plugins/Orlix/";
const char* const cannotCheck = "couldn't check the installer";

// A signature is 64 bytes; anything much larger is not one.
constexpr rack::BackgroundWork::Limits signatureLimits { 4096, true };

bool exitRequested()
{
    return juce::Thread::currentThreadShouldExit();
}

// The installer's name inside `folder`, or when a file of that name exists, the first free name
// with a number in brackets before `extension`, counting from 2 ("Rack (2).pkg"; for the
// temporary file "Rack.pkg (2).download").
juce::File freeName (const juce::File& folder, const juce::String& stem, const juce::String& extension)
{
    auto file = folder.getChildFile (stem + extension);
    for (int number = 2; file.exists(); ++number)
        file = folder.getChildFile (stem + " (" + juce::String (number) + ")" + extension);
    return file;
}

juce::File freeInstallerName (const juce::File& folder, const juce::String& name)
{
    // The name ends in ".pkg" (in some letter case): the number goes before it.
    return freeName (folder, name.dropLastCharacters (4), name.getLastCharacters (4));
}

// Moves `from` to `wanted`, or to a name chosen again by `chooseAgain` whenever the chosen one
// exists by then (a file may appear at any moment): the move never replaces a file. Answers the
// file it moved to, or a default file when the move failed.
juce::File moveWithoutReplacing (const juce::File& from, juce::File wanted, const std::function<juce::File()>& chooseAgain)
{
    const auto sourcePath = from.getFullPathName();
    const auto* source = sourcePath.toRawUTF8();

    for (int attempt = 0; attempt < 100; ++attempt, wanted = chooseAgain())
    {
        const auto targetPath = wanted.getFullPathName();
        const auto* target = targetPath.toRawUTF8();
        if (renameat2 (AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
            return wanted;

        auto failure = errno;
        if (failure == EINVAL || failure == ENOSYS || failure == ENOTSUP)
        {
            // The file system cannot rename without replacing: a hard link never replaces either.
            if (link (source, target) == 0)
            {
                unlink (source);
                return wanted;
            }
            failure = errno;
        }

        if (failure != EEXIST)
            return {};
    }
    return {};
}
} // namespace

//==============================================================================
/** One installer download on a thread of its own. Unlike the framework's own download task it
    connects on that thread (with a time limit), so `start` never waits for the network, and it
    keeps the files that its completion acts on. Reports to the listener (the updater) on its
    thread; the destructor cancels the transfer, and a signature check in progress notices the exit
    request and kills its verifier, so the destructor returns promptly. */
class SelfUpdate::Download final : public juce::URL::DownloadTask, private juce::Thread
{
public:
    Download (juce::String address, juce::String installerName, juce::File download, juce::File installer,
              std::unique_ptr<juce::FileOutputStream> output, juce::URL::DownloadTaskListener& owner, int timeoutMs)
        : juce::Thread ("Quorvane installer download"),
          url (std::move (address)),
          name (std::move (installerName)),
          downloadFile (std::move (download)),
          installerFile (std::move (installer)),
          file (std::move (output)),
          listener (owner),
          connectTimeoutMs (timeoutMs)
    {
        targetLocation = downloadFile;
        startThread();
    }

    ~Download() override
    {
        signalThreadShouldExit();
        {
            const std::lock_guard<std::mutex> hold (streamLock);
            if (stream != nullptr)
                stream->cancel();
        }
        waitForThreadToExit (-1);
    }

    /** False when no connection could be made. Read in `finished`. */
    bool didConnect() const noexcept { return connected; }

    const juce::String url;
    const juce::String name; // as the URL gives it
    const juce::File downloadFile;
    const juce::File installerFile;

private:
    void run() override
    {
        auto web = std::make_unique<juce::WebInputStream> (juce::URL::createWithoutParsing (url), false);
        web->withConnectionTimeout (connectTimeoutMs);
        {
            const std::lock_guard<std::mutex> hold (streamLock);
            stream = web.get();
        }

        // A connection that got no answer at all connects with no status.
        connected = ! threadShouldExit() && web->connect (nullptr) && web->getStatusCode() > 0;
        if (connected)
        {
            httpCode = web->getStatusCode();
            contentLength = web->getTotalLength();
            // Only a 200 carries the installer; any other answer is told by its status alone.
            if (httpCode == 200)
                transfer (*web);
        }
        else
        {
            error = true;
        }

        file->flush();
        if (! file->getStatus().wasOk())
            error = true;
        file.reset();

        if (threadShouldExit() || web->isError())
            error = true;
        if (httpCode == 200 && contentLength > 0 && downloaded < contentLength)
            error = true;

        {
            const std::lock_guard<std::mutex> hold (streamLock);
            stream = nullptr;
        }
        web.reset();

        finished = true;
        if (! threadShouldExit())
            listener.finished (this, ! error);
    }

    void transfer (juce::WebInputStream& web)
    {
        constexpr int blockBytes = 0x8000;
        juce::HeapBlock<char> buffer (blockBytes);

        for (;;)
        {
            listener.progress (this, downloaded, contentLength);

            const auto wanted = contentLength < 0 ? (juce::int64) blockBytes
                                                  : juce::jmin ((juce::int64) blockBytes, contentLength - downloaded);
            if (wanted <= 0 || threadShouldExit())
                break;

            const auto got = web.read (buffer.get(), (int) wanted);
            if (got < 0 || threadShouldExit() || web.isError())
            {
                error = true;
                break;
            }
            if (got == 0)
                break;
            if (! file->write (buffer.get(), (size_t) got))
            {
                error = true;
                break;
            }
            downloaded += got;
        }
    }

    std::unique_ptr<juce::FileOutputStream> file;
    juce::URL::DownloadTaskListener& listener;
    const int connectTimeoutMs;
    bool connected = false;
    std::mutex streamLock;
    juce::WebInputStream* stream = nullptr; // while `run` has one; guarded by streamLock
};

//==============================================================================
SelfUpdate::Settings SelfUpdate::Settings::fromBuild()
{
    Settings s;
    s.origin = rack::ContentOrigin::get();
    s.publicKey = QUORVANE_INSTALLER_PUBLIC_KEY;
    s.verifierProgram = QUORVANE_INSTALLER_VERIFIER;
    s.openerProgram = QUORVANE_DOCUMENT_OPENER;
    return s;
}

SelfUpdate::SelfUpdate (Callback cb, Settings s)
    : callback (std::move (cb)), settings (std::move (s)), alive (std::make_shared<std::atomic<bool>> (true))
{
}

SelfUpdate::~SelfUpdate()
{
    alive->store (false);
    task.reset();
    if (downloadFile != juce::File())
        downloadFile.deleteFile();
}

juce::String SelfUpdate::installerName (const juce::String& url, const juce::String& origin)
{
    if (! rack::ContentOrigin::isAcceptable (origin))
        return {};

    const auto prefix = origin + installerFolder;
    const auto prefixBytes = prefix.getNumBytesAsUTF8();
    if (url.getNumBytesAsUTF8() < prefixBytes || std::memcmp (url.toRawUTF8(), prefix.toRawUTF8(), prefixBytes) != 0)
        return {};

    const auto name = juce::URL::removeEscapeChars (url.fromLastOccurrenceOf ("/", false, false));
    if (! name.endsWithIgnoreCase (".pkg") || name.containsAnyOf ("/\\:") || name.startsWithChar ('.'))
        return {};
    return name;
}

void SelfUpdate::start (const juce::String& url)
{
    if (busy)
        return;

    const auto name = installerName (url, settings.origin);
    if (name.isEmpty())
    {
        fail ("not one of our installers");
        return;
    }
    // Without the maker's key no installer could be checked, so none is fetched.
    if (rack::InstallerCheck::publicKeyPem (settings.publicKey).isEmpty())
    {
        fail (cannotCheck);
        return;
    }

    const auto folder = rack::paths::downloads();
    rack::paths::makeFolder (folder); // a failure shows as a download that cannot start

    installerFile = freeInstallerName (folder, name);
    downloadFile = freeName (folder, name, ".download");

    lastPercent = -1;

    task.reset();
    std::unique_ptr<juce::FileOutputStream> output;
    if (downloadFile.deleteFile())
        output = downloadFile.createOutputStream();
    if (output == nullptr)
    {
        downloadFile.deleteFile();
        fail ("couldn't start the download");
        return;
    }

    busy = true;
    task = std::make_unique<Download> (url, name, downloadFile, installerFile, std::move (output),
                                       static_cast<juce::URL::DownloadTaskListener&> (*this),
                                       settings.connectTimeoutMs);
}

void SelfUpdate::progress (juce::URL::DownloadTask*, juce::int64 downloaded, juce::int64 total)
{
    if (total < 1)
        return;

    const auto percent = (int) (downloaded * 100 / total);
    if (lastPercent.exchange (percent) == percent)
        return;

    juce::MessageManager::callAsync ([this, token = alive, percent] {
        if (token->load())
            report ("progress", percent / 100.0, {});
    });
}

void SelfUpdate::finished (juce::URL::DownloadTask* finishedTask, bool success)
{
    const auto& download = static_cast<const Download&> (*finishedTask);

    juce::String error;
    const auto status = download.statusCode();
    if (! download.didConnect())
        error = "couldn't start the download";
    else if (! success || download.hadError())
        error = "the download failed";
    else if (status != 0 && status != 200)
        error = "the download failed (" + juce::String (status) + ")";
    else
        error = checkInstaller (download);

    juce::MessageManager::callAsync ([this, token = alive, from = download.downloadFile, to = download.installerFile,
                                      name = download.name, error] {
        if (token->load())
            complete (from, to, name, error);
    });
}

juce::String SelfUpdate::checkInstaller (const Download& download) const
{
    const auto signature = rack::BackgroundWork::download (signatureUrl (download.url), settings.signatureTimeoutMs,
                                                           signatureLimits);

    rack::InstallerCheck::Options options;
    options.publicKey = settings.publicKey;
    options.verifierProgram = settings.verifierProgram;
    options.timeLimitMs = settings.checkTimeLimitMs;
    options.shouldStop = exitRequested;

    switch (rack::InstallerCheck::check (download.downloadFile, signature, options))
    {
        case rack::InstallerCheck::Verdict::signedByMaker: return {};
        case rack::InstallerCheck::Verdict::notSigned: return "the installer isn't signed by Quorvane";
        case rack::InstallerCheck::Verdict::couldNotCheck: break;
    }
    return cannotCheck;
}

void SelfUpdate::complete (const juce::File& download, const juce::File& installer, const juce::String& name,
                           const juce::String& error)
{
    task.reset(); // its thread is past `finished` and ends at once

    if (error.isNotEmpty())
    {
        download.deleteFile();
        fail (error);
        return;
    }

    const auto stored = moveWithoutReplacing (download, installer, [&] {
        return freeInstallerName (installer.getParentDirectory(), name);
    });
    if (stored == juce::File())
    {
        download.deleteFile();
        fail ("couldn't save it in Downloads");
        return;
    }
    installerFile = stored;

    // The opener may take a moment (or hang): it runs on a job, and its exit status decides.
    work.launch ([this, token = alive, stored, opener = settings.openerProgram, limit = settings.openTimeLimitMs] {
        const bool opened = stored.existsAsFile()
                            && rack::ChildProcessRunner::run ({ opener, stored.getFullPathName() }, limit, exitRequested)
                                   .succeeded();

        juce::MessageManager::callAsync ([this, token, stored, opened] {
            if (! token->load())
                return;
            if (opened)
            {
                busy = false;
                report ("opened", 1.0, {});
            }
            else
            {
                fail ("couldn't open " + stored.getFileName());
            }
        });
    });
}

void SelfUpdate::fail (const juce::String& error)
{
    busy = false;
    report ("failed", 0.0, error);
}

void SelfUpdate::report (const juce::String& state, double progressValue, const juce::String& error)
{
    if (callback)
        callback (state, progressValue, error);
}
