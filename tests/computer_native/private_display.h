#pragma once
// A display of the test's own: an Xvfb server and an openbox window manager started for this test program, so that
// input tests hold the focus alone while other tests use the shared display. The accessibility bus of the session
// is shared; it does not care which display a window is on.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

namespace computer_native_test {

class PrivateDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) fail("no pipe for Xvfb");
        server_ = ::fork();
        if (server_ == 0) {
            ::close(pipe_fds[0]);
            std::string fd = std::to_string(pipe_fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2560x1600x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        std::string number;
        char c = 0;
        // The server writes its display number and a newline once it accepts clients.
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipe_fds[0]);
        if (number.empty()) fail("Xvfb did not start");
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        // The window manager sometimes ends at start-up on a busy machine; it is given three tries.
        for (int attempt = 0; attempt < 3; ++attempt) {
            window_manager_ = ::fork();
            if (window_manager_ == 0) {
                ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (window_manager_ready(window_manager_)) return;
            ::kill(window_manager_, SIGTERM);
            int status = 0;
            ::waitpid(window_manager_, &status, 0);
            window_manager_ = -1;
        }
        fail("openbox did not start on :" + number);
    }

    void TearDown() override {
        for (pid_t pid : {window_manager_, server_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

private:
    // A test program without its display cannot run a single test: it ends as a failure, never as skipped tests.
    [[noreturn]] void fail(const std::string& reason) {
        std::fprintf(stderr, "private display: %s\n", reason.c_str());
        TearDown();
        std::_Exit(1);
    }

    static bool window_manager_ready(pid_t window_manager) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(window_manager, &status, WNOHANG) == window_manager) return false; // it ended
            xcb_connection_t* c = xcb_connect(nullptr, nullptr);
            bool ready = false;
            if (!xcb_connection_has_error(c)) {
                xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
                const char name[] = "_NET_SUPPORTING_WM_CHECK";
                auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
                if (atom && atom->atom != XCB_ATOM_NONE) {
                    auto* reply = xcb_get_property_reply(
                        c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
                    ready = reply && xcb_get_property_value_length(reply) == 4;
                    std::free(reply);
                }
                std::free(atom);
            }
            xcb_disconnect(c);
            if (ready) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t server_ = -1;
    pid_t window_manager_ = -1;
};

} // namespace computer_native_test
