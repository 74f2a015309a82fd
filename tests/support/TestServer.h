// A small HTTP/1.1 server on 127.0.0.1 that tests start in place of the content server. Routes are
// scripted per path; every request is logged. Each connection is served on a thread of its own and
// answered with "Connection: close", so the number of connections open at once is the number of
// transfers the client runs in parallel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::test
{
/** One request as the server received it. Header names are lower-cased; values are trimmed. */
struct TestRequest
{
    std::string method;
    std::string target; // the path with its query, as sent
    std::string path;   // the target without its query
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header (const std::string& lowerCaseName) const;
};

/** What the server answers to one request. */
struct TestResponse
{
    /** Where an answer stalls until the server stops. */
    enum class Hang
    {
        never,
        beforeHeaders,  // the connection is accepted and the request read; nothing is sent
        afterHeaders    // the headers and the first `hangAfterBytes` bytes of the body are sent
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // sent after the status line, in order
    std::string body;

    bool sendContentLength = true;   // false: the body ends when the connection closes
    std::int64_t declaredLength = -1; // >= 0: the Content-Length sent, whatever the body's size
                                      // (longer than the body: a short body, then the close)
    bool honourRanges = false;       // answer "Range: bytes=a-[b]" with 206 (or 416 past the end)

    Hang hang = Hang::never;
    std::size_t hangAfterBytes = 0;

    int delayMs = 0;                 // pause before the headers are sent
    std::size_t chunkBytes = 0;      // > 0: send the body in pieces of this size ...
    int chunkDelayMs = 0;            // ... with this pause between them (a slow server)

    static TestResponse ok (std::string body, std::string contentType = "application/octet-stream");
    static TestResponse withStatus (int status, std::string body = {});
    static TestResponse redirect (int status, std::string location);
};

/** The server. Construction binds 127.0.0.1 on a port that the system chooses and starts serving;
    the destructor stops it. All members may be called from any thread. */
class TestServer
{
public:
    using Handler = std::function<TestResponse (const TestRequest&)>;

    TestServer();
    ~TestServer();

    TestServer (const TestServer&) = delete;
    TestServer& operator= (const TestServer&) = delete;

    int port() const noexcept { return boundPort; }
    /** "http://127.0.0.1:<port>" */
    std::string origin() const;
    /** The origin followed by `path` (which should begin with "/"). */
    std::string url (const std::string& path) const;

    /** Answers every request for `path` (the target without its query) with `response`. */
    void route (const std::string& path, TestResponse response);
    /** Answers requests for `path` with `responses` in turn; the last one repeats. */
    void routeSequence (const std::string& path, std::vector<TestResponse> responses);
    /** Answers the first `failures` requests for `path` with `failure`, then `success`. */
    void failThenSucceed (const std::string& path, int failures, TestResponse failure, TestResponse success);
    /** Calls `handler` on the connection's thread for every request for `path`. */
    void handle (const std::string& path, Handler handler);
    /** Removes a path's route; requests for it get 404. */
    void removeRoute (const std::string& path);

    std::vector<TestRequest> requests() const;
    /** Requests whose path (without query) is `path`. */
    int countRequests (const std::string& path) const;
    void clearLog();

    /** The highest number of connections that were open at the same time. */
    int maxOpenConnections() const noexcept { return maxOpen.load(); }
    int openConnections() const noexcept { return open.load(); }

    /** Stops accepting, ends every connection (hung answers included) and joins the threads.
        Called by the destructor; calling it again does nothing. */
    void stop();

private:
    void acceptLoop();
    void serve (int socket);
    bool waitUnlessStopped (int ms); // false once the server stops
    bool sendAll (int socket, const char* data, std::size_t size);
    void answer (int socket, const TestRequest& request, const TestResponse& response);

    int listener = -1;
    int boundPort = 0;
    int wakePipe[2] { -1, -1 };

    mutable std::mutex lock;
    std::condition_variable stopped;
    bool stopping = false;
    std::map<std::string, Handler> routes;
    std::vector<TestRequest> log;
    std::vector<int> sockets;
    std::vector<std::thread> connections;
    std::vector<std::thread::id> finished; // connection threads that have ended, to be joined
    std::thread acceptor;

    std::atomic<int> open { 0 }, maxOpen { 0 };
};
} // namespace quorvane::test
