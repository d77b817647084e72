// The window, attention and permission summary commands through the dispatcher, with stand-in windows, the
// simulated desktop and media authorisation, and a real Messages database file under a scratch home.

#include "native/desktop/desktop.h"
#include "native/shell/media.h"
#include "shell_support.h"
#include "src/shell/shell_commands.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

using namespace shell_test;
using fw::json;
using testing_support::FakeApp;
namespace fs = std::filesystem;

constexpr std::string_view kIncomingCallsMainOnly = "Incoming calls are available in the main desktop window.";
constexpr std::string_view kUnknownPane = "Unknown privacy settings pane";

// Views share the fixture's current window, so a test replaces the member before calling view()
// and then reads the counters from it.
class WindowCommands : public MediaFixture {
protected:
    // The defaults describe the application's own page in the main window. Without a window the
    // view gets a null pointer, which commands must answer with an error.
    std::shared_ptr<CaptureWebview> view(std::string label = "main", std::string url = std::string(kMainPage),
                                         bool with_window = true) {
        return std::make_shared<CaptureWebview>(app, std::move(label), std::move(url), with_window ? window : nullptr);
    }
    // Sends one call through the dispatcher with the shell's command set, so argument checks and
    // refusals take part as well as the command itself.
    fw::Result<json> run(std::shared_ptr<fw::Webview> webview, std::string command, json arguments = json::object()) {
        return call_through(q0rv::shell_commands(), std::move(webview), std::move(command), std::move(arguments));
    }

    FakeApp app;
    std::shared_ptr<FocusWindow> window = std::make_shared<FocusWindow>("main");
};

TEST_F(WindowCommands, ShowAuthWindowBringsTheCallingWindowForward) {
    EXPECT_EQ(outcome(run(view(), "show_auth_window")), "ok:null");
    EXPECT_EQ(window->unminimized, 1);
    EXPECT_EQ(window->presented, 1);
    EXPECT_EQ(window->focused, 1);
    // Any page may ask: no caller check.
    EXPECT_EQ(outcome(run(view("brisel-page-2", "https://example.com/"), "show_auth_window")), "ok:null");
    // The counters add up over both calls: unminimise, present and focus, twice each, make six.
    EXPECT_EQ(window->forward_operations(), 6);

    auto refused = run(view("main", std::string(kMainPage), /*with_window=*/false), "show_auth_window");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The calling web view has no window.");
}

