// The five computer-use commands through the dispatcher: approval, the session rule on a clock of the test's own,
// stops, the two locks, observations and actions. The platform's observe, act, pointer and launch operations are a
// stand-in that records what it was sent; the policy file, the consent, the accessibility inspection and the
// control actions are the real ones, against the real fixture application.

#include "access/access_support.h"
#include "computer/computer_support.h"
#include "computer/fake_native.h"
#include "access/desktop/desktop_support.h"
#include "src/access/control_action.h"
#include "src/access/inspection.h"
#include "src/access/policy.h"
#include "src/computer/commands.h"
#include "src/computer/state.h"
#include "src/shell/consent.h"
#include "support/fakes.h"
#include "support/fixture_app.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using computer_test::Answer;
using computer_test::FakeNative;
using computer_test::outcome;
using fw::json;
using testing_support::FakeApp;
using testing_support::FakeWebview;
using testing_support::FixtureApp;
namespace computer = q0rv::computer;

// The UTF-8 bytes for a middle dot with a space on each side. It joins the parts of a control
// label, so a Save button is expected as "AXButton · Save".
const std::string kDot = " \xC2\xB7 ";

// Each test gets a new instance, so the session, clock, policy and scripted answers start afresh.
// Commands go in through begin or run with the current page as their caller, while the tests look
// straight into the same ComputerState object that the registry manages, to check the session
// slot, the epoch and the operation lock.
class Sessions : public ::testing::Test {
protected:
    // FakeNative is one shared instance, so it is reset before anything else. The configuration
    // folder must be set before write_policy, which builds its path from it, and the policy, state
    // and prompter must all be in place before the first command runs.
    Sessions() {
        FakeNative::instance().reset();
        app.config_folder = scratch / "config";
        // The lambda reads clock_offset on each call, so advance takes effect at the next time
        // check without any real waiting.
        state->now = [this] { return std::chrono::steady_clock::time_point(clock_offset.load()); };
        state->native_entry = &FakeNative::entry;
        app.registry().manage(state);
        app.registry().manage(std::make_shared<q0rv::AccessState>());
        policy.computer = true;
        write_policy();
        q0rv::install_consent_prompter(prompter);
        page = std::make_shared<FakeWebview>(app, "main", "q0rv://localhost/index.html");
    }
    // The prompter is installed outside the fixture object, so it has to be taken out here or it
    // would stay installed after the test that owns it.
    ~Sessions() override { q0rv::install_consent_prompter(nullptr); }

    // Changing the policy member alone has no effect on a command; it has to be written to the
    // file. The assertion sits in a void method because a fatal assertion cannot be used directly
    // in the constructor, and a failure here leaves only this method, not the calling test.
    void write_policy() { ASSERT_TRUE(q0rv::save_policy(app.config_folder / "access-policy.json", policy)); }
    void advance(std::chrono::nanoseconds by) { clock_offset.store(clock_offset.load() + by); }

    // Returns while the command may still be running, which is what lets a test overlap two
    // commands. Taking page at the moment of the call means that replacing the member changes who
    // the next caller is.
    Answer begin(const std::string& command, json arguments) {
        return computer_test::start_command(table, command, std::move(arguments), page, app.runtime());
    }
    // Blocks until the command answers. A test that holds the platform or the alert must use begin
    // instead, or it would wait here for a release that it can no longer give.
    fw::Result<json> run(const std::string& command, json arguments) {
        return begin(command, std::move(arguments)).get();
    }

