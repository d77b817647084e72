// A computer-use task from approval to stop through the program's own command table and the real native layer,
// against the GTK fixture application on a display of this test program's own. Only the user's answer to the
// consent alert is scripted.

#include "access/access_support.h"
#include "computer/computer_support.h"
#include "computer/native/x_focus.h"
#include "src/access/policy.h"
#include "src/computer/commands.h"
#include "src/computer/state.h"
#include "src/shell/consent.h"
#include "src/shell/dispatch.h"
#include "support/fakes.h"
#include "support/fixture_app.h"
#include "support/private_desktop.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using computer_test::outcome;
using fw::json;
using testing_support::FakeApp;
using testing_support::FakeWebview;
using testing_support::FixtureApp;
namespace computer = q0rv::computer;

// GoogleTest takes ownership of the environment, so this pointer must not be deleted. Initialising
// it at namespace scope registers it before the tests run, so its set-up comes before the first
// fixture is built.
const auto* const private_display =
    ::testing::AddGlobalTestEnvironment(new testing_support::PrivateDesktop("2560x1600x24"));

// The two escaped bytes are the UTF-8 form of the middle dot. The space after them also ends the
// hex escape: a letter such as "a" there would be read as part of the number. The text is compared
// whole, so role, dot and title must all match.
const std::string kSaveLabel = "AXButton \xC2\xB7 Save";

// Each test gets its own folders, policy, state and page. Commands go through the table as calls
// from that page, and the scripted prompter answers for the user.
class ComputerEndToEnd : public ::testing::Test {
protected:
    ComputerEndToEnd() {
        app.config_folder = scratch / "config";
        app.registry().manage(std::make_shared<q0rv::ComputerState>());
        app.registry().manage(std::make_shared<q0rv::AccessState>());
        q0rv::Policy policy;
        policy.computer = true;
        // The policy is saved before any command runs. EXPECT is used because the ASSERT macros
        // return from the function, which a constructor cannot do.
        EXPECT_TRUE(q0rv::save_policy(app.config_folder / "access-policy.json", policy));
        q0rv::install_consent_prompter(prompter);
        page = std::make_shared<FakeWebview>(app, "main", "q0rv://localhost/index.html");
    }
    // Takes the prompter out of its program-wide place before the members are destroyed, so it
    // does not stay installed after this test.
    ~ComputerEndToEnd() override { q0rv::install_consent_prompter(nullptr); }

    // Blocks until the command answers. After the 60-second hang guard it returns the failure "no
    // answer in time".
    fw::Result<json> run(const std::string& command, json arguments) {
        return computer_test::start_command(table, command, std::move(arguments), page, app.runtime()).get();
    }
    // Without a bundle the key is still sent, as null, and the test reads the list of applications
    // from the answer. With one, it reads that application's window, controls and image.
    fw::Result<json> observe(const std::string& token, json bundle = nullptr) {
        return run("computer_observe", {{"token", token}, {"bundle", std::move(bundle)}});
    }
    fw::Result<json> act(const std::string& token, const json& observation, json action) {
        return run("computer_act", {{"token", token}, {"observation", observation}, {"action", std::move(action)}});
    }

    // Declared first because the members below build their paths from it. Destruction runs in
    // reverse, so it also outlives them.
    access_test::ScratchFolder scratch;
    access_test::ScopedEnvironment home{"HOME", (scratch / "home").string()};
    // The installed applications are the desktop entries of this data folder alone.
    access_test::ScopedEnvironment data_home{"XDG_DATA_HOME", (scratch / "data").string()};
    // Nothing here creates this folder, so system-wide desktop entries stay out of the list.
    access_test::ScopedEnvironment data_dirs{"XDG_DATA_DIRS", (scratch / "none").string()};
    FakeApp app;
    std::shared_ptr<q0rv::ScriptedPrompter> prompter = std::make_shared<q0rv::ScriptedPrompter>();
    std::shared_ptr<FakeWebview> page;
    std::vector<q0rv::CommandRow> table = q0rv::command_table();
};

