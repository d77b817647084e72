// Inspecting and operating another application's controls through access_inspect and access_action, and the
// inspection and action operations beneath them, against the real fixture application.

#include "access/desktop/desktop_support.h"
#include "src/access/control_action.h"
#include "src/access/control_commands.h"
#include "src/access/inspection.h"
#include "src/access/policy.h"
#include "src/shell/consent.h"
#include "support/fakes.h"
#include "support/scratch.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using desktop_test::start_fixture;
using desktop_test::window;
using fw::json;
using testing_support::FakeApp;
using testing_support::FakeWebview;
using testing_support::FixtureApp;
using testing_support::ScopedEnvironment;
using testing_support::ScratchFolder;
namespace fs = std::filesystem;

constexpr std::string_view kMainUrl = "q0rv://localhost/index.html";
// Stands between the role and the text in a control's label. The same label is what an action must
// send back as the control it expects, so the tests build both with it.
const std::string kDot = " \xC2\xB7 ";
// The tests address the application by the fixture's own bundle(), not by this constant.
constexpr const char* kBundle = "net.example.Controls";

// Sends commands as the main webview would, with a fake app and scripted consent on the calling
// side and a real process on the other. Each test starts from a stored policy with computer access
// on and from a prompter without answers.
class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        app.config_folder = scratch / "config" / "net.example.test";
        app.registry().manage(std::make_shared<q0rv::AccessState>());
        fs::create_directories(home / "Documents");
        q0rv::install_consent_prompter(prompter);
        policy.computer = true;
        write_policy();
    }
    // The prompter is installed for the whole process, so it is taken out again before this
    // fixture's own pointer to it goes.
    void TearDown() override { q0rv::install_consent_prompter(nullptr); }

    // The commands see the policy through this file, so a change to the member has no effect until
    // it is written. A failed ASSERT here leaves this helper only, not the test that called it.
    void write_policy() {
        ASSERT_TRUE(q0rv::save_policy(app.config_folder / "access-policy.json", policy).has_value());
    }
    // Dispatches the call through the real command table. The answer is read directly after
    // dispatch returns, so a command that answered later would come out as the error "no answer".
    fw::Result<json> run(std::string command, json arguments) {
        auto webview = std::make_shared<FakeWebview>(app, "main", std::string(kMainUrl));
        auto recorded = testing_support::make_call(std::move(command), std::move(arguments), webview);
        auto table = q0rv::control_commands();
        EXPECT_TRUE(q0rv::dispatch(table, recorded.call, app.runtime()));
        if (!recorded.answer->has_value()) return fw::fail("no answer");
        return **recorded.answer;
    }
    fw::Result<json> inspect(const std::string& bundle) { return run("access_inspect", {{"bundle", bundle}}); }
    // The text is always sent, as null when the caller gives none. Null means that no text was
    // given, while an empty string is a text of its own that clears a field.
    fw::Result<json> act(const std::string& bundle, json path, std::string expected, std::string action,
                         json text = nullptr) {
        return run("access_action", {{"bundle", bundle},
                                     {"path", std::move(path)},
                                     {"expected", std::move(expected)},
                                     {"action", std::move(action)},
                                     {"text", std::move(text)}});
    }

    // The folder comes first because the home path, and then the HOME variable, are built from it.
    ScratchFolder scratch;
    fs::path home = scratch / "home";
    ScopedEnvironment home_variable{"HOME", home.string()};
    FakeApp app;
    q0rv::Policy policy;
    // Hands out the queued answers in order and records each request. With no answer left it
    // declines, so a test that needs consent has to queue an approval before the command.
    std::shared_ptr<q0rv::ScriptedPrompter> prompter = std::make_shared<q0rv::ScriptedPrompter>();
};

// Gives a success a text too. A test that expects an error then shows the unexpected reply in its
// failure, and a test that expects success can compare with "(succeeded: ...)".
std::string message_of(const fw::Result<json>& result) {
    return result ? "(succeeded: " + result->dump() + ")" : result.error();
}

