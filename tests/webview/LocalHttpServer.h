#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webview_gui::test {

/// A plain HTTP server on 127.0.0.1 (a free port) that answers GET requests with the files of one
/// folder, standing in for a web site of another origin. Owner: the test. Threads: its own accept
/// thread; the accessors are [thread-safe].
class LocalHttpServer {
public:
    explicit LocalHttpServer(std::string folder);
    ~LocalHttpServer();

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<std::string> requestedPaths() const;

private:
    void serve();
    void answer(int client);

    std::string folder_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

} // namespace webview_gui::test
