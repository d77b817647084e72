// Applications of other toolkits than GTK 3 (a GTK 4 and a Qt 5 fixture of our own), observed, clicked, pressed and
// typed into through the same native entry point and control actions, on a display of the test program's own.
//
// The fixtures are found by their bundle identifier: each gets a desktop entry of that id in the test's data folder,
// with StartupWMClass naming it too. GTK 4 announces the id as its application id, Qt 5 as its window class.

#include "access/access_support.h"
#include "access/desktop/desktop_support.h"
#include "computer/native/pointer_in_focus.h"
#include "computer/native/x_focus.h"
#include "native/desktop/x11_windows.h"
#include "src/access/control_action.h"
#include "src/access/inspection.h"
#include "support/fixture_app.h"
#include "support/private_desktop.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace {

using access_test::ScopedEnvironment;
using access_test::ScratchFolder;
using computer_native_test::activate;
using desktop_test::computer;
using nlohmann::json;
using testing_support::FixtureApp;

const auto* const private_display =
    ::testing::AddGlobalTestEnvironment(new testing_support::PrivateDesktop("1920x1080x24"));

const std::string kNotAvailable = "The focused window is not available yet. Observe again. Window diagnostics: {";
const std::string kDot = " \xC2\xB7 ";

// Each test runs in a process of its own, so GIO reads this data folder fresh.
json observe(const FixtureApp& app, const json& extra = json::object()) {
    json payload = {{"bundle", app.bundle()}, {"generation", 0}};
    payload.update(extra);
    return computer("observe", payload);
}

json act(const FixtureApp& app, const json& window, const json& step) {
    return computer("act", json{{"bundle", app.bundle()}, {"generation", 0}, {"window", window}, {"step", step}});
}

// Another toolkit loads its own libraries and accessibility bridge: on a loaded machine that can take a while.
constexpr std::chrono::seconds kStartLimit{60};

class Toolkits : public ::testing::Test {
protected:
    // Starts the fixture program with these windows, as an installed application, and waits until the window
    // manager has placed its windows (they read the same three times in a row) and the accessibility bus shows them.
    std::unique_ptr<FixtureApp> start(const char* program, const std::string& stem, json windows) {
        const std::string bundle = testing_support::unique_fixture_bundle(stem);
        access_test::write_file(scratch / "data" / "applications" / (bundle + ".desktop"),
                                "[Desktop Entry]\nType=Application\nName=" + stem + "\nExec=" + program +
                                    "\nStartupWMClass=" + bundle + "\n");
        auto app = std::make_unique<FixtureApp>(program, json{{"id", bundle}, {"windows", windows}}, kStartLimit);
        EXPECT_TRUE(app->ready());
        EXPECT_EQ(desktop_test::placed_windows(app->pid(), windows.size()).size(), windows.size())
            << "the window manager never placed the fixture's windows";
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto application = q0rv::target(bundle);
            if (application && q0rv::children(*application).elements.size() >= windows.size()) return app;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the fixture never showed on the accessibility bus";
        return app;
    }

    ScratchFolder scratch;
    ScopedEnvironment data_home{"XDG_DATA_HOME", (scratch / "data").string()};
};

// The X window of this process with this title.
std::optional<native::desktop::WindowInfo> x_window(pid_t pid, const std::string& title) {
    for (const auto& window : native::desktop::list_windows())
        if (window.pid == pid && window.title == title) return window;
    return std::nullopt;
}

bool reported(FixtureApp& app, const std::string& event, const std::string& key, const std::string& value) {
    return app
        .wait_for(
            [&](const json& report) { return report.value("event", "") == event && report.value(key, "") == value; })
        .has_value();
}

