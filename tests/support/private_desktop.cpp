#include "tests/support/private_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(5);

pid_t spawn(std::vector<std::string> arguments, int keep_fd = -1) {
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Only calls that are safe between fork and exec from here on.
    pid_t pid = fork();
    if (pid != 0) return pid;
    // A test that dies without tearing down takes its screen and window manager with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Standard output goes where standard error does, so what a program says as it fails is in the test's log.
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep_fd) close(fd);
    execvp(argv[0], argv.data());
    _exit(127);
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The display number Xvfb writes to the descriptor once it accepts connections.
std::string read_display(int fd) {
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return number;
        number += c;
    }
    return {};
}

bool window_manager_running(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool running = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                      &format, &count, &after, &data) == Success &&
                   count == 1;
    if (data) XFree(data);
    XCloseDisplay(display);
    return running;
}

} // namespace

// A display that cannot be started fails the test program: gtest would report the tests of a failed environment as
// skipped, which a test run counts as passed.
void PrivateDesktop::SetUp() {
    // Each round starts a server on a free display and openbox on it, a few times if it ends before it has taken the
    // screen; a server whose window manager will not start is given up for a new one on another display.
    constexpr int kServers = 3;
    constexpr int kWindowManagers = 3;
    std::string failure;
    for (int server = 0; server < kServers; ++server) {
        TearDown();
        int fds[2];
        if (pipe(fds) != 0) break;
        server_pid_ =
            spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen_, "-nolisten", "tcp"}, fds[1]);
        close(fds[1]);
        const std::string number = read_display(fds[0]);
        close(fds[0]);
        if (number.empty()) {
            failure = "Xvfb did not start";
            continue;
        }
        const std::string display_name = ":" + number;
        setenv("DISPLAY", display_name.c_str(), 1);
        for (int attempt = 0; attempt < kWindowManagers; ++attempt) {
            window_manager_pid_ = spawn({"openbox", "--sm-disable"});
            const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
            int status = 0;
            while (!window_manager_running(display_name)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    failure = "openbox did not start on " + display_name;
                    break;
                }
                if (waitpid(window_manager_pid_, &status, WNOHANG) == window_manager_pid_) {
                    window_manager_pid_ = -1;
                    failure = "openbox ended on " + display_name + " with status " + std::to_string(status);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (window_manager_pid_ > 0 && window_manager_running(display_name)) return;
            std::fprintf(stderr, "%s\n", failure.c_str());
            stop(window_manager_pid_);
            window_manager_pid_ = -1;
        }
    }
    TearDown();
    std::fprintf(stderr, "the test's own desktop could not be started: %s\n", failure.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void PrivateDesktop::TearDown() {
    stop(window_manager_pid_);
    stop(server_pid_);
    window_manager_pid_ = server_pid_ = -1;
}

} // namespace testing_support
