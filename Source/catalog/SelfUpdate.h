// Downloads a newer installer of the plug-in, checks that it is the maker's, and opens it.
#pragma once

#include "catalog/BackgroundWork.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

/** Installs a newer release on the user's request: downloads the installer package that the page
    names into the Downloads folder, checks its signature against the maker's public key, and opens
    it with the system's document opener. Every step is reported to the callback as "progress"
    (whole percents, each at most once), "opened" or "failed" with a short lower-case phrase.

    Owned by the editor, which creates it on the page's first "update" and keeps it until it
    closes. Constructor, `start`, the destructor and every call of the callback are on the message
    thread. The download, the signature check and the opener run on background threads, and come
    back through `juce::MessageManager::callAsync` guarded by the alive token, so the callback is
    never called once the destructor has begun. The destructor stops a download or a check in
    progress (killing the verifier) and deletes the unfinished file. */
class SelfUpdate : private juce::URL::DownloadTaskListener
{
public:
    using Callback = std::function<void (const juce::String& state, double progress, const juce::String& error)>;

    /** What the build configures; tests give their own. */
    struct Settings
    {
        /** The maker's content server ("https://host"; a loopback "http://" one is accepted only
            in a development build). Installers come from its "/plugins/Orlix/". */
        juce::String origin;
        /** The maker's Ed25519 public key in Base64 (see `rack::InstallerCheck`); empty: none
            configured, so no installer can be checked, and none is opened. */
        juce::String publicKey;
        /** The signature verifier (the OpenSSL program) and the document opener: a path, or a
            name looked up in PATH. */
        juce::String verifierProgram;
        juce::String openerProgram;

        int connectTimeoutMs = 15000;  // the connection, and any stall of the transfer
        int signatureTimeoutMs = 10000;
        int checkTimeLimitMs = 60000;  // the verifier is killed past it
        int openTimeLimitMs = 30000;   // the opener is killed past it

        /** The build's values: the content origin, QUORVANE_INSTALLER_PUBLIC_KEY,
            QUORVANE_INSTALLER_VERIFIER and QUORVANE_DOCUMENT_OPENER. */
        static Settings fromBuild();
    };

    explicit SelfUpdate (Callback callback, Settings settings = Settings::fromBuild()); // [main-thread]
    ~SelfUpdate() override;                                                               // [main-thread]

    SelfUpdate (const SelfUpdate&) = delete;
    SelfUpdate& operator= (const SelfUpdate&) = delete;

    /** Downloads, checks and opens the installer at `url`. Ignored, with no report, while an
        earlier update has not yet reported its end. Refused at once, before any request, for a URL
        that is not one of the maker's installers and when no usable public key is configured.
        [main-thread] */
    void start (const juce::String& url);

    /** The installer's file name when `url` is one of the maker's installers: it begins with
        `origin` + "/plugins/Orlix/" (exactly, case-sensitively; `origin` must be an acceptable
        content origin), and its last segment, unescaped, ends in ".pkg" in any case, does not
        begin with "." and holds none of "/", "\" and ":". Otherwise an empty text. [thread-safe] */
    static juce::String installerName (const juce::String& url, const juce::String& origin);

    /** The signature's address for an installer's: the installer's URL followed by ".sig". */
    static juce::String signatureUrl (const juce::String& installerUrl) { return installerUrl + ".sig"; }

private:
    class Download;

    // juce::URL::DownloadTaskListener, on the download's thread
    void progress (juce::URL::DownloadTask*, juce::int64 downloaded, juce::int64 total) override;
    void finished (juce::URL::DownloadTask*, bool success) override;

    juce::String checkInstaller (const Download&) const; // [download thread]
    void complete (const juce::File& download, const juce::File& installer, const juce::String& name,
                   const juce::String& error); // [main-thread]
    void report (const juce::String& state, double progress, const juce::String& error); // [main-thread]
    void fail (const juce::String& error);                                                // [main-thread]

    Callback callback;
    const Settings settings;
    std::unique_ptr<juce::URL::DownloadTask> task;
    juce::File downloadFile;
    juce::File installerFile;
    std::atomic<int> lastPercent { -1 };
    bool busy = false; // from an accepted start until its final report
    std::shared_ptr<std::atomic<bool>> alive;
    rack::BackgroundWork work; // runs the opener
};