    // Starts a task that the scripted user allows; returns its token.
    std::string start_task(json arguments = {{"role", "sell"}, {"task", "Find the invoice"}}) {
        // The answer is queued first because the question is asked during the start itself. A
        // failed start is recorded without ending the test, and the token returned is then empty.
        prompter->add_answer(true);
        auto started = run("computer_start", std::move(arguments));
        EXPECT_TRUE(started) << started.error();
        return started ? started->at("token").get<std::string>() : std::string();
    }
    // A null bundle asks only for the list of applications; a named one also asks for that
    // application's controls and picture.
    fw::Result<json> observe(const std::string& token, json bundle = nullptr) {
        return run("computer_observe", {{"token", token}, {"bundle", std::move(bundle)}});
    }
    fw::Result<json> act(const std::string& token, std::uint64_t observation, json action) {
        return run("computer_act", {{"token", token}, {"observation", observation}, {"action", std::move(action)}});
    }
    // A null token stops whatever there is, even nothing, while a given token stops only the task
    // that it names.
    fw::Result<json> stop(json token = nullptr) { return run("computer_stop", {{"token", std::move(token)}}); }
    fw::Result<json> pointer(const std::string& token, const std::string& name) {
        return run("computer_pointer", {{"token", token}, {"stateName", name}});
    }
    // The first dereference opens the lock result, the second the guard. A lock that cannot be
    // taken gives false, so "empty" is never reported without having looked. The session lock is
    // held until the return, so the caller must not hold it already.
    bool slot_empty() {
        auto slot = state->session.lock("busy");
        return slot && !**slot;
    }

    access_test::ScratchFolder scratch;
    // Members are built in the order of their declaration: scratch must come before this line,
    // which uses it, and app comes after, so that it is built with HOME already pointing into the
    // scratch folder.
    access_test::ScopedEnvironment home{"HOME", (scratch / "home").string()};
    FakeApp app;
    std::shared_ptr<q0rv::ComputerState> state = std::make_shared<q0rv::ComputerState>();
    // The clock's reading as a distance from the steady clock's zero point: it starts at 3600 s,
    // and after advance(599s) it reads 4199 s. It is atomic because a command started with begin
    // may read it while the test goes on.
    std::atomic<std::chrono::nanoseconds> clock_offset{std::chrono::hours(1)};
    q0rv::Policy policy;
    std::shared_ptr<q0rv::ScriptedPrompter> prompter = std::make_shared<q0rv::ScriptedPrompter>();
    std::shared_ptr<FakeWebview> page;
    std::vector<q0rv::CommandRow> table = computer::commands();
};

TEST_F(Sessions, StartAsksOnceAndOneTaskRunsAtATime) {
    std::string token = start_task({{"role", "sell"}, {"task", "Find <b>the</b> invoice "}});
    EXPECT_EQ(token.size(), 64u);
    // The markup and the trailing space of the task must reach the user unchanged, so the alert
    // shows exactly the text that was sent.
    EXPECT_EQ(prompter->requests(),
              (std::vector<q0rv::ConsentRequest>{
                  {std::string(computer::kConsentTitle),
                   "Tandrel: sell\nTask: Find <b>the</b> invoice \n\n" + std::string(computer::kConsentParagraph)}}));

    // While it is live, a second start is refused without an alert; 600 s after its approval the alert comes again.
    advance(599s);
    EXPECT_EQ(outcome(run("computer_start", {{"role", "find"}, {"task", "Other"}})), computer::kAnotherTandrel);
    EXPECT_EQ(prompter->requests().size(), 1u);
    // 599 s and 1 s make exactly 600 s, at which the old task no longer blocks a new one. No
    // answer is queued, so the alert counts as declined; the change of outcome and the second
    // request together show that the question was asked.
    advance(1s);
    EXPECT_EQ(outcome(run("computer_start", {{"role", "find"}, {"task", "Other"}})), computer::kTaskCancelled);
    EXPECT_EQ(prompter->requests().size(), 2u);
    std::string second = start_task();
    EXPECT_NE(second, token);
}

