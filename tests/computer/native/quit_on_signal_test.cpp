// The product ends as its quit ends it when the session asks it to (SIGTERM at logout, SIGINT from a terminal, SIGHUP
// when the terminal goes), and at once when asked a second time. Launches of the product's own start-up on a display
// of this program's own, where input holds the focus: what a quit puts right (key codes still held for typed text)
// must be put right on a signal too.

#include "access/desktop/desktop_support.h"
#include "computer/native/key_map.h"
#include "computer/native/x_focus.h"
#include "support/fixture_app.h"
#include "support/private_desktop.h"
#include "support/scratch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

extern char** environ;

namespace {

using computer_native_test::activate;
using computer_native_test::mapped_key_codes;
using desktop_test::computer;
using nlohmann::json;
using testing_support::FixtureApp;

const auto* const private_display =
    ::testing::AddGlobalTestEnvironment(new testing_support::PrivateDesktop("2560x1600x24"));

// Far beyond a normal start or quit (a web process included) on a loaded machine: a failure is reported instead of
// hanging the test.
constexpr auto kHangGuard = std::chrono::seconds(60);

std::string unique_identifier() {
    static std::atomic<int> launches{0};
    return "net.quorvlabs.signaltest.p" + std::to_string(::getpid()) + "n" + std::to_string(++launches);
}

using Settings = std::map<std::string, std::string>;

// A launch of the product under test with its test reports on (see product_under_test.cpp): standard input and
// output are pipes of the test's, standard error is the test's own. Killed and reaped when it goes out of scope.
class Product {
public:
    // `settings` are added to the environment; `ignored` signals are ignored from the start, as nohup leaves a
    // program, and every other ending signal has its default action whatever the test program's own is.
    explicit Product(const Settings& settings = {}, std::vector<int> ignored = {}) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry)
            environment.emplace_back(*entry);
        for (const auto& [name, value] : settings)
            environment.push_back(name + "=" + value);
        environment.push_back("Q0RV_TEST_IDENTIFIER=" + unique_identifier());
        environment.push_back("Q0RV_TEST_BRIDGE_FOLDER=" + (scratch_ / "bridge").string());
        std::vector<char*> envp;
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(Q0RV_UNDER_TEST), nullptr};

        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int signal : {SIGTERM, SIGINT, SIGHUP})
                std::signal(signal, std::ranges::find(ignored, signal) != ignored.end() ? SIG_IGN : SIG_DFL);
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_.reset(input[1]);
        output_.reset(output[0]);
    }
    ~Product() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Product(const Product&) = delete;
    Product& operator=(const Product&) = delete;

    pid_t pid() const { return pid_; }

    // The next line the product writes, or none when it writes none within the hang guard.
    std::optional<std::string> next_line() {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{output_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Whether the product says `expected` (the libraries it runs may write lines of their own first).
    bool says(const std::string& expected) {
        for (std::optional<std::string> line = next_line(); line; line = next_line())
            if (*line == expected) return true;
        return false;
    }

    // Hands the product one payload for the native act and answers its reply.
    json act(const json& payload) {
        std::string line = payload.dump() + "\n";
        if (::write(input_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
        for (std::optional<std::string> reply = next_line(); reply; reply = next_line())
            if (json answer = json::parse(*reply, nullptr, false); answer.is_object()) return answer;
        return nullptr;
    }

    // The process's wait status once it has ended; none while it still runs after the hang guard.
    std::optional<int> wait_for_end() {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

private:
    testing_support::ScratchFolder scratch_;
    pid_t pid_ = -1;
    fw::Fd input_;
    fw::Fd output_;
    std::string buffer_;
    std::optional<int> status_;
};

bool quit_with_status_0(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string describe(const std::optional<int>& status) {
    if (!status) return "still running";
    if (WIFSIGNALED(*status)) return std::string("killed by ") + ::strsignal(WTERMSIG(*status));
    return "exit status " + std::to_string(WEXITSTATUS(*status));
}

// Whether the window manager manages a window of the process: it gave the window the focus as it took it in.
bool manages_window_of(pid_t pid) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    auto atom = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return found;
    };
    const xcb_atom_t client_list = atom("_NET_CLIENT_LIST"), wm_pid = atom("_NET_WM_PID");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    bool found = false;
    auto* list =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, client_list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    if (list && list->format == 32) {
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
        const int count = xcb_get_property_value_length(list) / 4;
        for (int index = 0; index < count && !found; ++index) {
            auto* owner = xcb_get_property_reply(
                c, xcb_get_property(c, 0, windows[index], wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            found =
                owner && xcb_get_property_value_length(owner) == 4 &&
                *static_cast<const std::uint32_t*>(xcb_get_property_value(owner)) == static_cast<std::uint32_t>(pid);
            std::free(owner);
        }
    }
    std::free(list);
    xcb_disconnect(c);
    return found;
}

bool wait_until_managed(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!manages_window_of(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The fixture's form, brought to the front and given the focus (the product's window may cover it: a covered window
// shows nothing to observe), observed and clicked into; the observed window, or null.
json focused_form(FixtureApp& app) {
    if (!app.ready()) return nullptr;
    desktop_test::wait_for_process(app.bundle(), std::chrono::seconds(5));
    auto placed = desktop_test::placed_windows(app.pid(), 1);
    if (placed.size() != 1 || !activate(placed.front().id)) return nullptr;
    json window;
    // An observation that outlasts its wait on a machine busy with other builds finds nothing: tried three times.
    for (int attempt = 0; attempt < 3 && !window.is_object(); ++attempt)
        window = computer("observe", {{"bundle", app.bundle()}, {"generation", 0}}).value("window", json());
    if (!window.is_object() || !activate(window["id"])) return nullptr;
    json click = {{"bundle", app.bundle()},
                  {"generation", 0},
                  {"window", window},
                  {"step", {{"action", "click"}, {"x", 0.5}, {"y", 0.5}}}};
    return computer("act", click) == json{{"ok", true}} ? window : json();
}

const std::string kZurich = "Z\xC3\xBCrich 42 \xE2\x80\x94 \xC3\x86\xC3\x98\xC3\x85"; // "Zürich 42 — ÆØÅ"

// The product types into a window that answers no pings, so the codes it mapped for the text stay held for seconds
// after its answer; a signal then must not leave them mapped for the rest of the session.
TEST(Quit, ASignalWhileKeyCodesAreHeldEmptiesThemBeforeTheProcessEnds) {
    FixtureApp app(
        FIXTURE_APP,
        json{{"id", testing_support::unique_fixture_bundle("net.example.Typed")},
             {"windows",
              json::array(
                  {{{"title", "Plain form"},
                    {"size", {400, 40}},
                    {"decorated", false},
                    {"controls", {{{"type", "sluggish"}, {"name", "Name"}, {"delay", 1}, {"pings", false}}}}}})}});
    Product product(Settings{{"Q0RV_TEST_ACTS", "1"}});
    ASSERT_TRUE(product.says("started"));
    // The product's own window takes the focus as it is shown; the form gets it back after that.
    ASSERT_TRUE(wait_until_managed(product.pid()));
    json window = focused_form(app);
    ASSERT_TRUE(window.is_object());
    const int before = mapped_key_codes();
    ASSERT_GT(before, 0);

    json typed = product.act({{"bundle", app.bundle()},
                              {"generation", 0},
                              {"window", window},
                              {"step", {{"action", "type"}, {"text", kZurich}}}});
    ASSERT_EQ(typed, (json{{"ok", true}}));
    // The form reads its keys slowly: a code emptied before the form read its key would lose the character, which
    // is not what this test is about. The codes stay held for seconds after the form has read them all.
    EXPECT_TRUE(app.wait_for(
        [](const json& report) { return report.value("event", "") == "text" && report.value("text", "") == kZurich; }));
    ASSERT_GT(mapped_key_codes(), before) << "the codes' hold ended before the signal";
    ASSERT_EQ(::kill(product.pid(), SIGTERM), 0);

    const std::optional<int> status = product.wait_for_end();
    // Read once, as the process has ended: nothing would empty the codes later.
    EXPECT_EQ(mapped_key_codes(), before);
    EXPECT_TRUE(quit_with_status_0(status)) << describe(status);
}

TEST(Quit, EachEndingSignalQuitsTheApplicationWithStatus0) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        Product product;
        ASSERT_TRUE(product.says("started"));
        ASSERT_EQ(::kill(product.pid(), signal), 0);
        const std::optional<int> status = product.wait_for_end();
        EXPECT_TRUE(quit_with_status_0(status)) << describe(status);
    }
}

// The quit hangs in the application's shutdown here; the second signal ends the process all the same.
TEST(Quit, ASecondSignalWhileQuittingEndsTheProcessAtOnce) {
    struct Case {
        int first;
        int second;
    };
    for (Case c : {Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGHUP}}) {
        SCOPED_TRACE(std::string(::strsignal(c.first)) + ", then " + ::strsignal(c.second));
        Product product(Settings{{"Q0RV_TEST_SLOW_QUIT", "1"}});
        ASSERT_TRUE(product.says("started"));
        ASSERT_EQ(::kill(product.pid(), c.first), 0);
        ASSERT_TRUE(product.says("quitting"));
        ASSERT_EQ(::kill(product.pid(), c.second), 0);
        const std::optional<int> status = product.wait_for_end();
        ASSERT_TRUE(status) << "the second signal did not end the process";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.second) << describe(status);
    }
}

// The set of signals in a line of /proc/PID/status ("SigIgn:", "SigCgt:"), as its hexadecimal mask.
std::uint64_t signal_mask(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
    return 0;
}

bool in_mask(std::uint64_t mask, int signal) {
    return (mask >> (signal - 1)) & 1;
}

// Started with the hang-up ignored (nohup), the application keeps running when its terminal goes.
TEST(Quit, AHangUpIgnoredAtLaunchStaysIgnored) {
    Product product(Settings{}, {SIGHUP});
    ASSERT_TRUE(product.says("started"));
    const std::uint64_t ignored = signal_mask(product.pid(), "SigIgn:");
    const std::uint64_t caught = signal_mask(product.pid(), "SigCgt:");
    EXPECT_TRUE(in_mask(ignored, SIGHUP));
    EXPECT_FALSE(in_mask(caught, SIGHUP));
    EXPECT_TRUE(in_mask(caught, SIGTERM));
    ASSERT_EQ(::kill(product.pid(), SIGTERM), 0);
    const std::optional<int> status = product.wait_for_end();
    EXPECT_TRUE(quit_with_status_0(status)) << describe(status);
}

} // namespace
