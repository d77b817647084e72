/*
 * Serves a fixed map of pages over loopback from one background thread. The constructor has the
 * socket listening and the port known before it starts the thread, so url() works at once and
 * early connections queue. serve() answers one connection at a time and closes it, and the
 * destructor stops that loop before the listener is closed.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

HttpServer::HttpServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0)
        throw std::runtime_error("the test server could not listen");
    // The port was left at 0 in the bind, so the kernel picked a free one; it is read back here.
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    // Joining before the close keeps the descriptor number from being reused while the thread may
    // still poll it.
    thread_.join();
    close(listener_);
}

std::string HttpServer::url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void HttpServer::serve() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 100 ms limit makes the loop look at stopping_ again even when nobody connects.
        if (poll(&waiting, 1, 100) <= 0) continue;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string request;
        char buffer[4096];
        // The blank line that ends the headers may arrive split over several reads, so the whole
        // text gathered so far is searched.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t count = recv(client, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            request.append(buffer, static_cast<std::size_t>(count));
        }
        std::string path = "/";
        if (auto first_space = request.find(' '); first_space != std::string::npos) {
            auto second_space = request.find(' ', first_space + 1);
            // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the 6 characters
            // "/a?b=1"; the lookup below then drops the query and finds "/a".
            path = request.substr(first_space + 1, second_space - first_space - 1);
        }
        auto found = pages_.find(path.substr(0, path.find('?')));
        std::string body = found == pages_.end() ? "not found" : found->second;
        std::string response = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                                           "{}\r\nConnection: close\r\n\r\n{}",
                                           found == pages_.end() ? "404 Not Found" : "200 OK", body.size(), body);
        // Without MSG_NOSIGNAL, a client that has already hung up could end the test process with
        // SIGPIPE.
        send(client, response.data(), response.size(), MSG_NOSIGNAL);
        close(client);
    }
}

} // namespace testing_support