TEST_F(Sessions, StartRefusalsStoreNothing) {
    // Each row breaks one rule at a time, apart from the row that mixes a blocked application with
    // a control character to fix the order of the checks. The long task is 4000 letters and a
    // space, 4001 characters before any trimming.
    struct Case {
        json arguments;
        std::string expected;
    } cases[] = {
        {{{"role", std::string(81, 'r')}, {"task", "t"}}, std::string(computer::kChooseRoleAndTask)},
        {{{"role", "sales lead"}, {"task", "t"}}, std::string(computer::kChooseRoleAndTask)},
        {{{"role", "sell"}, {"task", " \n "}}, std::string(computer::kChooseRoleAndTask)},
        {{{"role", "sell"}, {"task", std::string(4000, 't') + " "}}, std::string(computer::kChooseRoleAndTask)},
        // The limits come before the allow rule: this application is also blocked.
        {{{"role", "sell"}, {"task", "t"}, {"scope", {"com.apple.Terminal", "Tab\there"}}},
         std::string(computer::kInvalidScope)},
        {{{"role", "sell"}, {"task", "t"}, {"scope", {"com.apple.Terminal", "Main"}}},
         std::string(q0rv::kNeverAutomated)},
        {{{"role", "sell"}, {"task", "t"}, {"scope", {"org.example/App", "Main"}}},
         std::string(computer::kInvalidScope)},
    };
    for (const Case& test : cases)
        EXPECT_EQ(outcome(run("computer_start", test.arguments)), test.expected) << test.arguments.dump();
    // A scope may be sent as a pair or as an object with bundle and title. A list of one fails
    // while the arguments are being decoded, so the error names the command and the argument
    // instead of using one of the command's own texts.
    auto rejected = run("computer_start", {{"role", "sell"}, {"task", "t"}, {"scope", {"only one"}}});
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), "Command computer_start received an invalid argument \"scope\": invalid length 1, "
                                "expected struct ComputerScope with 2 elements");

    policy.computer = false;
    write_policy();
    EXPECT_EQ(outcome(run("computer_start", {{"role", "sell"}, {"task", "t"}})), computer::kEnableComputerAccess);
    // These checks cover all the refusals above at once: no alert was shown, no session stored,
    // the epoch not raised, and the operation lock given back.
    EXPECT_TRUE(prompter->requests().empty());
    EXPECT_TRUE(slot_empty());
    EXPECT_EQ(state->epoch.load(), 0u);
    EXPECT_FALSE(state->operation.taken());

    policy.computer = true;
    write_policy();
    // Here the alert does open, and declining it must leave the slot as empty as a refusal before
    // the alert does.
    prompter->add_answer(false);
    EXPECT_EQ(outcome(run("computer_start", {{"role", "sell"}, {"task", "t"}})), computer::kTaskCancelled);
    EXPECT_TRUE(slot_empty());
}

TEST_F(Sessions, LiveUpTo600SecondsThenExpired) {
    std::string token = start_task({{"role", "marketing"}, {"task", "Post"}});
    // 100 ms short of the limit, so the task is still live; the later advance of 100 ms lands on
    // exactly 600 s, which already counts as expired.
    advance(599'900ms);
    EXPECT_EQ(outcome(pointer(token, "acting")), "ok");
    // Without an appearance the orb shows the default role.
    auto sent = FakeNative::instance().calls("pointer");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, (json{{"finish", ""}, {"generation", 0}, {"role", "chief"}, {"state", "acting"}}));
    // State names are matched with their case, and the refusal comes while the session is live, so
    // it is the name that fails and not the task.
    EXPECT_EQ(outcome(pointer(token, "Stopped")), computer::kInvalidPointerState);

    advance(100ms);
    EXPECT_EQ(outcome(pointer(token, "acting")), computer::kStoppedOrExpired);
    EXPECT_EQ(outcome(observe(token)), computer::kStoppedOrExpired);
    // Still one call: neither the invalid state nor the update after expiry was passed on to the
    // platform.
    EXPECT_EQ(FakeNative::instance().calls("pointer").size(), 1u);
    // The expired session stays until a stop names it.
    EXPECT_FALSE(slot_empty());
    EXPECT_EQ(outcome(stop(token)), "ok");
    EXPECT_TRUE(slot_empty());
    // One stop gives one step of the epoch, so expiring did not raise it by itself.
    EXPECT_EQ(state->epoch.load(), 1u);
}