TEST_F(ComputerEndToEnd, ATaskFromApprovalToStopOnTheRealDesktop) {
    // The same name serves as the desktop entry's file name, the fixture's id and the bundle to
    // observe, so the three must stay equal.
    const std::string bundle = testing_support::unique_fixture_bundle("net.example.ComputerEndToEnd");
    access_test::write_file(scratch / "data" / "applications" / (bundle + ".desktop"),
                            "[Desktop Entry]\nType=Application\nName=End Fixture\nExec=" + std::string(FIXTURE_APP) +
                                "\n");
    // One undecorated window as small as its button allows: the button fills it.
    FixtureApp fixture(FIXTURE_APP, json{{"id", bundle},
                                         {"windows",
                                          {{{"title", "Main"},
                                            {"size", {200, 1}},
                                            {"decorated", false},
                                            {"controls", {{{"type", "button"}, {"label", "Save"}}}}}}}});
    ASSERT_TRUE(fixture.ready());

    // The answer is queued first because the next call blocks until the command has finished,
    // leaving no later moment to give it.
    prompter->add_answer(true);
    auto started = run("computer_start", {{"role", "sell"}, {"task", "Save the ledger"}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(prompter->requests().size(), 1u);
    const std::string token = started->at("token");

    auto listed = observe(token);
    ASSERT_TRUE(listed) << listed.error();
    bool offered = false;
    for (const json& entry : listed->at("apps"))
        offered = offered || entry.at("bundle") == bundle;
    ASSERT_TRUE(offered) << listed->dump();

    // The window shows on the accessibility bus and is placed a moment after it is drawn.
    fw::Result<json> seen = fw::fail("not observed");
    // Starts as null, which doubles as the "not found yet" condition of the loop.
    json save_path;
    // Up to 40 tries with 39 pauses of 250 ms, so about 9.75 seconds besides the observations
    // themselves. A failed observation and one without the button are both retried.
    for (int attempt = 0; attempt < 40 && save_path.is_null(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(250ms);
        seen = observe(token, bundle);
        if (!seen) continue;
        for (const json& control : seen->at("controls"))
            if (control.value("label", "") == kSaveLabel) save_path = control.at("path");
    }
    // The last observation is kept, so these two checks tell a failed observation from one that
    // lacks the button.
    ASSERT_TRUE(seen) << seen.error();
    ASSERT_FALSE(save_path.is_null()) << seen->dump();
    EXPECT_EQ(seen->at("limited"), false);
    EXPECT_TRUE(seen->at("image").get<std::string>().starts_with("data:image/jpeg;base64,"));
    ASSERT_TRUE(computer_native_test::activate(seen->at("window").at("id")));

    // The coordinates are fractions of the window: in one 200 wide, x = 0.5 is 100 from its left
    // edge.
    const json click = {{"action", "click"}, {"x", 0.5}, {"y", 0.5}};
    auto clicked = act(token, seen->at("observation"), click);
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(*clicked, (json{{"action", "click"}, {"ok", true}, {"role", "sell"}}));
    // Reports lacking either key read as empty text and are passed over instead of throwing.
    auto pressed = [&] {
        return fixture.wait_for([](const json& report) {
            return report.value("event", "") == "pressed" && report.value("label", "") == "Save";
        });
    };
    EXPECT_TRUE(pressed()) << "the click reached the button under the middle of the window";
    // Token, observation and action are the same as in the click that worked, so the refusal shows
    // that an observation cannot be used again after acting on it.
    EXPECT_EQ(outcome(act(token, seen->at("observation"), click)), computer::kObservationChanged);

    // A fresh observation is needed for the next action, while the path found earlier is still
    // used with it.
    auto again = observe(token, bundle);
    ASSERT_TRUE(again) << again.error();
    auto by_path =
        act(token, again->at("observation"), {{"action", "press"}, {"path", save_path}, {"expected", kSaveLabel}});
    ASSERT_TRUE(by_path) << by_path.error();
    EXPECT_TRUE(pressed()) << "the press by path reached the button";

    EXPECT_EQ(outcome(run("computer_stop", {{"token", token}})), "ok");
    // The same request succeeded before the stop, so only the ended task can account for this
    // failure.
    EXPECT_EQ(outcome(observe(token, bundle)), computer::kStoppedOrExpired);
}

} // namespace
