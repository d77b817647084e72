#include "src/computer/computer_service.h"

#include "framework/app.h"
#include "framework/fd.h"
#include "framework/poisonable.h"
#include "framework/runtime.h"
#include "framework/utf8.h"
#include "src/computer/white_space.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace q0rv::computer_service {

namespace {

// How often a running gateway is checked for its exit while its pipes stay open: a service it started may keep
// them open after the script itself has ended.
constexpr int kExitCheckMilliseconds = 50;
constexpr std::size_t kReadChunkBytes = 64 * 1024;

std::string system_error_text(int error) {
    return std::strerror(error);
}

// One launch at a time, for the whole process.
fw::Poisonable<>& starting() {
    static fw::Poisonable<> lock;
    return lock;
}

std::mutex locations_mutex;
std::optional<std::vector<std::filesystem::path>> chosen_locations; // guarded by locations_mutex

class SpawnSetup {
public:
    SpawnSetup() {
        actions_ready_ = posix_spawn_file_actions_init(&actions_) == 0;
        attributes_ready_ = posix_spawnattr_init(&attributes_) == 0;
    }
    ~SpawnSetup() {
        if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
        if (attributes_ready_) posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Standard input reads nothing; both outputs go to the pipes; nothing else the program holds is inherited. The
    // child leads a process group of its own, so a time-out can end everything it started without detaching.
    int prepare(int output, int error) {
        if (!actions_ready_ || !attributes_ready_) return ENOMEM;
        int status = 0;
        if ((status = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) ||
            (status = posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO)) ||
            (status = posix_spawn_file_actions_adddup2(&actions_, error, STDERR_FILENO)) ||
            (status = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) ||
            (status = posix_spawnattr_setpgroup(&attributes_, 0)) ||
            (status = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP)))
            return status;
        return 0;
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
};

fw::Result<std::array<fw::Fd, 2>> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fw::fail(system_error_text(errno));
    return std::array<fw::Fd, 2>{fw::Fd(ends[0]), fw::Fd(ends[1])};
}

// The child until it has been waited for; a child left behind by an early return is ended with its group.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The wait status once the child has ended; nothing while it runs.
    std::optional<int> poll_exit() {
        if (status_) return status_;
        int status = 0;
        pid_t waited = 0;
        do {
            waited = ::waitpid(pid_, &status, WNOHANG);
        } while (waited < 0 && errno == EINTR);
        if (waited == pid_ || (waited < 0 && errno == ECHILD)) {
            status_ = waited == pid_ ? status : -1;
            pid_group_ = std::exchange(pid_, -1);
        }
        return status_;
    }
    int wait() {
        if (status_) return *status_;
        int status = 0;
        pid_t waited = 0;
        do {
            waited = ::waitpid(pid_, &status, 0);
        } while (waited < 0 && errno == EINTR);
        status_ = waited == pid_ ? status : -1;
        pid_group_ = std::exchange(pid_, -1);
        return *status_;
    }
    // Ends whatever is left of the child's process group.
    void end_group() {
        pid_t group = pid_ > 0 ? pid_ : pid_group_;
        if (group > 0) ::kill(-group, SIGKILL);
    }

private:
    pid_t pid_;
    pid_t pid_group_ = -1;
    std::optional<int> status_;
};

// Reads what a pipe holds now, and closes the pipe once it has ended (or failed).
void drain(fw::Fd& pipe, std::string* keep) {
    char buffer[kReadChunkBytes];
    for (;;) {
        ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
        if (got > 0) {
            if (keep) {
                keep->append(buffer, static_cast<std::size_t>(got));
                if (keep->size() > kMaxErrorBytes) keep->erase(0, keep->size() - kMaxErrorBytes);
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        pipe.reset();
        return;
    }
}

} // namespace

std::optional<std::filesystem::path> find_node(std::span<const std::filesystem::path> candidates) {
    for (const std::filesystem::path& candidate : candidates) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    }
    return std::nullopt;
}