TEST_F(Sessions, StopsThatCountAndStopsThatDoNot) {
    // No token and nothing running: the counter still rises and the orb is told.
    EXPECT_EQ(outcome(stop()), "ok");
    EXPECT_EQ(state->epoch.load(), 1u);
    auto sent = FakeNative::instance().calls("pointer");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, (json{{"generation", 1}, {"state", "stopped"}}));

    // The appearance is a role and a finish. Both come back in the later pointer call, where a
    // task without one sends the role "chief" and an empty finish.
    std::string token = start_task({{"role", "build"}, {"task", "t"}, {"appearance", {"build", "matte"}}});
    // A token of the right length that names no live task is answered with "ok" but changes
    // nothing: the epoch, the session and the number of pointer calls all stay as they were.
    EXPECT_EQ(outcome(stop(std::string(64, '0'))), "ok");
    EXPECT_EQ(state->epoch.load(), 1u);
    EXPECT_FALSE(slot_empty());
    EXPECT_EQ(FakeNative::instance().calls("pointer").size(), 1u);
    EXPECT_EQ(outcome(pointer(token, "done")), "ok");
    EXPECT_EQ(FakeNative::instance().calls("pointer").back().payload,
              (json{{"finish", "matte"}, {"generation", 1}, {"role", "build"}, {"state", "done"}}));

    // A stop whose platform call fails still stops.
    FakeNative::instance().reply("pointer", std::nullopt);
    EXPECT_EQ(outcome(stop(token)), "ok");
    EXPECT_EQ(state->epoch.load(), 2u);
    EXPECT_EQ(outcome(observe(token)), computer::kStoppedOrExpired);
    // Repeating a stop with a used token is harmless and is not counted, unlike a stop without a
    // token, which counts even when nothing runs.
    EXPECT_EQ(outcome(stop(token)), "ok");
    EXPECT_EQ(state->epoch.load(), 2u);
}

TEST_F(Sessions, StopWhileTheConsentIsOpen) {
    auto held = std::make_shared<q0rv::HeldPrompter>();
    q0rv::install_consent_prompter(held);
    // The stop finds no stored session, as the user has not answered yet, but an approval given
    // afterwards must still not create a task. A refusal keeps its own text, so the two answers
    // end differently.
    for (bool allow : {true, false}) {
        Answer starting = begin("computer_start", {{"role", "sell"}, {"task", "t"}});
        // Without this wait the next commands could arrive before the start has taken the
        // operation lock, and would then get other answers.
        ASSERT_TRUE(held->wait_for_question(20s));
        // The alert holds the operation lock, not the session lock.
        EXPECT_EQ(outcome(observe(std::string(64, 'a'))), computer::kOperationInProgress);
        EXPECT_EQ(outcome(run("computer_start", {{"role", "find"}, {"task", "u"}})), computer::kOperationInProgress);
        EXPECT_EQ(outcome(stop()), "ok");
        held->answer(allow);
        EXPECT_EQ(outcome(starting.get()), allow ? computer::kTaskStopped : computer::kTaskCancelled);
        EXPECT_TRUE(slot_empty());
    }
}

TEST_F(Sessions, ASecondOperationWhileOneRunsIsRefusedAtOnce) {
    std::string token = start_task();
    FakeNative::instance().hold("apps");
    Answer observing = begin("computer_observe", {{"token", token}});
    // Only once the platform call is being held is it certain that the observation has the
    // operation lock.
    ASSERT_TRUE(FakeNative::instance().wait_until_holding(20s));
    EXPECT_EQ(outcome(observe(token)), computer::kOperationInProgress);
    EXPECT_EQ(outcome(act(token, 1, {{"action", "key"}, {"key", "Return"}})), computer::kOperationInProgress);
    EXPECT_EQ(outcome(run("computer_start", {{"role", "find"}, {"task", "u"}})), computer::kOperationInProgress);
    // A stop and a pointer update still get through; the observation then finds its task gone.
    EXPECT_EQ(outcome(pointer(token, "observing")), "ok");
    EXPECT_EQ(outcome(stop(token)), "ok");
    // The release has to come before get, which would otherwise wait for an observation that
    // cannot finish. The observation checks its session again after the platform call, which is
    // how it notices the stop.
    FakeNative::instance().release();
    EXPECT_EQ(outcome(observing.get()), computer::kStoppedOrExpired);
    EXPECT_FALSE(state->operation.taken());
}

