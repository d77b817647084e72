// Start-up to the main page's load event: the application's real start-up (startup_probe) against a bare GTK +
// WebKitGTK window loading the same files from a custom scheme (bare_startup). Each is started as a process, in
// turn, under the display and session this runner was started in, with a home folder of its own; the time runs from
// just before the process is made to the load event, as the process reports it. A first start of each is not
// counted (it fills the caches of the disk and the fonts). Prints the medians and their ratio. Needs an X display.
//   startup_bench [runs] [extra arguments for both programs...]
//
// The application binds the browser bridge's per-user socket at start-up. When this runner may (as root), each
// start gets a private, empty bridge folder in a mount namespace of its own, so it never meets another program's
// socket; otherwise the application is started as a guest window, which opens no socket.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kLoadLimitMs = 120'000;
constexpr auto kExitLimit = std::chrono::seconds(30);

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Whether a private bridge folder can be mounted for the children.
bool can_isolate_bridge() {
    pid_t child = ::fork();
    if (child == 0) _exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the child: a mount namespace of its own with an empty private folder over the bridge folder.
bool isolate_bridge() {
    const std::string folder = "/tmp/q0rv-chrome-" + std::to_string(::geteuid());
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=1m") == 0;
}

// Milliseconds from just before the process is made to its load event; nothing when it failed or took too long.
std::optional<double> one_start(const char* program, const std::vector<std::string>& arguments,
                                const std::filesystem::path& home, bool isolate) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const long long started = monotonic_ns();
    pid_t child = ::fork();
    if (child == 0) {
        if (isolate && !isolate_bridge()) _exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        ::setenv("HOME", home.c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::unsetenv(name);
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(program, argv.data());
        _exit(127);
    }
    ::close(out[1]);
    std::optional<double> elapsed;
    std::string line;
    pollfd readable{out[0], POLLIN, 0};
    while (child > 0 && ::poll(&readable, 1, kLoadLimitMs) == 1) {
        char buffer[64];
        ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
        if (line.find('\n') != std::string::npos) {
            elapsed = static_cast<double>(std::atoll(line.c_str()) - started) / 1e6;
            break;
        }
    }
    ::close(out[0]);
    // Each start ends before the next, so no start finds the one before it still running.
    const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return elapsed;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::vector<std::string> arguments(argv + std::min(argc, 2), argv + argc);
    const bool isolate = can_isolate_bridge();
    std::vector<std::string> probe_arguments = arguments;
    if (!isolate) probe_arguments.insert(probe_arguments.begin(), "--guest");

    char pattern[] = "/tmp/q0rv-startup-bench.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path home = pattern;

    struct Program {
        const char* name;
        const char* path;
        std::vector<std::string> arguments;
        std::vector<double> ms;
    };
    std::vector<Program> programs = {{"application start-up (startup_probe)", STARTUP_PROBE, probe_arguments, {}},
                                     {"bare GTK + WebKitGTK window (bare_startup)", BARE_STARTUP, arguments, {}}};
    bool complete = true;
    for (int run = -1; run < runs && complete; ++run) {
        for (Program& program : programs) {
            auto elapsed =
                one_start(program.path, program.arguments, home / std::to_string(&program - &programs[0]), isolate);
            if (!elapsed) {
                std::fprintf(stderr, "%s did not reach its load event\n", program.name);
                complete = false;
                break;
            }
            if (run >= 0) program.ms.push_back(*elapsed);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (!complete) return 1;

    std::printf("floor: a bare GTK + WebKitGTK window loading the same interface files from a custom scheme, started "
                "as a process like the application\n");
    std::printf("the application %s\n", isolate ? "binds its bridge socket in a private folder"
                                                : "runs as a guest window (no private bridge folder could be made)");
    for (const Program& program : programs)
        std::printf("%s: median %.1f ms to the load event over %d starts\n", program.name, median(program.ms), runs);
    std::printf("application start-up / bare window start-up: %.3f\n", median(programs[0].ms) / median(programs[1].ms));
    return 0;
}
