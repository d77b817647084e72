// The application's side of the bridge: the listener, the attached extension's connection, requests to the
// extension with their replies, the extension's events, and the command `chrome_call`.

#include "src/bridge/chrome_bridge.h"

#include "framework/app.h"
#include "framework/args.h"
#include "framework/runtime.h"
#include "framework/url.h"
#include "src/access/policy.h"
#include "src/computer/white_space.h"
#include "src/shell/dispatch.h"
#include "src/shell/guest.h"
#include "src/shell/main_window.h"

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace q0rv {

namespace {

using chrome_bridge::Fd;
using fw::json;
namespace socket = chrome_bridge::socket;

constexpr std::string_view kGreeting = R"({"event":"ready"})";
constexpr std::string_view kReportPrefix = "Q0RV Chrome bridge: ";
constexpr std::string_view kDesktopOnly = "Chrome tasks are available only in the desktop app.";
constexpr std::string_view kUnsupportedOperation = "Unsupported Chrome bridge operation.";
constexpr std::string_view kChromeBundle = "com.google.Chrome";
constexpr std::string_view kStartOperation = "start";

// Operations the extension understands; the first three automate the browser and need the access policy's consent.
struct Operation {
    std::string_view name;
    bool automates;
};
constexpr std::array<Operation, 7> kOperations{{
    {"start", true},
    {"observe", true},
    {"act", true},
    {"stop", false},
    {"report", false},
    {"context", false},
    {"dictation", false},
}};

// An extension's error text is shown to the user as it is, so it is kept short.
constexpr std::size_t kMaxErrorCharacters = 400;
constexpr std::size_t kMaxTaskBytes = 3500;
constexpr std::size_t kMaxDictationBytes = 3500;
constexpr std::size_t kMaxVentureIdBytes = 160;
// An accept that fails at once again and again (no descriptors left) must not spin the accept thread.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

constexpr std::array<std::string_view, 4> kRoles{"chief", "find", "build", "sell"};
constexpr std::array<std::string_view, 7> kProfileSections{"usage",   "mobile",   "logout",     "support",
                                                           "sign-in", "settings", "add-account"};
constexpr std::array<std::string_view, 2> kCommunicationModes{"audio", "video"};

constexpr std::string_view kConnectedEvent = "chrome-connected";
constexpr std::string_view kStopEvent = "chrome-stop";
constexpr std::string_view kTaskEvent = "chrome-task";
constexpr std::string_view kContextSelectEvent = "chrome-context-select";
constexpr std::string_view kProfileOpenEvent = "chrome-profile-open";
constexpr std::string_view kCommunicationOpenEvent = "chrome-communication-open";
constexpr std::string_view kDictationStartEvent = "chrome-dictation-start";
constexpr std::string_view kDictationStopEvent = "chrome-dictation-stop";

std::string os_text(int error) {
    return std::strerror(error);
}

template <std::size_t N> bool one_of(const std::array<std::string_view, N>& names, std::string_view value) {
    for (std::string_view name : names)
        if (name == value) return true;
    return false;
}

template <class Fn> std::thread start_thread(Fn fn) {
    try {
        return std::thread(std::move(fn));
    } catch (const std::system_error& error) {
        fw::fatal(std::string(kReportPrefix) + "could not start a thread: " + error.what());
    }
}

// --- messages from the extension -------------------------------------------------------------------------------

// A member that is absent or not a string reads as the empty string.
std::string text_member(const json& message, std::string_view key) {
    auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_venture_id(const json& message) {
    auto found = message.find("ventureId");
    if (found == message.end() || !found->is_string()) return false;
    const auto& id = found->get_ref<const std::string&>();
    if (id.empty() || id.size() > kMaxVentureIdBytes) return false;
    for (char c : id) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// A reply's number: an integer written without fraction or exponent, from 0 to the largest 64-bit value.
std::optional<std::uint64_t> reply_id(const json& message) {
    auto found = message.find("id");
    if (found == message.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // The parser keeps "-0" as a signed zero.
    if (found->is_number_integer() && found->get<std::int64_t>() == 0) return 0;
    return std::nullopt;
}

fw::Result<json> reply_outcome(const json& reply) {
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string())
        return fw::fail(first_characters(error->get_ref<const std::string&>(), kMaxErrorCharacters));
    auto result = reply.find("result");
    return result == reply.end() ? json(nullptr) : *result;
}

struct WindowEvent {
    std::string_view name;
    json payload;
    // Opening a part of the interface is only useful when the user can see it.
    bool raise_window = false;
};

// The event for the main window that an extension's event stands for; nothing for unknown or invalid ones.
std::optional<WindowEvent> window_event(const json& message) {
    const std::string event = text_member(message, "event");
    if (event == "stop") return WindowEvent{kStopEvent, nullptr};
    if (event == "submit") {
        std::string role = text_member(message, "role");
        std::string task(trim_white_space(text_member(message, "task")));
        if (!one_of(kRoles, role) || task.empty() || task.size() > kMaxTaskBytes) return std::nullopt;
        return WindowEvent{kTaskEvent, json{{"role", role}, {"task", task}}};
    }
    if (event == "context-select") {
        if (!is_venture_id(message)) return std::nullopt;
        return WindowEvent{kContextSelectEvent, json{{"ventureId", message.at("ventureId")}}};
    }
    if (event == "profile-open") {
        std::string section = text_member(message, "section");
        if (!one_of(kProfileSections, section)) return std::nullopt;
        return WindowEvent{kProfileOpenEvent, json{{"section", section}}, true};
    }
    if (event == "communication-open") {
        std::string mode = text_member(message, "mode");
        std::string role = text_member(message, "role");
        if (!one_of(kCommunicationModes, mode) || !one_of(kRoles, role)) return std::nullopt;
        return WindowEvent{kCommunicationOpenEvent, json{{"mode", mode}, {"role", role}}, true};
    }
    if (event == "dictation-start") {
        std::string text = text_member(message, "text");
        if (text.size() > kMaxDictationBytes) return std::nullopt;
        return WindowEvent{kDictationStartEvent, json{{"text", text}}};
    }
    if (event == "dictation-stop") return WindowEvent{kDictationStopEvent, nullptr};
    return std::nullopt;
}

void route_reply(Bridge& bridge, std::uint64_t id, const json& reply) {
    auto guard = bridge.state.lock(kBridgeBusy);
    if (!guard) return;
    auto& pending = (*guard)->pending;
    auto found = pending.find(id);
    // Unknown, or its request has given up waiting already.
    if (found == pending.end()) return;
    auto waiter = std::move(found->second);
    pending.erase(found);
    waiter->deliver(reply_outcome(reply));
}

// Anything that is not a reply or a valid event is dropped without an answer.
void handle_message(Bridge& bridge, fw::App& app, const json& message) {
    if (!message.is_object()) return;
    if (auto id = reply_id(message)) return route_reply(bridge, *id, message);
    auto event = window_event(message);
    if (!event) return;
    if (event->raise_window) {
        if (auto window = app.window(kMainLabel)) window->present();
    }
    app.emit_to(kMainLabel, event->name, event->payload);
}

// --- the connection ----------------------------------------------------------------------------------------------

// Only a process of this same user may speak for the extension.
bool peer_is_same_user(int connection) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return size == sizeof(credentials) && credentials.uid == ::geteuid();
}

void set_write_timeout(int fd, std::chrono::milliseconds limit) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(micros / 1'000'000);
    timeout.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// --- the listener ------------------------------------------------------------------------------------------------

struct OsError {
    int code;
    std::string text;
};

std::expected<Fd, OsError> bind_and_listen(const std::filesystem::path& socket_path) {
    auto failure = [](int code) { return std::unexpected(OsError{code, os_text(code)}); };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socket_path.native();
    if (text.size() >= sizeof(address.sun_path)) return failure(ENAMETOOLONG);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    // The accept thread waits in poll() beside its wake-up pipe and takes only what poll() announced: it never
    // blocks in accept() itself.
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return failure(errno);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return failure(errno);
    if (::listen(listener.get(), SOMAXCONN) != 0) return failure(errno);
    return listener;
}

// Binds the socket; a socket file that no process answers on any more is left over from an earlier run and is
// replaced, while a live one (another copy of the application) and anything that is not a socket stay untouched.
fw::Result<Fd> open_listener(const std::filesystem::path& directory) {
    auto socket_path = TRY(socket::path(directory));
    auto listener = bind_and_listen(socket_path);
    if (listener) return std::move(*listener);
    if (listener.error().code != EADDRINUSE) return fw::fail(listener.error().text);

    const std::string in_use = listener.error().text;
    struct stat status {};
    if (::lstat(socket_path.c_str(), &status) != 0) return fw::fail(os_text(errno));
    if (!S_ISSOCK(status.st_mode)) return fw::fail(in_use);
    if (auto probe = socket::connect(socket_path)) return fw::fail(in_use);
    if (::unlink(socket_path.c_str()) != 0) return fw::fail(os_text(errno));
    auto again = bind_and_listen(socket_path);
    if (!again) return fw::fail(again.error().text);
    return std::move(*again);
}

// --- the command -----------------------------------------------------------------------------------------------

const Operation* find_operation(std::string_view name) {
    for (const Operation& operation : kOperations)
        if (operation.name == name) return &operation;
    return nullptr;
}

asio::awaitable<fw::Result<json>> chrome_call(fw::Call& call) {
    fw::Args args(call);
    std::string operation_name = CO_TRY(args.string("operation"));
    json request_args = CO_TRY(args.any("args"));

    std::string address = CO_TRY(call.webview->url());
    auto url = fw::Url::parse(address);
    if (!url || !allowed_origin(call.webview->label(), *url) || guest_window())
        co_return fw::fail(std::string(kDesktopOnly));

    const Operation* operation = find_operation(operation_name);
    if (!operation) co_return fw::fail(std::string(kUnsupportedOperation));

    fw::App& app = call.webview->app();
    if (operation->automates) CO_TRY(automation_allowed(app, kChromeBundle));

    auto bridge = app.shared_state<Bridge>();
    try {
        // Captured by reference: this frame holds all three until the blocking call has returned. (A blocking call
        // whose function owns objects with destructors crashes the runtime as built with g++ 12.)
        co_return co_await app.runtime().blocking(
            [&bridge, &operation_name, &request_args] { return bridge->call(operation_name, request_args); });
    } catch (...) {
        co_return fw::fail(fw::task_failure_text(std::current_exception()));
    }
}

} // namespace

// --- the threads that serve the socket ---------------------------------------------------------------------------

// One thread accepts connections and one thread per accepted connection reads from it. They use the bridge and the
// application by reference, so the service ends every one of them and joins it before it goes: a byte in the wake-up
// pipe ends the accept thread's wait, and shutting a connection down ends its reader's.
class Bridge::Service {
public:
    Service(Bridge& bridge, fw::App& app, Fd listener, Fd wake_reader, Fd wake_writer)
        : bridge_(bridge), app_(app), listener_(std::move(listener)), wake_reader_(std::move(wake_reader)),
          wake_writer_(std::move(wake_writer)) {}
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service();

    void start() {
        acceptor_ = start_thread([this] { accept_connections(); });
    }

private:
    struct Connection {
        explicit Connection(Fd accepted) : socket(std::move(accepted)) {}
        // Open while its thread serves it. The thread closes it as it finishes, under the service's lock, which the
        // stopper holds too: the stopper never shuts down a descriptor number that meanwhile names another file.
        Fd socket;
        bool finished = false;
        std::thread thread;
    };

    void accept_connections();
    // Waits out a pause; true when the stop came meanwhile.
    bool stopped_within(std::chrono::milliseconds pause) const;
    // Starts a thread for the connection; false once the service is stopping, and the connection is closed.
    bool serve(Fd accepted);
    void run(Connection& connection);
    // Joins the threads of the connections that have ended, so that they do not pile up.
    void join_finished();

    Bridge& bridge_;
    fw::App& app_;
    const Fd listener_;
    const Fd wake_reader_;
    const Fd wake_writer_;
    std::mutex mutex_;
    bool stopping_ = false;             // guarded by mutex_
    std::list<Connection> connections_; // guarded by mutex_; a record stays in place while its thread runs
    std::thread acceptor_;
};

Bridge::Service::~Service() {
    {
        std::lock_guard lock(mutex_);
        const auto self = std::this_thread::get_id();
        bool own_thread = self == acceptor_.get_id();
        for (const Connection& connection : connections_)
            own_thread = own_thread || self == connection.thread.get_id();
        // It would wait for itself.
        if (own_thread) fw::fatal(std::string(kReportPrefix) + "stopped by one of its own threads");
        stopping_ = true;
        // Before any reader wakes, so that it hands nothing more to the application.
        bridge_.stopping_.store(true);
        for (Connection& connection : connections_)
            if (connection.socket) ::shutdown(connection.socket.get(), SHUT_RDWR);
    }
    const char wake = 1;
    while (::write(wake_writer_.get(), &wake, sizeof wake) < 0 && errno == EINTR) {
    }
    if (acceptor_.joinable()) acceptor_.join();
    // With the accept thread gone the list no longer changes; each record's thread is joined where it stands.
    for (Connection& connection : connections_)
        if (connection.thread.joinable()) connection.thread.join();
}

void Bridge::Service::accept_connections() {
    while (true) {
        std::array<pollfd, 2> waits{{{listener_.get(), POLLIN, 0}, {wake_reader_.get(), POLLIN, 0}}};
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) continue;
            if (stopped_within(kAcceptRetryPause)) return;
            continue;
        }
        if (waits[1].revents != 0) return;
        join_finished();
        int accepted = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            // Nothing to take after all is no failure.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (stopped_within(kAcceptRetryPause)) return;
            continue;
        }
        if (!serve(Fd(accepted))) return;
    }
}