TEST_F(Sessions, APoisonedSessionLockMakesEveryCommandBusy) {
    std::string token = start_task();
    // The exception unwinds while the guard is alive, and that is what poisons the lock. The guard
    // must therefore be declared inside the try block.
    try {
        auto slot = state->session.lock("busy");
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(outcome(run("computer_start", {{"role", "find"}, {"task", "u"}})), computer::kComputerBusy);
    EXPECT_EQ(outcome(observe(token)), computer::kComputerBusy);
    EXPECT_EQ(outcome(act(token, 1, {{"action", "key"}, {"key", "a"}})), computer::kComputerBusy);
    EXPECT_EQ(outcome(pointer(token, "done")), computer::kComputerBusy);
    EXPECT_EQ(outcome(stop()), computer::kComputerBusy);
    // A stop that cannot get the session lock must not count as a stop, and the commands that took
    // the operation lock before failing must have given it back.
    EXPECT_EQ(state->epoch.load(), 0u);
    EXPECT_FALSE(state->operation.taken());
}

TEST_F(Sessions, CallersOtherThanTheMainInterfaceAreRefused) {
    // Here the address is right and the label wrong; further down the label is right and the
    // address foreign. Either one alone is enough for a refusal.
    page = std::make_shared<FakeWebview>(app, "brisel-page-1", "q0rv://localhost/index.html");
    EXPECT_EQ(outcome(run("computer_start", {{"role", "sell"}, {"task", "t"}})), computer::kGateRefused);
    EXPECT_EQ(outcome(stop()), computer::kGateRefused);
    EXPECT_EQ(state->epoch.load(), 0u);
    page = std::make_shared<FakeWebview>(app, "main", "https://example.com/");
    EXPECT_EQ(outcome(pointer(std::string(64, 'a'), "done")), computer::kGateRefused);
    // The action is not even an object, but the caller is refused first, so a foreign page learns
    // nothing about how arguments are checked.
    EXPECT_EQ(outcome(act(std::string(64, 'a'), 1, "not an object")), computer::kGateRefused);
    EXPECT_TRUE(prompter->requests().empty());
}

TEST_F(Sessions, ObservationOffersOnlyAllowedAppsAndEachActionUsesItUp) {
    policy.blocked_apps = {"org.example.Blocked"};
    write_policy();
    // Two of the seven entries survive. One is blocked by the policy above, one is left out
    // although that policy does not list it, and the three without a textual bundle are skipped
    // without failing the whole answer.
    FakeNative::instance().reply("apps", R"({"apps":[{"bundle":"org.example.Notes","name":"Notes","running":true},)"
                                         R"({"bundle":"org.example.Blocked","name":"Blocked","running":true},)"
                                         R"({"bundle":"com.google.Chrome","name":"Chrome","running":false},)"
                                         R"({"name":"No identifier"},{"bundle":7},"not an entry",)"
                                         R"({"bundle":"org.example.Mail","name":"Mail","running":false}]})");
    // The reply has no "screen" member, so screenRecording is expected as null, meaning unknown,
    // and not as false.
    FakeNative::instance().reply("permissions", R"({"accessibility":true})");
    std::string token = start_task();
    // Before the first observation, 0 must not pass as a match for "none yet".
    EXPECT_EQ(outcome(act(token, 0, {{"action", "key"}, {"key", "a"}})), computer::kObservationChanged);

    auto first = observe(token);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (json{{"apps",
                             {{{"bundle", "org.example.Notes"}, {"name", "Notes"}, {"running", true}},
                              {{"bundle", "org.example.Mail"}, {"name", "Mail"}, {"running", false}}}},
                            {"bundle", nullptr},
                            {"controls", json::array()},
                            {"observation", 1},
                            {"screenRecording", nullptr}}));
    auto second = observe(token);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("observation"), 2);

    EXPECT_EQ(outcome(act(token, 1, {{"action", "key"}, {"key", "a"}})), computer::kObservationChanged);
    // Without an observed application, only a launch has a target; the refusal uses up nothing.
    EXPECT_EQ(outcome(act(token, 2, {{"action", "key"}, {"key", "a"}})), computer::kObserveFirst);
    // Bundle identifiers are compared with their case: "notes" is not the observed "Notes".
    EXPECT_EQ(outcome(act(token, 2, {{"action", "launch"}, {"bundle", "org.example.notes"}})),
              computer::kSelectObservedApp);
    EXPECT_EQ(outcome(act(token, 2, {{"action", "launch"}, {"bundle", "org.example.Blocked"}})),
              computer::kSelectObservedApp);
    // The three refusals before this one left observation 2 usable; the accepted launch is what
    // uses it up.
    auto launched = act(token, 2, {{"action", "launch"}, {"bundle", "org.example.Mail"}});
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(*launched, (json{{"action", "launch"}, {"ok", true}, {"role", "sell"}}));
    EXPECT_EQ(FakeNative::instance().calls("launch").back().payload, (json{{"bundle", "org.example.Mail"}}));
    EXPECT_EQ(outcome(act(token, 2, {{"action", "launch"}, {"bundle", "org.example.Mail"}})),
              computer::kObservationChanged);

    // A failing launch passes its text on and still uses up the observation.
    auto third = observe(token);
    ASSERT_TRUE(third);
    FakeNative::instance().reply("launch", R"({"error":"The selected app is not installed."})");
    // The number is 4, not 3: using up observation 2 moved the counter to 3, and the next
    // observation took 4.
    EXPECT_EQ(outcome(act(token, 4, {{"action", "launch"}, {"bundle", "org.example.Mail"}})),
              "The selected app is not installed.");
    EXPECT_EQ(outcome(act(token, 4, {{"action", "launch"}, {"bundle", "org.example.Mail"}})),
              computer::kObservationChanged);

    // The task is still live, but each observation reads the policy again, so switching access off
    // takes effect in the middle of a task.
    policy.computer = false;
    write_policy();
    EXPECT_EQ(outcome(observe(token)), computer::kComputerAccessTurnedOff);
}

