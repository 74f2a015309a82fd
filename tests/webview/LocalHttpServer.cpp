/*
 * Answers HTTP requests one at a time on a single background thread that runs from the constructor
 * to the destructor. The socket is bound and listening before the thread starts, so early clients
 * wait in the backlog. serve() accepts connections and hands each to answer(), which reads the
 * request head, logs the path and sends a file or a 404. The test's thread shares the log under
 * mutex_ and ends the loop through the atomic stopping_.
 */
#include "LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace webview_gui::test {

LocalHttpServer::LocalHttpServer(std::string folder) : folder_(std::move(folder)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
    stopping_ = true;
    // The join comes before the close because the thread still polls listener_. An idle thread
    // notices stopping_ within about 50 ms.
    thread_.join();
    ::close(listener_);
}

std::string LocalHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LocalHttpServer::requestedPaths() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

void LocalHttpServer::serve() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The timeout exists so that the loop looks at stopping_ again even when no client comes.
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            answer(client);
            ::close(client);
        }
    }
}

void LocalHttpServer::answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd waiting{client, POLLIN, 0};
        // A client silent for 5 seconds is dropped unanswered, as it would hold up the only
        // thread.
        if (::poll(&waiting, 1, 5000) <= 0)
            return;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, path;
    line >> method >> path;
    // "GET /a.html?x=1 HTTP/1.1" is logged and looked up as "/a.html".
    path = path.substr(0, path.find('?'));
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Logged before the file is looked up, so paths answered with 404 are listed too.
        requested_.push_back(path);
    }
    std::ifstream file(folder_ + path, std::ios::binary);
    std::string response;
    if (path.find("..") == std::string::npos && file) {
        std::ostringstream body;
        body << file.rdbuf();
        response = "HTTP/1.1 200 OK\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: "
                   + std::to_string(body.str().size()) + "\r\nConnection: close\r\n\r\n" + body.str();
    } else {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    std::size_t sent = 0;
    while (sent < response.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into a failed call instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace webview_gui::test