bool Bridge::Service::stopped_within(std::chrono::milliseconds pause) const {
    const auto deadline = std::chrono::steady_clock::now() + pause;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wake{wake_reader_.get(), POLLIN, 0};
        int ready = ::poll(&wake, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) {
            std::this_thread::sleep_for(left);
            return false;
        }
    }
}

bool Bridge::Service::serve(Fd accepted) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    Connection& connection = connections_.emplace_back(std::move(accepted));
    connection.thread = start_thread([this, &connection] { run(connection); });
    return true;
}

void Bridge::Service::run(Connection& connection) {
    bridge_.receive(connection.socket.get(), app_);
    std::lock_guard lock(mutex_);
    // The peer hears the end now, not only once the thread is joined.
    connection.socket.reset();
    connection.finished = true;
}

void Bridge::Service::join_finished() {
    std::list<Connection> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto record = connections_.begin(); record != connections_.end();) {
            auto next = std::next(record);
            if (record->finished) finished.splice(finished.end(), connections_, record);
            record = next;
        }
    }
    for (Connection& connection : finished)
        connection.thread.join();
}

// --- the shared state --------------------------------------------------------------------------------------------

void PendingReply::deliver(fw::Result<json> outcome) {
    {
        std::lock_guard lock(mutex_);
        if (outcome_) return;
        outcome_ = std::move(outcome);
    }
    arrived_.notify_all();
}