TEST_F(WindowCommands, IncomingCallAsksForAttentionAndBeepsOnlyForTheMainWindowsInterface) {
    struct Case {
        std::string name;
        std::string label;
        std::string url;
        // When false, the view fails to report its address, and the command must refuse instead of
        // assuming the main page.
        bool url_readable;
        json arguments;
        std::string expected;
        int attention;
        int beeps;
    };
    // The label and the address must both match. The in-app browser row has the right address
    // under another label, and the web site row has the right label with a foreign address. A port
    // and a query are accepted on localhost, while another host of the same scheme is not. Refused
    // calls neither ask for attention nor beep.
    const std::vector<Case> cases = {
        {"quietly", "main", std::string(kMainPage), true, {{"sound", false}}, "ok:null", 1, 0},
        {"with a beep", "main", std::string(kMainPage), true, {{"sound", true}}, "ok:null", 1, 1},
        {"from the guest page, with a port",
         "main",
         "q0rv://localhost:4000/index.html?preview=1&panel=tandrel-os",
         true,
         {{"sound", true}},
         "ok:null",
         1,
         1},
        {"from an in-app browser page",
         "brisel-page-1",
         std::string(kMainPage),
         true,
         {{"sound", true}},
         error(kIncomingCallsMainOnly),
         0,
         0},
        {"from a web site in the main window",
         "main",
         "https://example.com/",
         true,
         {{"sound", true}},
         error(kIncomingCallsMainOnly),
         0,
         0},
        {"from another host of the asset scheme",
         "main",
         "q0rv://example/index.html",
         true,
         {{"sound", false}},
         error(kIncomingCallsMainOnly),
         0,
         0},
        {"when the address cannot be read",
         "main",
         std::string(kMainPage),
         false,
         {{"sound", true}},
         error("The web view is no longer available."),
         0,
         0},
        {"without sound", "main", std::string(kMainPage), true, json::object(),
         error("Command notify_tandrel_call is missing the required argument \"sound\"."), 0, 0},
        {"with sound as text",
         "main",
         std::string(kMainPage),
         true,
         {{"sound", "true"}},
         error("Command notify_tandrel_call received an invalid argument \"sound\": expected true or false"),
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window starts its counters at zero for each case. It has to exist before view(),
        // which hands the current window to the web view.
        window = std::make_shared<FocusWindow>("main");
        auto webview = view(c.label, c.url);
        webview->url_readable = c.url_readable;
        EXPECT_EQ(outcome(run(webview, "notify_tandrel_call", c.arguments)), c.expected);
        EXPECT_EQ(window->attention, c.attention);
        EXPECT_EQ(window->beeps, c.beeps);
        EXPECT_EQ(window->forward_operations(), 0) << "an incoming call does not take the focus";
    }
}

TEST_F(WindowCommands, IncomingCallToAFocusedWindowOnlyBeeps) {
    struct Case {
        std::string name;
        bool has_focus;
        bool focus_fails;
        bool sound;
        int attention;
        int beeps;
    };
    // Attention depends on focus and the beep only on the sound argument. In the last row the
    // window has focus but the query fails, and the command then asks for attention as if it were
    // in the background, so a call is not missed.
    const std::vector<Case> cases = {
        {"focused and quiet", true, false, false, 0, 0},
        {"focused with a beep", true, false, true, 0, 1},
        {"in the background with a beep", false, false, true, 1, 1},
        {"the focus question fails", true, true, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window = std::make_shared<FocusWindow>("main");
        window->has_focus = c.has_focus;
        window->focus_fails = c.focus_fails;
        EXPECT_EQ(outcome(run(view(), "notify_tandrel_call", {{"sound", c.sound}})), "ok:null");
        EXPECT_EQ(window->attention, c.attention);
        EXPECT_EQ(window->beeps, c.beeps);
    }
}

TEST_F(WindowCommands, PanesOutsideTheTableAreRefused) {
    // Names must match exactly: other letter case or a stray space at either end is not forgiven.
    const std::vector<std::string> panes = {"Disk",   "MICROPHONE", " screen",         "accessibility ",
                                            "camera", "",           "Privacy_AllFiles"};
    for (const std::string& pane : panes) {
        SCOPED_TRACE(pane);
        EXPECT_EQ(outcome(run(view(), "open_privacy_settings", {{"pane", pane}})), error(kUnknownPane));
    }
    // A missing argument is a different failure from an unknown pane, so the test looks only for
    // the argument's name in the message.
    auto missing = run(view(), "open_privacy_settings");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("\"pane\""), std::string::npos);
}

// A scratch home whose Messages database exists or not.
class ScratchHome {
public:
    ScratchHome() {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/q0rv-shell-home.XXXXXX";
        root_ = mkdtemp(pattern);
        // Copied before setenv, which may invalidate the pointer from getenv. An empty optional
        // records that HOME was not set at all.
        if (const char* home = std::getenv("HOME")) saved_ = home;
        setenv("HOME", root_.c_str(), 1);
    }
    // Puts HOME back before deleting the folder, and removes the variable if there was none, so
    // later tests see the original environment.
    ~ScratchHome() {
        if (saved_)
            setenv("HOME", saved_->c_str(), 1);
        else
            unsetenv("HOME");
        fs::remove_all(root_);
    }
    void make_messages_database() const {
        const fs::path path = root_ / "Library/Messages/chat.db";
        // SQLite creates the database file but not its parent folders.
        fs::create_directories(path.parent_path());
        sqlite3* database = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
        // Opening alone does not write a database. Creating a table and a row makes SQLite store a
        // real file that can be read.
        ASSERT_EQ(sqlite3_exec(database, "create table message (text text); insert into message values ('hi');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(database);
    }

private:
    fs::path root_;
    std::optional<std::string> saved_;
};

TEST_F(WindowCommands, PermissionSummaryReportsFourStatesWithoutAsking) {
    struct Case {
        std::string name;
        // The simulated authorisation status: 0 gives "prompt", 1 "restricted", 2 "denied" and 3
        // "granted". Anything else, such as 4 or -1, must give "unknown".
        int microphone;
        bool messages_database;
        bool trusted;
        std::string expected;
    };
    // Without a display, nothing can capture the screen.
    const std::vector<Case> cases = {
        {"nothing granted, microphone never asked", 0, false, false,
         R"({"accessibility":"denied","disk":"denied","microphone":"prompt","screen":"denied"})"},
        {"microphone restricted, Messages readable", 1, true, false,
         R"({"accessibility":"denied","disk":"granted","microphone":"restricted","screen":"denied"})"},
        {"microphone denied, accessibility trusted", 2, false, true,
         R"({"accessibility":"granted","disk":"denied","microphone":"denied","screen":"denied"})"},
        {"microphone granted", 3, true, true,
         R"({"accessibility":"granted","disk":"granted","microphone":"granted","screen":"denied"})"},
        {"a status outside the table", 4, false, false,
         R"({"accessibility":"denied","disk":"denied","microphone":"unknown","screen":"denied"})"},
        {"a negative status", -1, false, false,
         R"({"accessibility":"denied","disk":"denied","microphone":"unknown","screen":"denied"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created for each case and destroyed at the end of the loop body, so a database made for
        // one case cannot grant disk access in the next.
        ScratchHome home;
        if (c.messages_database) home.make_messages_database();
        // The camera's status is the opposite, so reading the wrong device shows.
        simulate({{"vide", c.microphone == 3 ? 2 : 3}, {"soun", c.microphone}});
        // The test's session has the accessibility bus switched on; a session bus that cannot be reached has none.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Copied because the setenv below may invalidate the pointer. An empty optional means that
        // the variable was unset.
        const std::optional<std::string> session = bus ? std::optional<std::string>(bus) : std::nullopt;
        // No socket exists at this path, so the accessibility state has to come out as denied.
        // Trusted cases keep the session's own bus and therefore depend on the environment the
        // tests run in.
        if (!c.trusted) ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/q0rv-test-bus", 1);
        // Any page may ask: no caller check.
        EXPECT_EQ(outcome(run(view("brisel-page-3", "https://example.com/"), "system_permission_status")),
                  "ok:" + c.expected);
        // Reading the states must not raise a request, not even in the first case, where the
        // microphone has never been asked for.
        EXPECT_EQ(quorv_media_pending_requests(), 0u) << "the user was asked";
        // Restored within the loop, because the next case reads this variable as the session's
        // own. Otherwise the second case, which is untrusted, would pass its unreachable bus on to
        // the trusted third.
        if (session)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", session->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

} // namespace
