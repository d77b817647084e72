// The product started as a user starts it, in processes of its own under the test run's display: what the set-up hook
// opens in normal and guest mode, which launches share one instance, and how start-up fails without a display.
// Every launch gets an application identifier and a bridge folder of its own, so runs never meet each other.

#include "bridge/bridge_support.h"
#include "framework/json.h"
#include "src/bridge/chrome_bridge.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Last: Xlib defines macros such as None and Bool that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

using bridge_test::TempDir;
using q0rv::chrome_bridge::Fd;
namespace socket = q0rv::chrome_bridge::socket;

// Far beyond a normal start (a web process included): a failure is reported instead of hanging the test.
constexpr auto kHangGuard = std::chrono::seconds(60);
// How long a launch that must not open the bridge is watched after its window exists; the hook runs right after
// the window is made, in the same turn of the loop.
constexpr auto kAfterWindow = std::chrono::seconds(2);

std::string unique_identifier() {
    static int launches = 0;
    return "net.quorvlabs.launchtest.p" + std::to_string(::getpid()) + "n" + std::to_string(++launches);
}

// A running launch; ended (and reaped) when it goes out of scope.
class Launch {
public:
    // `settings` replace or add environment variables; a setting with no value removes the variable.
    Launch(const char* program, std::vector<std::string> arguments,
           const std::map<std::string, std::optional<std::string>>& settings) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string variable = *entry;
            if (!settings.contains(variable.substr(0, variable.find('=')))) environment.push_back(variable);
        }
        for (const auto& [name, value] : settings)
            if (value) environment.push_back(name + "=" + *value);
        std::vector<char*> envp, argv{const_cast<char*>(program)};
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with this test program, however that ends; and holds none of its output open.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int nothing = ::open("/dev/null", O_RDWR);
            ::dup2(nothing, STDIN_FILENO);
            ::dup2(nothing, STDOUT_FILENO);
            ::dup2(errors[1], STDERR_FILENO);
            ::execve(program, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(errors[1]);
        errors_.reset(errors[0]);
    }
    ~Launch() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        poll_exit();
        return pid_ > 0 && !status_;
    }
    // The exit status once the process has ended by itself; none while it still runs after the hang guard.
    std::optional<int> wait_for_exit() {
        auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return status_;
    }
    // Everything written to standard error, once the process has ended.
    std::string errors() { return bridge_test::read_to_end(errors_.get()); }

private:
    void poll_exit() {
        if (pid_ <= 0 || status_) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
    Fd errors_;
};

// Whether a top-level window of the process is on the display (GTK marks its windows with the process id).
bool has_window(Display* display, pid_t pid) {
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data && items == 1 && format == 32)
            found = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
}

bool wait_for_window(Launch& launch) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    // Windows come and go while the tree is read; a window that went away is simply not the one sought.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    bool found = bridge_test::eventually([&] { return !launch.running() || has_window(display, launch.pid()); }) &&
                 launch.running();
    XCloseDisplay(display);
    return found;
}

// The greeting of the application's bridge on the socket of `folder`, once it listens there.
fw::json bridge_greeting(Launch& launch, const std::filesystem::path& folder) {
    std::filesystem::path socket_path = folder / std::string(q0rv::chrome_bridge::kSocketName);
    std::optional<bridge_test::FakeExtension> extension;
    bridge_test::eventually([&] {
        if (!launch.running()) return true;
        extension = bridge_test::FakeExtension::connect(socket_path);
        return extension.has_value();
    });
    if (!extension) return nullptr;
    return extension->read_json();
}

std::map<std::string, std::optional<std::string>> settings_for(const std::string& identifier,
                                                               const std::filesystem::path& folder) {
    return {{"Q0RV_TEST_IDENTIFIER", identifier}, {"Q0RV_TEST_BRIDGE_FOLDER", folder.string()}};
}

TEST(Launch, TheSetUpHookOpensTheBridgeOutsideGuestModeOnly) {
    TempDir scratch;
    const std::filesystem::path normal_folder = scratch.path() / "normal", guest_folder = scratch.path() / "guest";

    Launch normal(Q0RV_UNDER_TEST, {}, settings_for(unique_identifier(), normal_folder));
    ASSERT_GT(normal.pid(), 0);
    EXPECT_EQ(bridge_greeting(normal, normal_folder), (fw::json{{"event", "ready"}}));

    Launch guest(Q0RV_UNDER_TEST, {"--guest"}, settings_for(unique_identifier(), guest_folder));
    ASSERT_GT(guest.pid(), 0);
    ASSERT_TRUE(wait_for_window(guest)) << "the guest window did not open: " << guest.errors();
    std::this_thread::sleep_for(kAfterWindow);
    EXPECT_TRUE(guest.running());
    EXPECT_FALSE(std::filesystem::exists(guest_folder)) << "a guest launch set up the bridge";
}

TEST(Launch, NormalLaunchesShareOneInstanceAndGuestLaunchesRunApart) {
    TempDir scratch;
    const std::string identifier = unique_identifier();
    Launch first(Q0RV_UNDER_TEST, {}, settings_for(identifier, scratch.path() / "first"));
    ASSERT_GT(first.pid(), 0);
    ASSERT_EQ(bridge_greeting(first, scratch.path() / "first"), (fw::json{{"event", "ready"}}));

    // A second normal launch hands its command line to the first and ends; it opens nothing of its own.
    Launch second(Q0RV_UNDER_TEST, {"zovezarevude://auth/callback"},
                  settings_for(identifier, scratch.path() / "second"));
    ASSERT_GT(second.pid(), 0);
    EXPECT_EQ(second.wait_for_exit(), 0) << second.errors();
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "second"));
    EXPECT_TRUE(first.running());

    // A guest launch with the same identifier is an instance of its own, with a window of its own.
    Launch guest(Q0RV_UNDER_TEST, {"--guest"}, settings_for(identifier, scratch.path() / "guest"));
    ASSERT_GT(guest.pid(), 0);
    EXPECT_TRUE(wait_for_window(guest)) << "the guest launch did not run apart: " << guest.errors();
    EXPECT_TRUE(first.running());
}

TEST(Launch, WithoutADisplayStartUpFailsWithStatus101) {
    Launch launch(Q0RV_EXECUTABLE, {}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    ASSERT_GT(launch.pid(), 0);
    EXPECT_EQ(launch.wait_for_exit(), 101);
    std::string printed = launch.errors();
    EXPECT_TRUE(printed.starts_with("error while running Quorv AI Tandrel: ")) << printed;
}

} // namespace