std::optional<fw::Result<json>> PendingReply::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [this] { return outcome_.has_value(); })) return std::nullopt;
    return std::move(outcome_);
}

Bridge::Bridge() = default;
Bridge::Bridge(BridgeWaits waits) : waits_(waits) {}
Bridge::~Bridge() = default;

fw::Result<json> Bridge::call(std::string_view operation, const json& args) {
    auto reply = std::make_shared<PendingReply>();
    std::uint64_t id = 0;
    {
        auto guard = TRY(state.lock(kBridgeBusy));
        BridgeState& bridge = *guard;
        if (!bridge.writer) return fw::fail(std::string(kChromeNotConnected));
        id = bridge.next_id + 1;
        json request = json::object();
        request["args"] = args;
        request["id"] = id;
        request["operation"] = operation;
        auto written = socket::write_packet(bridge.writer->get(), fw::to_text(request));
        if (!written) {
            // Half a frame on the stream would make the extension misread everything after it, so that connection
            // is ended; its reader then detaches it like any disconnection.
            if (written.error().torn) ::shutdown(bridge.writer->get(), SHUT_RDWR);
            return fw::fail(std::string(kChromeDisconnected));
        }
        bridge.next_id = id;
        bridge.pending[id] = reply;
    }

    auto limit = operation == kStartOperation ? waits_.start_reply : waits_.reply;
    if (auto outcome = reply->wait_for(limit)) return std::move(*outcome);

    if (auto guard = state.lock(kBridgeBusy)) (*guard)->pending.erase(id);
    return fw::fail(std::string(kChromeNoResponse));
}