// The observation of the window, untitled and titled, is its X window; a click at `button_y` (a fraction of the
// window's height) presses the button `button`, and a click at `field_y` then typing fills the field.
void observe_click_and_type(FixtureApp& app, const std::string& title, const std::string& button, double button_y,
                            double field_y) {
    auto expected = x_window(app.pid(), title);
    ASSERT_TRUE(expected) << "the fixture's window " << title;
    json observed;
    for (const json& extra : {json::object(), json{{"title", title}}}) {
        SCOPED_TRACE(extra.dump());
        observed = observe(app, extra);
        ASSERT_FALSE(observed.contains("error")) << observed.dump();
        EXPECT_EQ(observed["window"]["id"], expected->id);
        EXPECT_EQ(observed["window"]["pid"], app.pid());
        EXPECT_EQ(observed["window"]["width"], expected->width);
        EXPECT_EQ(observed["window"]["height"], expected->height);
    }
    const json window = observed["window"];
    ASSERT_TRUE(activate(window["id"]));
    EXPECT_EQ(act(app, window, {{"action", "click"}, {"x", 0.5}, {"y", button_y}}), (json{{"ok", true}}));
    EXPECT_TRUE(reported(app, "pressed", "label", button));

    EXPECT_EQ(act(app, window, {{"action", "click"}, {"x", 0.5}, {"y", field_y}}), (json{{"ok", true}}));
    EXPECT_EQ(act(app, window, {{"action", "type"}, {"text", "Hello 42"}}), (json{{"ok", true}}));
    EXPECT_TRUE(reported(app, "text", "text", "Hello 42"));
}

// Presses each control of the inspection by its label, as a task's "press" does, and waits for the fixture to hear it.
void press_each(FixtureApp& app, const std::vector<std::string>& labels) {
    auto inspected = q0rv::inspect_scoped(app.bundle(), q0rv::Policy{}, std::nullopt);
    ASSERT_TRUE(inspected) << inspected.error();
    for (const std::string& label : labels) {
        SCOPED_TRACE(label);
        const json* node = nullptr;
        for (const json& candidate : (*inspected)["nodes"])
            if (candidate["label"] == label) node = &candidate;
        ASSERT_TRUE(node) << (*inspected)["nodes"].dump();
        auto done = q0rv::act_scoped(app.bundle(), (*node)["path"].get<std::vector<std::uint64_t>>(), label, "press",
                                     std::nullopt, q0rv::Policy{}, std::nullopt);
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(reported(app, "pressed", "label", label.substr(label.find(kDot) + kDot.size())));
    }
}

TEST_F(Toolkits, Gtk4WindowsAreObservedClickedPressedAndTypedInto) {
    // The title bar drawn by the application itself: the window reports itself at 0, 0, without its resize border.
    auto app = start(
        FIXTURE_GTK4, "net.example.GtkFour",
        json::array(
            {{{"title", "Four"},
              {"headerbar", true},
              {"controls", {{{"type", "button"}, {"label", "Publish"}}, {{"type", "entry"}, {"name", "Name"}}}}}}));
    ASSERT_TRUE(app->ready());
    // The button fills the upper half below the title bar, the field the lower half.
    observe_click_and_type(*app, "Four", "Publish", 0.4, 0.85);
    // (GTK 4.8 offers no accessible action on a check box at all, so only the button is pressed here.)
    press_each(*app, {"AXButton" + kDot + "Publish"});
}

TEST_F(Toolkits, Gtk4EntriesThatHideTheirTextAreProtectedFields) {
    // GTK 4 gives an entry whose text is not shown the role of any entry; a password entry has a role of its own.
    struct Case {
        std::string name;
        json first_field; // at path 0, 0, 0: the window, its box, the field
        bool is_protected;
    };
    const std::string mask = "\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F"; // what a hidden entry of three shows
    const Case cases[] = {
        {"an entry with its text hidden", {{"type", "hidden"}, {"name", "PIN"}, {"text", "secret-hidden-entry"}}, true},
        {"a password entry", {{"type", "password"}, {"name", "PIN"}, {"text", "secret-password-entry"}}, true},
        {"a visible entry of one repeated character", {{"type", "entry"}, {"name", "PIN"}, {"text", mask}}, false},
    };
    const std::string label = "AXTextField" + kDot + "PIN";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json controls = {c.first_field, {{"type", "entry"}, {"name", "Name"}, {"text", "Ada"}}};
        auto app =
            start(FIXTURE_GTK4, "net.example.GtkFour", json::array({{{"title", "Fields"}, {"controls", controls}}}));
        ASSERT_TRUE(app->ready());
        auto inspected = q0rv::inspect_scoped(app->bundle(), q0rv::Policy{}, std::nullopt);
        ASSERT_TRUE(inspected) << inspected.error();
        const json& nodes = (*inspected)["nodes"];
        EXPECT_EQ((*inspected)["protected"], c.is_protected);
        EXPECT_EQ(nodes.dump().find("secret-"), std::string::npos) << nodes.dump();
        std::map<std::string, std::string> values;
        for (const json& node : nodes)
            values[node["label"].get<std::string>()] = node["value"].get<std::string>();
        EXPECT_EQ(values["AXTextField" + kDot + "Name"], "Ada") << nodes.dump();
        EXPECT_EQ(values.contains(label), !c.is_protected) << nodes.dump();
        EXPECT_EQ(values[label], c.is_protected ? "" : mask);

        // Text is never set into a protected field, even by a path it was not listed at: the check reads the
        // field's subrole, as the check of the focused field before typing does.
        auto set = q0rv::act_scoped(app->bundle(), {0, 0, 0}, label, q0rv::kSetTextAction, std::string("typed"),
                                    q0rv::Policy{}, std::nullopt);
        EXPECT_EQ(set ? "" : set.error(), c.is_protected ? q0rv::kControlChanged : "");
        if (!c.is_protected) {
            EXPECT_TRUE(reported(*app, "text", "text", "typed"));
        }
    }
}