TEST_F(Sessions, AnActionObeysThePolicyAsReadAfterItsSessionCheck) {
    FakeNative::instance().reply("apps", R"({"apps":[{"bundle":"org.example.Mail","name":"Mail","running":false}]})");
    std::string token = start_task();
    ASSERT_TRUE(observe(token));
    // Each session check reads the clock. The action's second check is the moment between its two readings of the
    // policy: the application is blocked just then.
    std::atomic<int> readings = 0;
    // Counting the readings puts the policy change at a fixed point inside the action, without a
    // second thread. The change is made on a copy, so the fixture's own policy stays as it was.
    state->now = [this, &readings] {
        if (++readings == 2) {
            q0rv::Policy blocking = policy;
            blocking.blocked_apps = {"org.example.Mail"};
            EXPECT_TRUE(q0rv::save_policy(app.config_folder / "access-policy.json", blocking));
        }
        return std::chrono::steady_clock::time_point(clock_offset.load());
    };
    EXPECT_EQ(outcome(act(token, 1, {{"action", "launch"}, {"bundle", "org.example.Mail"}})), q0rv::kAppBlocked);
    // With fewer than two readings the file would never have been changed, and the test would
    // prove nothing.
    EXPECT_GE(readings.load(), 2);
    EXPECT_TRUE(FakeNative::instance().calls("launch").empty());
    // The replaced lambda refers to the local counter, while the state lives longer than this test
    // body, so the plain clock is put back before the counter goes.
    state->now = [this] { return std::chrono::steady_clock::time_point(clock_offset.load()); };
}

// ---- against the real fixture application ----

using desktop_test::start_fixture;
using desktop_test::window;
constexpr const char* kBundle = "net.example.Sessions";