TEST_F(Controls, InspectionWithConsentListsControlsWithoutThePasswordField) {
    auto fixture =
        start_fixture(kBundle, json::array({window("Main", {{{"type", "button"}, {"label", "Save"}},
                                                            {{"type", "entry"}, {"name", "Name"}, {"text", "Ann"}},
                                                            {{"type", "password"}, {"name", "Secret"}},
                                                            {{"type", "label"}, {"text", "Hello"}},
                                                            {{"type", "label"}, {"text", ""}},
                                                            {{"type", "check"}, {"label", "Agree"}}})}));
    prompter->add_answer(true);
    auto result = inspect(fixture->bundle());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(prompter->requests(),
              std::vector<q0rv::ConsentRequest>(
                  {{"Inspect app controls?", "Allow Q0RV to read accessible controls in " + fixture->bundle() +
                                                 "? The results stay in this app unless you choose to share them."}}));
    // A path is a chain of child indexes: window, box, control. The password field at index 2 is
    // left out, but the ones after it keep their numbers, so the check box is still {0, 0, 5}.
    // Renumbering would make later actions reach the wrong control.
    json expected_nodes = json::array({
        {{"path", {0, 0, 0}},
         {"label", "AXButton" + kDot + "Save"},
         {"role", "AXButton"},
         {"value", ""},
         {"editable", false},
         {"pressable", true}},
        {{"path", {0, 0, 1}},
         {"label", "AXTextField" + kDot + "Name"},
         {"role", "AXTextField"},
         {"value", "Ann"},
         {"editable", true},
         {"pressable", false},
         {"selectedText", ""}},
        {{"path", {0, 0, 3}},
         {"label", "AXStaticText" + kDot + "Hello"},
         {"role", "AXStaticText"},
         {"value", "Hello"},
         {"editable", false},
         {"pressable", false}},
        // A static text is listed even when it is empty.
        {{"path", {0, 0, 4}},
         {"label", "AXStaticText" + kDot},
         {"role", "AXStaticText"},
         {"value", ""},
         {"editable", false},
         {"pressable", false}},
        {{"path", {0, 0, 5}},
         {"label", "AXCheckBox" + kDot + "Agree"},
         {"role", "AXCheckBox"},
         {"value", ""},
         {"editable", false},
         {"pressable", true}},
    });
    EXPECT_EQ(result->at("nodes"), expected_nodes);
    // Set because a password field was met, although no node stands for it. It is still counted
    // among the visited elements below: 1 application, 1 window, 1 box and 6 controls make 9.
    EXPECT_EQ(result->at("protected"), true);
    EXPECT_EQ(result->at("limited"), false);
    // The application, its window, the window's box and its six controls.
    EXPECT_EQ(
        result->at("diagnostics"),
        (json{{"listedWindows", 1}, {"pid", fixture->pid()}, {"visited", 9}, {"windows", 1}, {"windowsError", 0}}));
}

TEST_F(Controls, DecliningEitherConsentReadsAndChangesNothing) {
    auto fixture = start_fixture(kBundle, json::array({window("Main", {{{"type", "button"}, {"label", "Save"}}})}));
    prompter->add_answer(false);
    EXPECT_EQ(message_of(inspect(fixture->bundle())), "Inspection cancelled.");
    prompter->add_answer(false);
    EXPECT_EQ(message_of(act(fixture->bundle(), {0, 0, 0}, "AXButton" + kDot + "Save", "press")), "Action cancelled.");
    // A press would be reported by the other process a little later, so an empty list means
    // something only after a short wait.
    EXPECT_TRUE(fixture->reports_within(std::chrono::milliseconds(300)).empty());
    // The action's consent names the control, the action and (here) an empty last line.
    EXPECT_EQ(prompter->requests().back(),
              (q0rv::ConsentRequest{"Allow this app action?", "App: " + fixture->bundle() + "\nControl: AXButton" +
                                                                  kDot + "Save\nAction: press\n"}));
}