TEST_F(Toolkits, Gtk4WindowsOfOneSizeAreToldApartByTitleButTwinsAreNot) {
    // Window manager frames: the windows report their size alone, the same for all of them.
    auto app =
        start(FIXTURE_GTK4, "net.example.GtkFour",
              json::array({{{"title", "Left"}}, {{"title", "Right"}}, {{"title", "Twin"}}, {{"title", "Twin"}}}));
    ASSERT_TRUE(app->ready());
    for (const char* title : {"Left", "Right"}) {
        SCOPED_TRACE(title);
        auto expected = x_window(app->pid(), title);
        ASSERT_TRUE(expected);
        json observed = observe(*app, json{{"title", title}});
        ASSERT_FALSE(observed.contains("error")) << observed.dump();
        EXPECT_EQ(observed["window"]["id"], expected->id);
    }
    // The focused window is one of the twins: which one cannot be told.
    auto twin = x_window(app->pid(), "Twin");
    ASSERT_TRUE(twin);
    ASSERT_TRUE(activate(twin->id));
    json observed = observe(*app);
    EXPECT_TRUE(observed.value("error", "").starts_with(kNotAvailable)) << observed.dump();
}

// GTK 4 marks only its windows as shown on the accessibility bus, and its fields merely visible: the check for a
// protected field before input and after each Return or Tab must find the focused field all the same.
TEST_F(Toolkits, Gtk4TypingStopsWhereAReturnOrTabFocusesAPasswordField) {
    struct Case {
        const char* name;
        json controls;
        std::string text;
        json reply;
        std::string field_text; // what the field "Account" holds after the typing
    };
    const json refused = {{"error", "Enter protected fields yourself."}};
    const Case cases[] = {
        {"Return shows and focuses the password entry",
         {{{"type", "signin"}, {"name", "Account"}, {"password", "Password"}}},
         "alice\nhunter2",
         refused,
         "alice"},
        {"Tab moves to the password entry",
         {{{"type", "entry"}, {"name", "Account"}}, {{"type", "password"}, {"name", "Password"}}},
         "alice\thunter2",
         refused,
         "alice"},
        {"a plain entry takes the whole text",
         {{{"type", "entry"}, {"name", "Account"}}},
         "Hello 42",
         {{"ok", true}},
         "Hello 42"},
        {"Return in a plain entry keeps the focus there",
         {{{"type", "entry"}, {"name", "Account"}}},
         "alice\nbob",
         {{"ok", true}},
         "alicebob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app =
            start(FIXTURE_GTK4, "net.example.GtkFour", json::array({{{"title", "Sign in"}, {"controls", c.controls}}}));
        ASSERT_TRUE(app->ready());
        const json observed = observe(*app);
        ASSERT_FALSE(observed.contains("error")) << observed.dump();
        const json window = observed["window"];
        ASSERT_TRUE(activate(window["id"]));
        // The account field lies in the upper half of the window, below the frame's title bar.
        ASSERT_EQ(act(*app, window, {{"action", "click"}, {"x", 0.5}, {"y", 0.3}}), (json{{"ok", true}}));
        EXPECT_EQ(act(*app, window, {{"action", "type"}, {"text", c.text}}), c.reply);
        EXPECT_TRUE(reported(*app, "text", "text", c.field_text));
        const json later = app->reports_within(std::chrono::milliseconds(1000));
        EXPECT_TRUE(std::ranges::none_of(later, [](const json& report) {
            return report.value("name", "") == "Password";
        })) << later.dump();
    }
}

// Observes the fixture's window, gives it the focus and asks for each kind of action: a focused password field
// refuses every one, a scroll included.
void every_action_is_refused(FixtureApp& app) {
    ASSERT_TRUE(app.ready());
    const json observed = observe(app);
    ASSERT_FALSE(observed.contains("error")) << observed.dump();
    const json window = observed["window"];
    ASSERT_TRUE(activate(window["id"]));
    for (const char* action : {"click", "scroll", "type", "key"})
        EXPECT_EQ(act(app, window,
                      {{"action", action}, {"x", 0.5}, {"y", 0.8}, {"text", "x"}, {"key", "a"}, {"direction", "down"}}),
                  (json{{"error", "Enter protected fields yourself."}}))
            << action;
}

TEST_F(Toolkits, Gtk4FocusedPasswordEntryRefusesEveryAction) {
    // GTK 4 gives the first field the focus when the window shows.
    auto app = start(
        FIXTURE_GTK4, "net.example.GtkFour",
        json::array({{{"title", "Sign in"},
                      {"controls",
                       {{{"type", "password"}, {"name", "Secret"}}, {{"type", "button"}, {"label", "Continue"}}}}}}));
    every_action_is_refused(*app);
    // Neither the field nor the button heard anything.
    for (const json& report : app->reports_within(std::chrono::milliseconds(1000)))
        ADD_FAILURE() << report.dump();
}

// Keys go where the X server sends them: to the window under the pointer when that lies inside the focused window.
// Another program's window there takes no key, wherever the toolkit keeps the focus (GTK 4 on a small window of its
// own inside the top-level, Qt 5 on the top-level itself).
TEST_F(Toolkits, KeysGoNowhereWhileAnotherProgramsWindowLiesUnderThePointerInsideTheFocus) {
    const json refused = {
        {"error",
         "macOS could not route this input to the app. Observe again and try an available accessible control."}};
    struct Case {
        const char* program;
        const char* stem;
    };
    for (const Case& c : {Case{FIXTURE_GTK4, "net.example.GtkFour"}, Case{FIXTURE_QT5, "net.example.QtFive"}}) {
        SCOPED_TRACE(c.stem);
        auto app = start(c.program, c.stem,
                         json::array({{{"title", "Pointed"}, {"controls", {{{"type", "entry"}, {"name", "Name"}}}}}}));
        ASSERT_TRUE(app->ready());
        // Another toolkit may show its window a moment before it gives it the size of what it holds.
        json observed;
        for (const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
            observed = observe(*app);
            if (!observed.contains("error") && observed["window"]["width"] > 50 && observed["window"]["height"] > 20)
                break;
        }
        ASSERT_FALSE(observed.contains("error")) << observed.dump();
        const json window = observed["window"];
        ASSERT_TRUE(activate(window["id"]));
        ASSERT_EQ(act(*app, window, {{"action", "click"}, {"x", 0.5}, {"y", 0.6}}), (json{{"ok", true}}));
        FixtureApp other(INTRUDER_APP, {{"id", "net.example.Intruder"}, {"entry", false}});
        ASSERT_TRUE(other.ready());
        auto restore = computer_native_test::window_under_pointer_in_focus(other, window);
        ASSERT_TRUE(restore) << "no window could be put under the pointer inside the focused window";

        EXPECT_EQ(act(*app, window, {{"action", "type"}, {"text", "abc"}}), refused);
        EXPECT_EQ(act(*app, window, {{"action", "key"}, {"key", "ctrl+a"}}), refused);
        for (const json& report : other.reports_within(std::chrono::milliseconds(500)))
            EXPECT_NE(report.value("event", ""), "key") << "the other program took a key: " << report.dump();
        for (const json& report : app->reports_within(std::chrono::milliseconds(300)))
            EXPECT_NE(report.value("event", ""), "text") << report.dump();

        ASSERT_TRUE(other.command({{"remove", true}}));
        (*restore)();
        EXPECT_EQ(act(*app, window, {{"action", "type"}, {"text", "abc"}}), (json{{"ok", true}}));
        EXPECT_TRUE(reported(*app, "text", "text", "abc"));
    }
}

// A web page's script may move the focus as a field fills up (code boxes, a user name that moves on to the password).
// The page runs in the browser's web process, which handles a key after the window has answered for it: no
// character reaches a protected field the script moved the focus to, and typing goes on into an unprotected one.
TEST_F(Toolkits, TypingIntoAWebPageFollowsTheFocusItsScriptMoves) {
    // The first input fills the upper half of the page, below the frame's title bar.
    const std::string style =
        "<style>input{display:block;width:100%;height:30px;margin:0}input:first-of-type{height:150px}</style>";
    // Each input with "data-next" gives the focus to the one of that name once it holds that many characters.
    const std::string script = R"(<script>
        for (const input of document.querySelectorAll("[data-next]"))
            input.addEventListener("input", () => {
                if (input.value.length >= Number(input.dataset.after))
                    document.querySelector(`[name="${input.dataset.next}"]`).focus();
            });
        </script>)";
    struct Case {
        const char* name;
        std::string inputs;
        const char* first; // the input clicked into first
        std::string text;
        json reply;
        std::map<std::string, std::string> held; // what the inputs hold after
    };
    const Case cases[] = {
        {"code boxes hand the focus on box by box, then to a plain field",
         R"(<input name=c1 aria-label="Code 1" data-next=c2 data-after=1>
            <input name=c2 aria-label="Code 2" data-next=c3 data-after=1>
            <input name=c3 aria-label="Code 3" data-next=rest data-after=1>
            <input name=rest aria-label="Name">)",
         "c1",
         "123abc",
         {{"ok", true}},
         {{"c1", "1"}, {"c2", "2"}, {"c3", "3"}, {"rest", "abc"}}},
        {"a user name moves on to the password once it holds 4 characters",
         R"(<input name=user aria-label="User" data-next=password data-after=4>
            <input name=password type=password aria-label="Password">)",
         "user",
         "12345678",
         {{"error", "Enter protected fields yourself."}},
         {{"user", "1234"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = start(FIXTURE_WEB, "net.example.Web",
                         json::array({{{"title", "Page"}, {"size", {480, 300}}, {"html", style + c.inputs + script}}}));
        ASSERT_TRUE(app->ready());
        const json observed = observe(*app);
        ASSERT_FALSE(observed.contains("error")) << observed.dump();
        const json window = observed["window"];
        ASSERT_TRUE(activate(window["id"]));
        ASSERT_EQ(act(*app, window, {{"action", "click"}, {"x", 0.5}, {"y", 0.4}}), (json{{"ok", true}}));
        ASSERT_TRUE(reported(*app, "focus", "name", c.first));

        EXPECT_EQ(act(*app, window, {{"action", "type"}, {"text", c.text}}), c.reply);
        std::map<std::string, std::string> held;
        for (const json& report : app->reports_within(std::chrono::milliseconds(1500)))
            if (report.value("event", "") == "text") held[report.value("name", "")] = report.value("text", "");
        EXPECT_EQ(held, c.held);
    }
}

// A web page's password field is a protected field like any other: the search for the focus reaches the page that
// the browser's web process serves inside the window, and finds the field, not the document that holds it.
TEST_F(Toolkits, AWebPagesFocusedPasswordFieldRefusesEveryAction) {
    auto app = start(FIXTURE_WEB, "net.example.Web",
                     json::array({{{"title", "Page"},
                                   {"size", {480, 300}},
                                   {"html", "<input name=secret type=password aria-label=Secret autofocus>"
                                            "<input name=other aria-label=Other>"}}}));
    every_action_is_refused(*app);
    for (const json& report : app->reports_within(std::chrono::milliseconds(1000)))
        EXPECT_NE(report.value("event", ""), "text") << report.dump();
}

TEST_F(Toolkits, Qt5DialogsAreObservedClickedPressedAndTypedInto) {
    auto app = start(FIXTURE_QT5, "net.example.QtFive",
                     json::array({{{"title", "Five"},
                                   {"dialog", true},
                                   {"controls",
                                    {{{"type", "button"}, {"label", "Publish"}},
                                     {{"type", "check"}, {"label", "Agree"}},
                                     {{"type", "toggle"}, {"label", "Bold"}},
                                     {{"type", "entry"}, {"name", "Name"}}}}}}));
    ASSERT_TRUE(app->ready());
    // Four rows of equal height, the frame's title bar above them.
    observe_click_and_type(*app, "Five", "Publish", 0.2, 0.9);
    press_each(*app, {"AXButton" + kDot + "Publish", "AXCheckBox" + kDot + "Agree", "AXCheckBox" + kDot + "Bold"});
}

} // namespace