fw::Result<> run_gateway(const std::filesystem::path& node, const std::filesystem::path& script,
                         std::chrono::milliseconds time_limit) {
    auto [output_read, output_write] = TRY(make_pipe());
    auto [error_read, error_write] = TRY(make_pipe());
    for (const fw::Fd* end : {&output_read, &error_read})
        ::fcntl(end->get(), F_SETFL, ::fcntl(end->get(), F_GETFL) | O_NONBLOCK);

    SpawnSetup setup;
    if (int status = setup.prepare(output_write.get(), error_write.get())) return fw::fail(system_error_text(status));
    std::string program = node.string();
    std::string argument = script.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (int status = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv, environ))
        return fw::fail(system_error_text(status));
    Child child(pid);
    output_write.reset();
    error_write.reset();

    // Both pipes are read at once, so a script that fills one while the other is quiet never stalls. Once both
    // have ended, the loop only waits for the script to exit.
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::string error_text;
    std::optional<int> status;
    while (!status) {
        if (std::chrono::steady_clock::now() >= deadline) {
            child.end_group();
            child.wait();
            return fw::fail(std::string(kGatewayTimedOut));
        }
        pollfd watched[2];
        nfds_t count = 0;
        for (const fw::Fd* end : {&output_read, &error_read})
            if (*end) watched[count++] = {end->get(), POLLIN, 0};
        int ready = ::poll(watched, count, kExitCheckMilliseconds);
        if (ready < 0 && errno != EINTR) return fw::fail(system_error_text(errno));
        if (output_read) drain(output_read, nullptr);
        if (error_read) drain(error_read, &error_text);
        // The script has ended but something it started may still hold the pipes: what they held is read, and the
        // rest belongs to that other process. What the script wrote just before it ended is in the pipe already.
        if ((status = child.poll_exit()) && error_read) drain(error_read, &error_text);
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    return fw::fail(std::string(trim_white_space(fw::lossy_utf8(error_text))));
}

fw::Result<> ensure_running(const std::filesystem::path& script, std::span<const std::filesystem::path> candidates,
                            std::chrono::milliseconds time_limit) {
    auto guard = TRY(starting().lock(kLauncherPoisoned));
    auto node = find_node(candidates);
    if (!node) return fw::fail(std::string(kNoNode));
    return run_gateway(*node, script, time_limit);
}

std::vector<std::filesystem::path> node_locations() {
    std::lock_guard lock(locations_mutex);
    if (chosen_locations) return *chosen_locations;
    return {std::begin(kNodeLocations), std::end(kNodeLocations)};
}

void set_node_locations(std::vector<std::filesystem::path> locations) {
    std::lock_guard lock(locations_mutex);
    chosen_locations = std::move(locations);
}

namespace {

// Built outside the coroutine: g++ 12 mishandles lambdas with captures made inside a co_await expression.
auto launch_job(std::filesystem::path script) {
    return [script = std::move(script)]() {
        std::vector<std::filesystem::path> candidates = node_locations();
        return ensure_running(script, candidates, kGatewayTimeLimit);
    };
}

asio::awaitable<fw::Result<fw::json>> ensure_computer_service(fw::Call& call) {
    if (!call.webview || call.webview->label() != "main") co_return fw::fail(std::string(kMainOnly));
    std::filesystem::path script = call.webview->app().resource_dir() / kGatewayScript;
    struct stat info {};
    if (::stat(script.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) co_return fw::fail(std::string(kScriptMissing));
    fw::Result<> launched;
    try {
        auto job = launch_job(std::move(script));
        launched = co_await call.webview->app().runtime().blocking(std::move(job));
    } catch (...) {
        co_return fw::fail(fw::task_failure_text(std::current_exception()));
    }
    if (!launched) co_return fw::fail(std::move(launched).error());
    co_return fw::json(nullptr);
}

} // namespace

std::vector<CommandRow> commands() {
    return {{"ensure_computer_service", AsyncCommand(ensure_computer_service)}};
}

} // namespace q0rv::computer_service
