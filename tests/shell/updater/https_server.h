#pragma once
// A small HTTPS/1.1 server on loopback for the updater's tests, with a certificate authority and a server
// certificate made afresh for each server. Each route answers with a fixed status and body; a route may send its
// body in pieces, without a length (chunked), hold back the second half until the test lets it go, or never answer.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace updater_test {

// Waits no test relies on: each has a deadline far beyond a normal run, so a lost wake-up fails instead of hanging.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

// Closed until the test opens it through the server; a route waiting on it is also let go when the server stops.
struct Gate {
    bool opened = false; // guarded by the server's lock
};

struct Route {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    bool chunked = false;                   // no Content-Length: the body goes out in chunked encoding
    std::size_t piece_bytes = 16 * 1024;    // the body is written in pieces of this size
    std::shared_ptr<Gate> hold_second_half; // the first half goes out, the rest once the gate opens
    bool stall = false;                     // reads the request and never answers
};

class HttpsServer {
public:
    // Listens on 127.0.0.1 on a free port; the authority's certificate is written to a file in `folder`.
    explicit HttpsServer(const std::filesystem::path& folder);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    void route(const std::string& path, Route route);
    void open(Gate& gate);
    std::string url(std::string_view path) const;
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // Requests received for a path so far.
    int requests(const std::string& path) const;
    // Waits until a path has received `count` requests; false when that did not happen in time.
    bool wait_for_requests(const std::string& path, int count) const;

private:
    void accept_loop();
    void serve(int socket);
    void answer(SSL* tls, const Route& route);

    std::filesystem::path ca_file_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_context_{nullptr, SSL_CTX_free};
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> requests_;
    std::vector<std::thread> connections_;
};

} // namespace updater_test
