#pragma once
// Shared pieces of the bridge tests: private folders, a stand-in for the browser extension on the real socket, and
// waits with a hang guard. No test measures time: every wait has a deadline far beyond any normal run, so that a
// lost wake-up fails the test instead of hanging it.

#include "framework/json.h"
#include "src/bridge/chrome_bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bridge_test {

inline constexpr auto kHangGuard = std::chrono::seconds(60);

// A folder of its own under /tmp (short, so socket paths fit), removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/q0rv-bridge-test.XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Polls `done` until it holds or the hang guard runs out.
inline bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Bytes of one frame as the wire carries it.
inline std::string frame_bytes(std::string_view payload) {
    auto length = static_cast<std::uint32_t>(payload.size());
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes + std::string(payload);
}

inline bool write_raw(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == ENOTSOCK) put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Up to `limit` bytes: everything the peer sends until it closes the stream, has sent `limit` bytes, or the hang
// guard runs out.
inline std::string read_to_end(int fd, std::size_t limit = std::string::npos) {
    std::string all;
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (all.size() < limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return all + "<still open when the hang guard ran out>";
        ssize_t got = ::read(fd, buffer, std::min(sizeof(buffer), limit - all.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
}

// Reads on the socket give up after the hang guard instead of blocking a failing test for ever.
inline void guard_reads(int fd) {
    timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// Writes to the socket give up after the hang guard, for a test whose peer might stop reading.
inline void guard_writes(int fd) {
    timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// The browser extension's end of the socket.
class FakeExtension {
public:
    static std::optional<FakeExtension> connect(const std::filesystem::path& socket_path) {
        auto connection = q0rv::chrome_bridge::socket::connect(socket_path);
        if (!connection) return std::nullopt;
        guard_reads(connection->get());
        return FakeExtension(std::move(*connection));
    }

    int fd() const { return fd_.get(); }
    // The next frame's payload, or the reason there is none.
    q0rv::chrome_bridge::StreamResult<std::string> read() const {
        auto payload = q0rv::chrome_bridge::socket::read_packet(fd_.get());
        if (!payload) return std::unexpected(payload.error());
        return text_of(*payload);
    }
    fw::json read_json() const {
        auto payload = read();
        if (!payload) return fw::json(fw::json::value_t::discarded);
        return fw::json::parse(*payload, nullptr, false);
    }
    bool send_text(std::string_view payload) const { return write_raw(fd_.get(), frame_bytes(payload)); }
    bool send(const fw::json& message) const { return send_text(message.dump()); }
    void close() { fd_.reset(); }

private:
    explicit FakeExtension(q0rv::chrome_bridge::Fd fd) : fd_(std::move(fd)) {}
    q0rv::chrome_bridge::Fd fd_;
};

// Runs `fn` with standard error going to a file, and hands back what was written.
inline std::string capture_stderr(const std::function<void()>& fn) {
    TempDir dir;
    auto file = dir.path() / "stderr";
    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, STDERR_FILENO);
    ::close(target);
    fn();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text = read_to_end(reader);
    ::close(reader);
    return text;
}

} // namespace bridge_test