TEST_F(Sessions, ATaskFromApprovalToStopOnTheFixture) {
    auto fixture = start_fixture(kBundle, json::array({window("Main", {{{"type", "button"}, {"label", "Save"}},
                                                                       {{"type", "entry"}, {"name", "Name"}}})}));
    // The fixture has to be in the platform's list, because the answer offers only applications
    // that appear there.
    FakeNative::instance().reply(
        "apps", json{{"apps", {{{"bundle", fixture->bundle()}, {"name", "Fixture"}, {"running", true}}}}}.dump());
    std::string token = start_task();

    auto listed = observe(token);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->at("apps").size(), 1u);
    EXPECT_EQ(listed->at("screenRecording"), true);

    auto seen = observe(token, fixture->bundle());
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->at("observation"), 2);
    EXPECT_EQ(seen->at("limited"), false);
    EXPECT_EQ(seen->at("controls").at(0).at("label"), "AXButton" + kDot + "Save");
    EXPECT_EQ(seen->at("image"), "data:image/jpeg;base64,AAAA");
    EXPECT_FALSE(seen->contains("visualError"));
    // Kept so that the click's payload can be compared with exactly the window that this
    // observation reported.
    const json observed_window = seen->at("window");
    EXPECT_EQ(FakeNative::instance().calls("observe").back().payload,
              (json{{"bundle", fixture->bundle()}, {"generation", 0}, {"title", nullptr}}));

    // The click goes to the platform with the observed window and the action as sent.
    json click = {{"action", "click"}, {"x", 0.5}, {"y", 0.5}};
    auto clicked = act(token, 2, click);
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(*clicked, (json{{"action", "click"}, {"ok", true}, {"role", "sell"}}));
    EXPECT_EQ(FakeNative::instance().calls("act").back().payload, (json{{"bundle", fixture->bundle()},
                                                                        {"generation", 0},
                                                                        {"step", click},
                                                                        {"title", nullptr},
                                                                        {"window", observed_window}}));
    EXPECT_EQ(outcome(act(token, 2, click)), computer::kObservationChanged);

    ASSERT_TRUE(observe(token, fixture->bundle()));
    // The path leads by child indexes to the control, and the expected label guards against a
    // control that has changed since. The report from the fixture shows that the press really
    // reached the application.
    auto pressed = act(token, 4, {{"action", "press"}, {"path", {0, 0, 0}}, {"expected", "AXButton" + kDot + "Save"}});
    ASSERT_TRUE(pressed) << pressed.error();
    auto report = fixture->wait_for([](const json& r) { return r.value("event", "") == "pressed"; });
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["label"], "Save");

    // A press whose control changed fails in the application and still uses up the observation.
    ASSERT_TRUE(observe(token, fixture->bundle()));
    EXPECT_EQ(
        outcome(act(token, 6, {{"action", "press"}, {"path", {0, 0, 0}}, {"expected", "AXButton" + kDot + "Gone"}})),
        q0rv::kControlChanged);
    EXPECT_EQ(outcome(act(token, 5,
                          {{"action", "set_text"},
                           {"path", {0, 0, 1}},
                           {"expected", "AXTextField" + kDot + "Name"},
                           {"text", "Ann"}})),
              computer::kObservationChanged);

    EXPECT_EQ(outcome(stop(token)), "ok");
    EXPECT_EQ(outcome(observe(token, fixture->bundle())), computer::kStoppedOrExpired);
}