TEST_F(Controls, PressAndSetTextReachTheRealWidgets) {
    auto fixture = start_fixture(kBundle, json::array({window("Main", {{{"type", "button"}, {"label", "Save"}},
                                                                       {{"type", "entry"}, {"name", "Name"}},
                                                                       {{"type", "textview"}, {"name", "Notes"}}})}));
    // Reports differ in their members, so the event is read with a default and a report without
    // one simply does not match.
    auto pressed = [](const json& r) { return r.value("event", "") == "pressed"; };
    // The returned predicate outlives this call, so it captures both strings by value. The event
    // is tested first, which keeps the name and text from being looked up in reports of another
    // kind.
    auto text_of = [](std::string name, std::string text) {
        return [=](const json& r) { return r.value("event", "") == "text" && r["name"] == name && r["text"] == text; };
    };
    prompter->add_answer(true);
    ASSERT_EQ(message_of(act(fixture->bundle(), {0, 0, 0}, "AXButton" + kDot + "Save", "press")),
              R"((succeeded: {"ok":true}))");
    // The command's ok says only that the action was carried out from its side. The report comes
    // from the widget itself and proves that the press arrived.
    auto report = fixture->wait_for(pressed);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["label"], "Save");

    prompter->add_answer(true);
    // NUL bytes are dropped from the text sent.
    ASSERT_EQ(act(fixture->bundle(), {0, 0, 1}, "AXTextField" + kDot + "Name", "set_text", std::string("B\0ob", 4)),
              (json{{"ok", true}}));
    // The length of 4 given above matters: a plain literal would end at the NUL byte and send only
    // "B". With it the four bytes B, NUL, o and b are sent, and "Bob" arrives.
    EXPECT_TRUE(fixture->wait_for(text_of("Name", "Bob")));

    prompter->add_answer(true);
    ASSERT_EQ(act(fixture->bundle(), {0, 0, 2}, "AXTextArea" + kDot + "Notes", "set_text", "two\nlines"),
              (json{{"ok", true}}));
    EXPECT_TRUE(fixture->wait_for(text_of("Notes", "two\nlines")));

    // The field holds "Bob" by now, so setting an empty text is a real change, which the fixture
    // reports.
    prompter->add_answer(true);
    ASSERT_EQ(message_of(act(fixture->bundle(), {0, 0, 1}, "AXTextField" + kDot + "Name", "set_text", "")),
              R"((succeeded: {"ok":true}))");
    EXPECT_TRUE(fixture->wait_for(text_of("Name", "")));
}

