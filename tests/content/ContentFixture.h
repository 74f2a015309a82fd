// A content server on 127.0.0.1, a temporary home with an effect's data folder, and a content
// store to install into it.
#pragma once

#include "content/ContentStore.h"
#include "content/Sha256.h"
#include "JuceTestSupport.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace quorvane::test
{
inline std::string sha256Of (const std::string& data)
{
    rack::Sha256 sha;
    sha.update (data.data(), data.size());
    return sha.finish().toStdString();
}

/** One listed file: its manifest path (UTF-8), its bytes, and what the manifest says of it. */
struct ListedFile
{
    std::string path;
    std::string data;
    std::string listedDigest = {}; // empty: the digest of `data`
    std::int64_t listedBytes = -1; // < 0: the size of `data`
};

/** Records every folder the store reports and the status it has then. */
class RecordingListener : public rack::ContentStore::Listener
{
public:
    RecordingListener (rack::ContentStore& s, const rack::ContentSpec& sp) : store (&s), spec (sp) { store->listeners.add (this); }
    ~RecordingListener() override
    {
        if (store != nullptr)
            store->listeners.remove (this);
    }

    /** For a store that is destroyed first. */
    void forgetStore() noexcept { store = nullptr; }

    void contentChanged (const juce::File& folder) override { seen.push_back ({ folder, store->getStatus (folder, spec) }); }

    std::vector<int> statesFor (const juce::File& folder) const
    {
        std::vector<int> states;
        for (auto& s : seen)
            if (s.first == folder)
                states.push_back (s.second.state);
        return states;
    }

    rack::ContentStore* store;
    rack::ContentSpec spec;
    std::vector<std::pair<juce::File, rack::ContentStore::Status>> seen;
};

class ContentFixture : public ::testing::Test
{
protected:
    ContentFixture()
    {
        setenv ("QUORVANE_CONTENT_ORIGIN", server.origin().c_str(), 1);
        folder = home.getFolder().getChildFile ("data/Glass Verb");
        folder.createDirectory();
    }

    ~ContentFixture() override
    {
        store.reset();
        server.stop();
        unsetenv ("QUORVANE_CONTENT_ORIGIN");
    }

    /** Serves a manifest of `files` for `version` under `/c/<name>/` and every file beside it; the
        spec names that manifest. */
    rack::ContentSpec serve (const std::string& name, const std::vector<ListedFile>& files, const std::string& version = "1.0",
                             int manifestDelayMs = 0)
    {
        juce::Array<juce::var> list;
        for (auto& f : files)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("path", juce::String::fromUTF8 (f.path.c_str()));
            entry->setProperty ("bytes", (juce::int64) (f.listedBytes < 0 ? (std::int64_t) f.data.size() : f.listedBytes));
            entry->setProperty ("sha256", juce::String (f.listedDigest.empty() ? sha256Of (f.data) : f.listedDigest));
            list.add (juce::var (entry));
            server.route ("/c/" + name + "/" + encoded (f.path), TestResponse::ok (f.data));
        }
        auto* manifest = new juce::DynamicObject();
        manifest->setProperty ("version", juce::String (version));
        manifest->setProperty ("files", list);
        auto response = TestResponse::ok (juce::JSON::toString (juce::var (manifest)).toStdString());
        response.delayMs = manifestDelayMs;
        server.route ("/c/" + name + "/manifest.json", response);

        return { juce::String (version), juce::String (server.url ("/c/" + name + "/manifest.json")), 0 };
    }

    /** The path as the store must request it. */
    static std::string encoded (const std::string& path)
    {
        std::string out;
        for (unsigned char c : path)
        {
            if (std::isalnum (c) && c < 0x80)
                out += (char) c;
            else if (std::string ("-._~/").find ((char) c) != std::string::npos)
                out += (char) c;
            else
            {
                char hex[4];
                std::snprintf (hex, sizeof (hex), "%%%02X", c);
                out += hex;
            }
        }
        return out;
    }

    /** Starts the content and runs the message loop until the folder's job has ended (installed:
        gone from `jobs`; failed: state 4). Returns the job. */
    std::shared_ptr<rack::ContentStore::Job> install (const juce::File& f, const rack::ContentSpec& spec, int timeoutMs = 60000)
    {
        store->start (f, spec, "Glass Verb");
        auto it = store->jobs.find (f.getFullPathName());
        if (it == store->jobs.end())
            return nullptr;
        auto job = it->second;
        EXPECT_TRUE (runMessageLoopUntil ([&] { return ! store->jobs.count (f.getFullPathName()) || job->state.load() == rack::ContentStore::failed; }, timeoutMs));
        return job;
    }

    int contentRequests() const
    {
        int n = 0;
        for (auto& r : server.requests())
            if (r.path.find ("manifest.json") == std::string::npos)
                ++n;
        return n;
    }

    ScopedTemporaryHome home;
    TestServer server;
    juce::File folder;
    std::unique_ptr<rack::ContentStore> store = std::make_unique<rack::ContentStore>();
};
} // namespace quorvane::test
