/*
 * Runs a scripted HTTP server on plain POSIX sockets. One thread accepts connections and starts a
 * thread for each; that thread reads one request, logs it, finds the handler by path, sends the
 * answer and closes the socket. The mutex guards the routes, the log, the stop flag and the lists
 * of sockets and threads, and is not held while handlers run or data is sent. Stopping reaches
 * blocked threads in three ways: the wake pipe for poll, the condition variable for scripted
 * pauses and a socket shutdown for transfers.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quorvane::test
{
namespace
{
std::string lowerCase (std::string s)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative char
    // values.
    std::transform (s.begin(), s.end(), s.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return s;
}

std::string trimmed (const std::string& s)
{
    // A value of only spaces and tabs has no first character to keep and becomes an empty string.
    const auto first = s.find_first_not_of (" \t");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of (" \t\r");
    return s.substr (first, last - first + 1);
}

const char* reasonPhrase (int status)
{
    switch (status)
    {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // An unlisted code still gives a complete status line, such as "HTTP/1.1 418 Status".
        default: return "Status";
    }
}

// Reads "bytes=a-" or "bytes=a-b"; false for anything else (multiple ranges, suffix ranges).
bool parseRange (const std::string& value, std::int64_t& first, std::int64_t& last)
{
    if (value.rfind ("bytes=", 0) != 0 || value.find (',') != std::string::npos)
        return false;
    const auto spec = value.substr (6);
    const auto dash = spec.find ('-');
    // A dash in first place is a suffix range such as "bytes=-5", which is not supported.
    if (dash == std::string::npos || dash == 0)
        return false;
    try
    {
        first = std::stoll (spec.substr (0, dash));
        // An open end is reported as -1: "bytes=4-" gives 4 and -1, while "bytes=2-3" gives 2 and
        // 3.
        last = dash + 1 < spec.size() ? std::stoll (spec.substr (dash + 1)) : -1;
    }
    catch (const std::exception&)
    {
        // std::stoll throws when it finds no number or one too large for its type. The caller then
        // ignores the range and sends the whole body.
        return false;
    }
    return first >= 0 && (last < 0 || last >= first);
}
} // namespace

// The name must be given in lower case, as the keys are stored that way. A missing header and one
// with an empty value both give an empty string.
std::string TestRequest::header (const std::string& lowerCaseName) const
{
    const auto it = headers.find (lowerCaseName);
    return it != headers.end() ? it->second : std::string();
}

TestResponse TestResponse::ok (std::string body, std::string contentType)
{
    TestResponse r;
    r.body = std::move (body);
    r.headers.emplace_back ("Content-Type", std::move (contentType));
    return r;
}

TestResponse TestResponse::withStatus (int status, std::string body)
{
    TestResponse r;
    r.status = status;
    r.body = std::move (body);
    return r;
}

TestResponse TestResponse::redirect (int status, std::string location)
{
    TestResponse r;
    r.status = status;
    r.headers.emplace_back ("Location", std::move (location));
    return r;
}

// Throws std::runtime_error if the pipe or the listening socket can't be set up.
TestServer::TestServer()
{
    if (::pipe2 (wakePipe, O_CLOEXEC) != 0)
        throw std::runtime_error ("TestServer: pipe failed");

    listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw std::runtime_error ("TestServer: socket failed");
    int yes = 1;
    ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, so several servers can run at once; getsockname()
    // below reads back which it was.
    address.sin_port = 0;
    if (::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (listener, 64) != 0)
        throw std::runtime_error ("TestServer: bind/listen failed");

    socklen_t length = sizeof (address);
    ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length);
    boundPort = ntohs (address.sin_port);

    // Started last, because the accept thread uses the listener and the wake pipe as soon as it
    // runs.
    acceptor = std::thread ([this] { acceptLoop(); });
}

TestServer::~TestServer()
{
    // The threads poll the pipe, so they must be joined before its ends are closed.
    stop();
    ::close (wakePipe[0]);
    ::close (wakePipe[1]);
}

std::string TestServer::origin() const
{
    return "http://127.0.0.1:" + std::to_string (boundPort);
}

std::string TestServer::url (const std::string& path) const
{
    return origin() + path;
}

void TestServer::route (const std::string& path, TestResponse response)
{
    handle (path, [response = std::move (response)] (const TestRequest&) { return response; });
}

// Throws std::invalid_argument for an empty list, which would leave no last response to repeat.
void TestServer::routeSequence (const std::string& path, std::vector<TestResponse> responses)
{
    if (responses.empty())
        throw std::invalid_argument ("TestServer::routeSequence needs at least one response");
    // serve() copies the handler for each request, so the position lives in a shared object that
    // all copies advance. Its mutex keeps simultaneous requests from getting the same turn.
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    handle (path, [state, responses = std::move (responses)] (const TestRequest&) {
        std::lock_guard<std::mutex> g (state->first);
        // With three responses the indices run 0, 1, 2, 2 and so on.
        const auto index = std::min (state->second++, responses.size() - 1);
        return responses[index];
    });
}

void TestServer::failThenSucceed (const std::string& path, int failures, TestResponse failure, TestResponse success)
{
    // Two failures give the list failure, failure, success. Zero or a negative number gives
    // success at once.
    std::vector<TestResponse> responses ((std::size_t) std::max (failures, 0), failure);
    responses.push_back (std::move (success));
    routeSequence (path, std::move (responses));
}

// Replaces an earlier handler for the path. A request that has already fetched its handler still
// finishes with the old one.
void TestServer::handle (const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> g (lock);
    routes[path] = std::move (handler);
}

void TestServer::removeRoute (const std::string& path)
{
    std::lock_guard<std::mutex> g (lock);
    routes.erase (path);
}

// Returns a copy, so the caller can look through it while further requests are logged.
std::vector<TestRequest> TestServer::requests() const
{
    std::lock_guard<std::mutex> g (lock);
    return log;
}

int TestServer::countRequests (const std::string& path) const
{
    std::lock_guard<std::mutex> g (lock);
    return (int) std::count_if (log.begin(), log.end(), [&] (const TestRequest& r) { return r.path == path; });
}

// Empties only the log; routes, positions in sequences and the highest connection count stay.
void TestServer::clearLog()
{
    std::lock_guard<std::mutex> g (lock);
    log.clear();
}

// The order matters: set the flag, wake everything, join the accept thread, then join the
// connection threads. Must not be called from a handler, whose own thread would be among those
// joined.
void TestServer::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g (lock);
        if (stopping && ! acceptor.joinable())
            return;
        stopping = true;
        // Shuts the sockets down without closing them: each descriptor belongs to its serve()
        // thread, which closes it.
        for (auto s : sockets)
            ::shutdown (s, SHUT_RDWR);
    }
    stopped.notify_all();
    // The byte is never read, so the pipe stays readable and wakes every thread that polls it, now
    // or later.
    const char byte = 1;
    [[maybe_unused]] auto written = ::write (wakePipe[1], &byte, 1);

    // Once the accept thread has ended, no connection can be added, so the list taken below is
    // complete.
    if (acceptor.joinable())
        acceptor.join();
    {
        std::lock_guard<std::mutex> g (lock);
        threads.swap (connections);
    }
    // Joined without the lock, because serve() needs it to finish.
    for (auto& t : threads)
        t.join();
    if (listener >= 0)
    {
        ::close (listener);
        listener = -1;
    }
}

// Waits for connections until the wake pipe becomes readable, and starts one serve() thread per
// accepted socket.
void TestServer::acceptLoop()
{
    for (;;)
    {
        pollfd fds[2] = { { listener, POLLIN, 0 }, { wakePipe[0], POLLIN, 0 } };
        if (::poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listener, so a stop wins over a connection that is waiting to be
        // accepted.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;

        const int s = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;

        std::unique_lock<std::mutex> g (lock);
        // Join the threads of connections that have ended, so that long tests keep few threads.
        std::vector<std::thread> ended;
        for (auto it = connections.begin(); it != connections.end();)
        {
            if (std::find (finished.begin(), finished.end(), it->get_id()) != finished.end())
            {
                // The id is removed along with its thread, since the system may give the same id
                // to a later thread.
                finished.erase (std::find (finished.begin(), finished.end(), it->get_id()));
                ended.push_back (std::move (*it));
                it = connections.erase (it);
            }
            else
                ++it;
        }
        // Joins without the lock, so that other connections and the test's own calls aren't held
        // up meanwhile.
        g.unlock();
        for (auto& t : ended)
            t.join();
        g.lock();

        // stop() may have passed over the list of sockets while this one was not yet in it, so it
        // must be closed here.
        if (stopping)
        {
            ::close (s);
            return;
        }
        sockets.push_back (s);
        const int now = ++open;
        // Raises the maximum to the current count. A failed exchange reloads the stored value into
        // `seen`, and the loop ends once that is no smaller.
        for (int seen = maxOpen.load(); now > seen && ! maxOpen.compare_exchange_weak (seen, now);)
        {
        }
        // Started under the lock, so the thread is in the list before it can report itself as
        // finished.
        connections.emplace_back ([this, s] { serve (s); });
    }
}

// Pauses for `ms` milliseconds, or until the server stops if `ms` is negative. True means that the
// whole pause passed without a stop.
bool TestServer::waitUnlessStopped (int ms)
{
    std::unique_lock<std::mutex> g (lock);
    if (ms < 0)
    {
        stopped.wait (g, [this] { return stopping; });
        return false;
    }
    return ! stopped.wait_for (g, std::chrono::milliseconds (ms), [this] { return stopping; });
}

// Repeats the call because send() may take only part of the data. False means that the connection
// is gone.
bool TestServer::sendAll (int s, const char* data, std::size_t size)
{
    while (size > 0)
    {
        // Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE and end the test
        // program.
        const auto sent = ::send (s, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= (std::size_t) sent;
    }
    return true;
}

// Handles one connection from its first byte to its close, and is the one place that closes the
// socket after the thread starts.
void TestServer::serve (int s)
{
    // Read the request: the head up to the empty line, then a body of Content-Length bytes.
    std::string received;
    TestRequest request;
    bool complete = false;
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;

    while (! complete)
    {
        pollfd fds[2] = { { s, POLLIN, 0 }, { wakePipe[0], POLLIN, 0 } };
        // A stop, or 30 seconds without data, ends the reading. The incomplete request is then
        // neither logged nor answered.
        if (::poll (fds, 2, 30000) <= 0 || fds[1].revents != 0)
            break;
        char buffer[16384];
        const auto got = ::recv (s, buffer, sizeof (buffer), 0);
        if (got <= 0)
            break;
        received.append (buffer, (std::size_t) got);

        if (headEnd == std::string::npos)
        {
            // The head may arrive in several pieces, so the search runs over everything received
            // so far.
            headEnd = received.find ("\r\n\r\n");
            if (headEnd == std::string::npos)
                continue;

            std::size_t lineStart = 0;
            bool first = true;
            while (lineStart < headEnd)
            {
                auto lineEnd = received.find ("\r\n", lineStart);
                const auto line = received.substr (lineStart, lineEnd - lineStart);
                lineStart = lineEnd + 2;
                if (first)
                {
                    first = false;
                    // "GET /a.json?t=5 HTTP/1.1" has its spaces at 3 and 15, which gives the 11
                    // characters "/a.json?t=5" as target and "/a.json" as path.
                    const auto a = line.find (' ');
                    const auto b = line.find (' ', a + 1);
                    request.method = line.substr (0, a);
                    request.target = line.substr (a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
                    request.path = request.target.substr (0, request.target.find ('?'));
                    continue;
                }
                const auto colon = line.find (':');
                if (colon != std::string::npos)
                    request.headers[lowerCase (line.substr (0, colon))] = trimmed (line.substr (colon + 1));
            }
            const auto length = request.header ("content-length");
            wanted = length.empty() ? 0 : (std::size_t) std::stoull (length);
        }
        // The 4 is the length of the blank-line marker. Without a Content-Length the request is
        // complete as soon as the head is.
        complete = received.size() >= headEnd + 4 + wanted;
    }

    if (complete)
    {
        request.body = received.substr (headEnd + 4, wanted);
        Handler handler;
        {
            // Logs before answering, so tests can count requests whose answers hang. The handler
            // is copied and called after the lock is released, so it may itself use the server's
            // members.
            std::lock_guard<std::mutex> g (lock);
            log.push_back (request);
            const auto it = routes.find (request.path);
            if (it != routes.end())
                handler = it->second;
        }
        answer (s, request, handler ? handler (request) : TestResponse::withStatus (404, "not found"));
    }

    {
        // Taken off the list before the close, so that stop() can't shut down a descriptor number
        // that has been reused.
        std::lock_guard<std::mutex> g (lock);
        sockets.erase (std::remove (sockets.begin(), sockets.end(), s), sockets.end());
    }
    // Let the client see the end of the answer before the socket goes.
    ::shutdown (s, SHUT_WR);
    // Reads and discards until the client closes, a second passes in silence or the server stops.
    // Closing with unread input could reset the connection and lose the end of the answer.
    for (;;)
    {
        pollfd fds[2] = { { s, POLLIN, 0 }, { wakePipe[0], POLLIN, 0 } };
        char buffer[4096];
        if (::poll (fds, 2, 1000) <= 0 || fds[1].revents != 0 || ::recv (s, buffer, sizeof (buffer), 0) <= 0)
            break;
    }
    ::close (s);
    // Lowered after the close, so the count doesn't fall while the socket is still open.
    --open;
    std::lock_guard<std::mutex> g (lock);
    finished.push_back (std::this_thread::get_id());
}

// Sends the scripted response, changed for a range where asked. Each early return leaves the
// closing of the socket to serve().
void TestServer::answer (int s, const TestRequest& request, const TestResponse& response)
{
    int status = response.status;
    std::string body = response.body;
    std::vector<std::pair<std::string, std::string>> extra;

    if (response.honourRanges && status == 200)
    {
        std::int64_t first = 0, last = -1;
        const auto total = (std::int64_t) body.size();
        if (parseRange (request.header ("range"), first, last))
        {
            if (first >= total)
            {
                status = 416;
                body.clear();
                extra.emplace_back ("Content-Range", "bytes */" + std::to_string (total));
            }
            else
            {
                // An open or too large end becomes the last byte: "bytes=4-" of 10 bytes gives 4
                // to 9, which is 6 bytes.
                last = last < 0 || last >= total ? total - 1 : last;
                status = 206;
                body = body.substr ((std::size_t) first, (std::size_t) (last - first + 1));
                extra.emplace_back ("Content-Range", "bytes " + std::to_string (first) + "-" + std::to_string (last) + "/"
                                                         + std::to_string (total));
            }
        }
        extra.emplace_back ("Accept-Ranges", "bytes");
    }

    if (response.hang == TestResponse::Hang::beforeHeaders)
    {
        waitUnlessStopped (-1);
        return;
    }
    if (response.delayMs > 0 && ! waitUnlessStopped (response.delayMs))
        return;

    // The first header line is one that nobody scripts: JUCE 7's curl back end drops the first
    // header of every response.
    std::string head = "HTTP/1.1 " + std::to_string (status) + " " + reasonPhrase (status) + "\r\n"
                       + "Server: quorvane-test-server\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    for (const auto& [name, value] : extra)
        head += name + ": " + value + "\r\n";
    // A declared length wins over the real size and over `sendContentLength`.
    if (response.declaredLength >= 0)
        head += "Content-Length: " + std::to_string (response.declaredLength) + "\r\n";
    else if (response.sendContentLength)
        head += "Content-Length: " + std::to_string (body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (! sendAll (s, head.data(), head.size()))
        return;

    // The headers still describe the body that a GET would have received.
    if (request.method == "HEAD")
        return;

    std::size_t sent = 0;
    if (response.hang == TestResponse::Hang::afterHeaders)
    {
        // Asking for more bytes than the body has sends all of it before the stall.
        const auto n = std::min (response.hangAfterBytes, body.size());
        if (! sendAll (s, body.data(), n))
            return;
        waitUnlessStopped (-1);
        return;
    }

    const auto piece = response.chunkBytes > 0 ? response.chunkBytes : body.size();
    while (sent < body.size())
    {
        // With 10 bytes in pieces of 4, this sends 4, 4 and 2. The pause below comes between
        // pieces and not after the last.
        const auto n = std::min (piece, body.size() - sent);
        if (! sendAll (s, body.data() + sent, n))
            return;
        sent += n;
        if (sent < body.size() && response.chunkDelayMs > 0 && ! waitUnlessStopped (response.chunkDelayMs))
            return;
    }
}
} // namespace quorvane::test
