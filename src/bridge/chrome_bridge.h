#pragma once
// The bridge to the companion browser extension.
//
// One executable has two roles. Started by the browser with the extension's origin as its first argument, it is the
// browser's native-messaging host: it connects to the running application's per-user socket and relays frames
// between its standard input/output and that socket (`maybe_host`). Otherwise, the application listens on that
// socket (`setup`), greets the one attached extension, routes the extension's replies to the requests of
// `chrome_call` and turns the extension's events into events for the main window.
//
// Every stream of the bridge carries frames: a 4-byte length in the machine's byte order, then that many bytes of
// JSON text.

#include "framework/fd.h"
#include "framework/json.h"
#include "framework/poisonable.h"
#include "framework/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fw {
class App;
struct Call;
} // namespace fw

namespace q0rv {

struct CommandRow;

namespace chrome_bridge {

// A frame's payload is never empty and never larger than the browser's own limit for messages to a host.
inline constexpr std::uint32_t kMaxFrameBytes = 1'000'000;
inline constexpr std::size_t kFrameHeaderBytes = 4;

inline constexpr std::string_view kDirectoryPrefix = "/tmp/q0rv-chrome-";
inline constexpr std::string_view kSocketName = "desktop.sock";
inline constexpr std::string_view kInvalidSize = "Invalid Chrome message size";
inline constexpr std::string_view kUnsafeDirectory = "Unsafe Chrome bridge directory";
inline constexpr std::string_view kUnexpectedEnd = "The Chrome message stream ended inside a frame";

using Fd = fw::Fd;

// Why a stream stopped.
struct StreamError {
    std::string text;
    // Part of a frame went out before the failure: the reader can no longer find where the next frame starts.
    bool torn = false;
};
template <class T = void> using StreamResult = std::expected<T, StreamError>;

namespace socket {

// "/tmp/q0rv-chrome-" followed by the effective user id.
std::filesystem::path default_directory();

// The socket path inside `directory`. Creates the directory (mode 0700, last component only) when it is missing,
// and on every call refuses it unless it is a real directory (not a symbolic link) owned by the effective user
// with no group or other permission bits.
fw::Result<std::filesystem::path> path(const std::filesystem::path& directory = default_directory());

// A new close-on-exec connection to the socket at `socket_path`.
fw::Result<Fd> connect(const std::filesystem::path& socket_path);

// One frame's payload, read whole. The length is checked before any payload byte is read.
StreamResult<std::vector<std::uint8_t>> read_packet(int fd);
// One frame: the length, then the payload. Nothing is written when the length is out of range. Writes to a
// socket never raise the broken-pipe signal.
StreamResult<> write_packet(int fd, std::span<const std::uint8_t> payload);
inline StreamResult<> write_packet(int fd, std::string_view payload) {
    return write_packet(fd, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// Copies frames from `input` to `socket` until a read, a length check or a write fails; returns that failure.
StreamError relay(int input, int socket);

// The host's two directions: a thread copies `input` to the socket and then shuts the socket down; the calling
// thread copies the socket to `output` until the application side ends or a write fails.
void host(int socket, int input = STDIN_FILENO, int output = STDOUT_FILENO);

} // namespace socket

// The folder of the bridge's socket, where the application listens and its host connects: the per-user folder
// (socket::default_directory()) unless set_runtime_folder chose another before start-up. Test runs give each test a
// folder of its own this way; the application never changes it.
std::filesystem::path runtime_folder();
void set_runtime_folder(std::filesystem::path folder);

// True only for "chrome-extension://", 32 letters from a to p, and "/": the origin the browser passes its host.
bool is_extension_origin(std::string_view argument);

// The first step of start-up. False: not started as the browser's host, nothing done. True: the process was the
// host and the relay is over (or could not start); the process should end with status 0 at once.
bool maybe_host();

// Binds the bridge's socket in runtime_folder() and starts serving the extension. Every failure goes to standard
// error and the application runs on without the bridge.
void setup(fw::App& app);
void setup(fw::App& app, const std::filesystem::path& directory);

} // namespace chrome_bridge

// How long the bridge waits. Start-up takes the defaults.
struct BridgeWaits {
    // The extension may first have to open its side panel and sign in before it answers "start".
    std::chrono::milliseconds start_reply = std::chrono::seconds(100);
    std::chrono::milliseconds reply = std::chrono::seconds(18);
    // A stalled extension must not hold the bridge's lock for long: each write to it gives up after this.
    std::chrono::milliseconds write = std::chrono::seconds(2);
};

// The one outcome of a request: the extension's result, or an error text. Taken by exactly one waiter.
class PendingReply {
public:
    void deliver(fw::Result<fw::json> outcome);
    std::optional<fw::Result<fw::json>> wait_for(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<fw::Result<fw::json>> outcome_;
};

struct BridgeState {
    // Requests waiting for their reply, by request number.
    std::map<std::uint64_t, std::shared_ptr<PendingReply>> pending;
    // The last request number used; the first request is 1. Raised only once a request has been written.
    std::uint64_t next_id = 0;
    // The writing end of the attached extension's connection; none while no extension is attached.
    std::optional<chrome_bridge::Fd> writer;
};

inline constexpr std::string_view kBridgeBusy = "Chrome bridge is busy.";
inline constexpr std::string_view kChromeNotConnected =
    "Open the Q0RV side panel in Chrome and connect it to this app.";
inline constexpr std::string_view kChromeDisconnected = "Chrome disconnected.";
inline constexpr std::string_view kChromeNoResponse = "Chrome did not respond. Open its Q0RV side panel and try again.";

class Bridge {
public:
    Bridge();
    explicit Bridge(BridgeWaits waits);
    // Stops the threads that serve the socket and waits for every one of them, so nothing uses the bridge, or the
    // application it serves, once they are gone.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Sends one request to the attached extension and blocks until its reply, the time-out or the disconnection.
    fw::Result<fw::json> call(std::string_view operation, const fw::json& args);

    // Serves one accepted connection until it ends: attaches it when no extension is attached, then reads the
    // extension's replies and events. The caller keeps `connection` and closes it afterwards.
    void receive(int connection, fw::App& app);
    // Accepts connections on `listener` on a thread of its own and serves each on a thread of its own, until the
    // bridge is destroyed. Once per bridge; `app` must outlive the bridge, as the application's own states do.
    fw::Result<> start(chrome_bridge::Fd listener, fw::App& app);

    const BridgeWaits& waits() const { return waits_; }

    fw::Poisonable<BridgeState> state;

private:
    class Service;

    BridgeWaits waits_;
    // Raised once the bridge is being stopped: a connection's reader then hands nothing more to the application,
    // which is going too.
    std::atomic<bool> stopping_{false};
    // Last, so that its threads are stopped and joined before anything they use is destroyed.
    std::unique_ptr<Service> service_;
};

// The command `chrome_call`.
std::vector<CommandRow> bridge_commands();

} // namespace q0rv
