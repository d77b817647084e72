// The executable run as the browser's native-messaging host: a child process with the extension's origin as its
// argument and pipes for its standard input and output, relaying to a listener that stands in for the application.
// Each test gives the host a bridge folder of its own, so tests never meet each other or a running application.

#include "bridge/bridge_support.h"
#include "src/bridge/chrome_bridge.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace socket = q0rv::chrome_bridge::socket;
using bridge_test::frame_bytes;
using bridge_test::read_to_end;
using bridge_test::write_raw;
using q0rv::chrome_bridge::Fd;

constexpr const char* kExecutable = Q0RV_HOST_EXECUTABLE;
// The folder the executable under test takes its bridge socket from.
constexpr const char* kFolderVariable = "Q0RV_TEST_BRIDGE_FOLDER";
constexpr const char* kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr int kHangGuardMs = 60'000;

struct Host {
    pid_t pid = -1;
    Fd input;  // the host's standard input, as the browser writes it
    Fd output; // the host's standard output, as the browser reads it
};

Host start_host() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The browser starts its host with the broken-pipe signal at its default action, which ends a process; this
    // test program ignores it, and a child would inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(kExecutable), const_cast<char*>(kOrigin), nullptr};
    Host host;
    int error = ::posix_spawn(&host.pid, kExecutable, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    host.input.reset(in[1]);
    host.output.reset(out[0]);
    if (error != 0) host.pid = -1;
    return host;
}

// The host's exit status; -1 when it did not end normally, or not within the hang guard (then it is killed).
int exit_status(pid_t pid) {
    for (int waited_ms = 0;; ++waited_ms) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (waited_ms > kHangGuardMs) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Stands in for the application on the socket of the test's own bridge folder, which the host inherits.
class RealPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A host that outlives a failed test must not end this program by writing into its closed pipe.
        ::signal(SIGPIPE, SIG_IGN);
        ::setenv(kFolderVariable, (folder_.path() / "bridge").c_str(), 1);
        auto path = socket::path(folder_.path() / "bridge");
        ASSERT_TRUE(path) << path.error();
        socket_path_ = *path;
    }
    void TearDown() override {
        listener_.reset();
        if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    }

    void listen() {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path_.c_str());
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listener_.get(), 4), 0);
    }

    // The host's connection to the application, once it has connected.
    Fd accept_host() {
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, kHangGuardMs) != 1) return Fd();
        Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) bridge_test::guard_reads(connection.get());
        return connection;
    }

    bridge_test::TempDir folder_;
    std::filesystem::path socket_path_;
    Fd listener_;
};

TEST_F(RealPathTest, FramesAreRelayedBothWaysUnchangedUntilTheBrowserClosesInput) {
    listen();
    Host host = start_host();
    ASSERT_GT(host.pid, 0);
    Fd connection = accept_host();
    ASSERT_TRUE(connection);

    const std::string greeting = frame_bytes(R"({"event":"ready"})");
    const std::string largest = frame_bytes('"' + std::string(999'998, 'x') + '"');
    const std::string small = frame_bytes("[1]");
    // Both directions at once, each with frames of the largest size, which no pipe or socket holds whole, between
    // and after small ones.
    const std::string from_browser = frame_bytes(R"({"event":"stop"})") + largest + small + largest + small + small;
    const std::string from_application = greeting + largest + small + small + largest + small;
    std::thread application([&] { write_raw(connection.get(), from_application); });
    std::thread browser([&] { write_raw(host.input.get(), from_browser); });
    std::string to_application;
    std::thread reader([&] { to_application = read_to_end(connection.get(), from_browser.size()); });
    std::string to_browser = read_to_end(host.output.get(), from_application.size());
    application.join();
    browser.join();
    reader.join();
    EXPECT_TRUE(to_browser == from_application);
    EXPECT_TRUE(to_application == from_browser);

    // The browser closes the host's input: the application's side ends, and so does the host.
    host.input.reset();
    EXPECT_EQ(read_to_end(connection.get()), "");
    EXPECT_EQ(exit_status(host.pid), 0);
    EXPECT_EQ(read_to_end(host.output.get()), "");
}

TEST_F(RealPathTest, WithNoApplicationListeningTheHostEndsAtOnceWritingNothing) {
    struct Case {
        const char* name;
        bool stale_socket;
    };
    const Case cases[] = {{"no socket file", false}, {"a socket file nobody serves", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stale_socket) {
            listen();
            listener_.reset();
        }
        // The host's input stays open: only the missing application can end it.
        Host host = start_host();
        ASSERT_GT(host.pid, 0);
        EXPECT_EQ(exit_status(host.pid), 0);
        EXPECT_EQ(read_to_end(host.output.get()), "");
        ::unlink(socket_path_.c_str());
    }
}

TEST_F(RealPathTest, ABadLengthEndsItsDirectionAndTheHost) {
    struct Case {
        std::uint32_t length;
        bool from_browser; // else from the application
    };
    const Case cases[] = {{0, true}, {1'000'001, true}, {0, false}, {1'000'001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.from_browser ? " from the browser" : " to the browser"));
        listen();
        Host host = start_host();
        ASSERT_GT(host.pid, 0);
        Fd connection = accept_host();
        ASSERT_TRUE(connection);
        std::string bad(4, '\0');
        std::memcpy(bad.data(), &c.length, 4);
        bad += "{}";
        ASSERT_TRUE(write_raw(c.from_browser ? host.input.get() : connection.get(), bad));
        // Nothing of the bad frame passes, and the host ends though its input is still open.
        EXPECT_EQ(exit_status(host.pid), 0);
        EXPECT_EQ(read_to_end(host.output.get()), "");
        if (c.from_browser) {
            EXPECT_EQ(read_to_end(connection.get()), "");
        }
        listener_.reset();
        ::unlink(socket_path_.c_str());
    }
}

TEST_F(RealPathTest, ABrowserThatStopsReadingEndsTheHostWithStatusZero) {
    listen();
    Host host = start_host();
    ASSERT_GT(host.pid, 0);
    Fd connection = accept_host();
    ASSERT_TRUE(connection);
    // The next frame for the browser cannot be written: an ordinary write error, not the broken-pipe signal.
    host.output.reset();
    ASSERT_TRUE(write_raw(connection.get(), frame_bytes(R"({"event":"ready"})")));
    EXPECT_EQ(exit_status(host.pid), 0);
}

} // namespace