// Each case is approved by the user, so what stops it is the check of the reference or the action
// itself, not a declined alert.
TEST_F(Controls, StaleOrWrongReferencesFailWithoutActing) {
    auto fixture = start_fixture(kBundle, json::array({window("Main", {{{"type", "button"}, {"label", "Save"}},
                                                                       {{"type", "entry"}, {"name", "Name"}},
                                                                       {{"type", "password"}, {"name", "Secret"}}})}));
    // Renamed before any case runs, so the label "Save" is out of date from the start, while
    // "Store" is the one that matches.
    ASSERT_TRUE(fixture->command({{"rename", {"Save", "Store"}}}));
    const std::string button = "AXButton" + kDot + "Save";
    const std::string field = "AXTextField" + kDot + "Name";
    // The expected label is what the caller believes to be at the path. It is compared with the
    // control found there, so an index that now leads to something else does not get acted on.
    struct Case {
        std::string name;
        json path;
        std::string expected, action;
        json text;
        std::string message;
    };
    // The fixture's controls have indexes 0 to 2, so 3 is the first one missing. The password case
    // sends the right label, so its refusal is due to the kind of field. In the two unsupported
    // cases the path and label match and just the action does not suit the control.
    const Case cases[] = {
        {"renamed control",
         {0, 0, 0},
         button,
         "press",
         nullptr,
         "The app control changed or is protected. Inspect it again."},
        {"index one past the end", {0, 0, 3}, field, "set_text", "x", "The app changed. Inspect it again."},
        {"empty path", json::array(), button, "press", nullptr, "Select an app control first"},
        {"password field with its own label",
         {0, 0, 2},
         "AXTextField" + kDot + "Secret",
         "set_text",
         "x",
         "The app control changed or is protected. Inspect it again."},
        {"press on a text field", {0, 0, 1}, field, "press", nullptr, "This control does not support that action."},
        {"set_text on a button",
         {0, 0, 0},
         "AXButton" + kDot + "Store",
         "set_text",
         "x",
         "This control does not support that action."},
        {"set_text without text", {0, 0, 1}, field, "set_text", nullptr, "Enter text first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One approval is queued for each case. If a case fails without asking, its answer stays
        // for the next one, which is an approval as well, so the order of the cases does not
        // matter.
        prompter->add_answer(true);
        EXPECT_EQ(message_of(act(fixture->bundle(), c.path, c.expected, c.action, c.text)), c.message);
    }
    // One wait after the loop covers all the cases: any control reached by one of them would have
    // reported by then.
    EXPECT_TRUE(fixture->reports_within(std::chrono::milliseconds(300)).empty()) << "a control was reached";
}

// No application is started. A valid request gets as far as the alert and is declined there, so
// the number of alerts tells whether the arguments were accepted.
TEST_F(Controls, ActionArgumentsAreCheckedBeforeTheAlert) {
    // Each limit is tried on both sides: 32 path entries pass and 33 do not, 4000 bytes of text
    // pass and 4001 do not. A length of 0 sends an empty string, not null.
    struct Case {
        std::string name;
        std::size_t path_length;
        std::string action;
        std::size_t text_bytes;
        bool valid;
    };
    const Case cases[] = {
        {"32 path entries", 32, "press", 0, true},
        {"33 path entries", 33, "press", 0, false},
        {"4000 bytes of text", 1, "set_text", 4000, true},
        {"4001 bytes of text", 1, "set_text", 4001, false},
        {"capital P", 1, "Press", 0, false},
        {"another action", 1, "open", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prompter keeps its requests across the cases, so each case is measured against the
        // count before it.
        std::size_t asked = prompter->requests().size();
        auto result = act("net.example.NotRunning", json(std::vector<int>(c.path_length, 0)), "AXButton" + kDot,
                          c.action, std::string(c.text_bytes, 'a'));
        if (c.valid) {
            EXPECT_EQ(message_of(result), "Action cancelled."); // the script has no answer left: declined
            EXPECT_EQ(prompter->requests().size(), asked + 1);
        } else {
            EXPECT_EQ(message_of(result), "Invalid action");
            EXPECT_EQ(prompter->requests().size(), asked);
        }
    }
}

TEST_F(Controls, RefusedApplicationsAreNeverInspected) {
    policy.blocked_apps = {"net.example.Blocked"};
    write_policy();
    EXPECT_EQ(message_of(inspect("net.example.Blocked")), "This app is blocked in Settings.");
    // The second application is not on the blocked list, so only the switch can refuse it.
    policy.computer = false;
    write_policy();
    EXPECT_EQ(message_of(inspect("net.example.Other")), "Turn on computer access in Settings first.");
    // Neither refusal may bother the user: both come before the alert.
    EXPECT_TRUE(prompter->requests().empty());
}

// A running application whose desktop entry calls it a terminal is refused with both switches on, before any alert.
TEST_F(Controls, AnApplicationWhoseEntrySaysTerminalIsNeverOperated) {
    policy.browser = true;
    write_policy();
    const std::string bundle = testing_support::unique_fixture_bundle("net.example.Terminal");
    const fs::path entry = fs::path(testing_support::user_applications_folder()) / (bundle + ".desktop");
    fs::create_directories(entry.parent_path());
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the fixture starts and is matched to it.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Terminal\nExec=" << FIXTURE_APP
                         << "\nCategories=GTK;System;TerminalEmulator;\n";
    // Removes the entry even when an ASSERT returns early. It is declared before the fixture and
    // so destroyed after it: the entry is there for as long as the process is.
    struct RemoveEntry {
        fs::path path;
        ~RemoveEntry() { fs::remove(path); }
    } remove_entry{entry};
    FixtureApp fixture(FIXTURE_APP,
                       {{"id", bundle}, {"windows", {window("Shell", {{{"type", "entry"}, {"name", "Prompt"}}})}}});
    ASSERT_TRUE(fixture.ready());
    ASSERT_TRUE(desktop_test::wait_for_process(bundle)) << "the entry never named the running fixture";

    // The text comes from the constant that the access code declares, so a new wording needs no
    // change here.
    EXPECT_EQ(message_of(inspect(bundle)), q0rv::kNeverAutomated);
    EXPECT_EQ(message_of(act(bundle, {0, 0, 0}, "AXTextField", "set_text", "rm -rf ~")), q0rv::kNeverAutomated);
    EXPECT_TRUE(prompter->requests().empty());
}

// The named application does not run either, yet the answer is about trust: that check comes
// before the search for the process. Compare the next test, where the bus is there and the missing
// application is reported. Approvals are queued so that a declined alert cannot hide the message.
TEST_F(Controls, WithoutTheAccessibilityBusTheTrustMessageComes) {
    ScopedEnvironment no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/q0rv-test-bus");
    prompter->add_answer(true);
    EXPECT_EQ(message_of(inspect("net.example.Anything")),
              "Allow Q0RV in System Settings → Privacy & Security → Accessibility, then try again.");
    prompter->add_answer(true);
    EXPECT_EQ(message_of(act("net.example.Anything", {0}, "AXButton" + kDot, "press")),
              "Allow Q0RV in System Settings → Privacy & Security → Accessibility, then try again.");
}

TEST_F(Controls, AnApplicationThatDoesNotRunIsNamed) {
    prompter->add_answer(true);
    EXPECT_EQ(message_of(inspect("net.example.NotRunningAnywhere")), "Open the app first, then refresh the app list.");
}

} // namespace