void Bridge::receive(int connection, fw::App& app) {
    if (!peer_is_same_user(connection)) return;
    Fd writer(::fcntl(connection, F_DUPFD_CLOEXEC, 0));
    if (!writer) return;
    set_write_timeout(writer.get(), waits_.write);
    {
        auto guard = state.lock(kBridgeBusy);
        if (!guard) return;
        BridgeState& current = **guard;
        // One extension at a time: a newcomer is closed without a word and the attached one goes on undisturbed.
        if (current.writer) return;
        if (!socket::write_packet(writer.get(), kGreeting)) return;
        current.writer = std::move(writer);
    }
    app.emit_to(kMainLabel, kConnectedEvent, nullptr);

    while (!stopping_.load()) {
        auto payload = socket::read_packet(connection);
        // Frames still waiting in the socket when the bridge stops are left unread.
        if (!payload || stopping_.load()) break;
        auto message =
            fw::parse_json(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
        if (!message) continue;
        handle_message(*this, app, *message);
    }

    if (auto guard = state.lock(kBridgeBusy)) {
        BridgeState& current = **guard;
        current.writer.reset();
        auto waiting = std::exchange(current.pending, {});
        for (auto& [id, waiter] : waiting)
            waiter->deliver(fw::fail(std::string(kChromeDisconnected)));
    }
    // A bridge that stops goes with its application, whose window is going too.
    if (!stopping_.load()) app.emit_to(kMainLabel, kStopEvent, nullptr);
}

fw::Result<> Bridge::start(Fd listener, fw::App& app) {
    if (service_) fw::fatal(std::string(kReportPrefix) + "started twice");
    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) return fw::fail(os_text(errno));
    service_ = std::make_unique<Service>(*this, app, std::move(listener), Fd(wake[0]), Fd(wake[1]));
    service_->start();
    return {};
}

std::vector<CommandRow> bridge_commands() {
    return {
        {"chrome_call", AsyncCommand(chrome_call)},
    };
}

namespace chrome_bridge {

void setup(fw::App& app) {
    setup(app, runtime_folder());
}

void setup(fw::App& app, const std::filesystem::path& directory) {
    // A vanished reader must end a write with an error, never end the application by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    auto report = [](const std::string& failure) {
        std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kReportPrefix.size()), kReportPrefix.data(), failure.c_str());
        std::fflush(stderr);
    };
    auto listener = open_listener(directory);
    if (!listener) return report(listener.error());
    if (auto started = app.state<Bridge>().start(std::move(*listener), app); !started) report(started.error());
}

} // namespace chrome_bridge

} // namespace q0rv
