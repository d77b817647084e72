#pragma once
// A small HTTP/1.1 server on loopback that serves fixed pages, for pages that must come from another origin.

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace testing_support {

class HttpServer {
public:
    // Serves `pages` (path → HTML) on 127.0.0.1 at a free port until destroyed.
    explicit HttpServer(std::map<std::string, std::string> pages);
    ~HttpServer();
    int port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    void serve();
    std::map<std::string, std::string> pages_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace testing_support