TEST_F(Sessions, AScopedTaskStaysInItsWindow) {
    auto fixture =
        start_fixture(kBundle, json::array({window("Inbox", {{{"type", "button"}, {"label", "Send"}}}),
                                            window("Drafts", {{{"type", "button"}, {"label", "Discard"}}})}));
    FakeNative::instance().reply("apps",
                                 json{{"apps",
                                       {{{"bundle", "org.example.Other"}, {"name", "Other"}, {"running", true}},
                                        {{"bundle", fixture->bundle()}, {"name", "Fixture"}, {"running", true}}}}}
                                     .dump());
    std::string token = start_task(
        {{"role", "find"}, {"task", "Read mail"}, {"scope", {{"bundle", fixture->bundle()}, {"title", "Inbox"}}}});
    EXPECT_EQ(prompter->requests().back().message, "Tandrel: find\nTask: Read mail\nOnly window: Inbox (" +
                                                       fixture->bundle() + ")\n\n" +
                                                       std::string(computer::kConsentParagraph));
    // A scoped task must name its own application. Both refusals come before a number is given
    // out, which is why the next observation is still number 1.
    EXPECT_EQ(outcome(observe(token)), computer::kLimitedToWindow);
    EXPECT_EQ(outcome(observe(token, "org.example.Other")), computer::kLimitedToWindow);

    auto seen = observe(token, fixture->bundle());
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->at("observation"), 1);
    EXPECT_EQ(seen->at("apps"), (json{{{"bundle", fixture->bundle()}, {"name", "Fixture"}, {"running", true}}}));
    EXPECT_EQ(FakeNative::instance().calls("observe").back().payload,
              (json{{"bundle", fixture->bundle()}, {"generation", 0}, {"title", "Inbox"}}));
    // Each of the two windows has one button, so a single control shows that only Inbox was
    // inspected.
    EXPECT_EQ(seen->at("controls").size(), 1u);
    // Even the scope's own application cannot be launched from a scoped task.
    EXPECT_EQ(outcome(act(token, 1, {{"action", "launch"}, {"bundle", fixture->bundle()}})), computer::kScopedLaunch);

    // A window title that no window carries is refused before any alert.
    std::size_t alerts = prompter->requests().size();
    // The live task has to end first, or the start below would be refused for that reason and
    // never reach the window check.
    EXPECT_EQ(outcome(stop(token)), "ok");
    EXPECT_EQ(
        outcome(run("computer_start", {{"role", "find"}, {"task", "t"}, {"scope", {fixture->bundle(), "Outbox"}}})),
        q0rv::kWindowNotAvailable);
    EXPECT_EQ(prompter->requests().size(), alerts);
}

TEST_F(Sessions, AProtectedWindowGivesNoScreenshotAndNoVisualInput) {
    auto fixture =
        start_fixture(kBundle, json::array({window("Sign in", {{{"type", "entry"}, {"name", "User"}},
                                                               {{"type", "password"}, {"name", "Secret"}}})}));
    std::string token = start_task();
    auto seen = observe(token, fixture->bundle());
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->at("visualError"), computer::kProtectedContent);
    EXPECT_FALSE(seen->contains("window"));
    EXPECT_FALSE(seen->contains("image"));
    EXPECT_FALSE(seen->contains("textTargets"));
    EXPECT_EQ(seen->at("controls").at(0).at("label"), "AXTextField" + kDot + "User");
    // The password field is found by the accessibility inspection, and the platform is then not
    // asked for a picture at all. The controls are still listed.
    EXPECT_TRUE(FakeNative::instance().calls("observe").empty());

    // Unlike the refusal for having observed no application, this one uses up the observation, as
    // the repeated call shows.
    EXPECT_EQ(outcome(act(token, 1, {{"action", "type"}, {"text", "x"}})), computer::kObserveUnprotected);
    EXPECT_EQ(outcome(act(token, 1, {{"action", "type"}, {"text", "x"}})), computer::kObservationChanged);
    EXPECT_TRUE(FakeNative::instance().calls("act").empty());

    // A platform that cannot capture is reported in the answer, not as a failure.
    auto other = start_fixture(kBundle, json::array({window("Plain", {{{"type", "button"}, {"label", "Go"}}})}));
    FakeNative::instance().reply("observe", R"({"error":"Screen Recording is not allowed."})");
    FakeNative::instance().reply("permissions", R"({"screen":false,"accessibility":true})");
    auto plain = observe(token, other->bundle());
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->at("visualError"), "Screen Recording is not allowed.");
    EXPECT_EQ(plain->at("screenRecording"), false);
    // Number 3 follows from observation 1, the refused input that moved the counter to 2, and the
    // new observation. Without a picture, a click has nothing to aim at.
    EXPECT_EQ(outcome(act(token, 3, {{"action", "click"}, {"x", 0.1}, {"y", 0.1}})), computer::kObserveUnprotected);
}

} // namespace
