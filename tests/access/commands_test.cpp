// The access commands end to end: through the dispatcher, with a scratch home and configuration folder, the
// simulated desktop and a scripted consent.

#include "access/access_support.h"
#include "native/desktop/desktop.h"
#include "src/access/policy.h"
#include "src/shell/consent.h"
#include "support/fakes.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace access_test;
using fw::json;
using q0rv::Policy;
using testing_support::FakeApp;
using testing_support::FakeWebview;

constexpr std::string_view kMainUrl = "q0rv://localhost/index.html";
constexpr std::string_view kNotMainWindow = "Access settings are available only in the Q0RV window.";
constexpr std::string_view kEnableTitle = "Enable Q0RV app access?";
constexpr std::string_view kEnableMessage =
    "Q0RV will be able to inspect controls in apps you select. Every inspection and action still asks for approval. "
    "Blocked apps remain inaccessible.";
// An upper bound for waiting on another thread, so that a command that never gets going fails the
// test instead of blocking the run. A passing test does not wait this long.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Success becomes the empty text, so one comparison covers both outcomes: an expected "" means
// that the command must succeed.
template <class T> std::string message_of(const fw::Result<T>& result) {
    return result ? "" : result.error();
}

// Runs each command through the real dispatcher against a scratch home and configuration folder.
// Consent comes from a scripted prompter: a test queues the answers first, runs a command, then
// checks the answer, the recorded requests and the policy file on disk.
class AccessCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app.config_folder = scratch / "config" / "net.example.test";
        // The commands and the tests share this one state object; the lock tests fetch it through
        // app.state to look at or poison the same lock that the commands take.
        app.registry().manage(std::make_shared<q0rv::AccessState>());
        fs::create_directories(home / "Documents");
        q0rv::install_consent_prompter(prompter);
    }
    // The prompter is installed for the whole process, not for this fixture, so it is taken out
    // again before the next test starts.
    void TearDown() override { q0rv::install_consent_prompter(nullptr); }

    // Lets a test choose the calling window's label and address. The number of answers is read
    // right after dispatch returns, so a command must have answered exactly once by then. Without
    // an answer the helper returns a failure, which lets the test report it instead of reading an
    // empty optional.
    fw::Result<json> run_as(std::string_view label, std::string_view url, std::string command, json arguments) {
        auto webview = std::make_shared<FakeWebview>(app, std::string(label), std::string(url));
        auto recorded = testing_support::make_call(std::move(command), std::move(arguments), webview);
        auto table = q0rv::access_commands();
        EXPECT_TRUE(q0rv::dispatch(table, recorded.call, app.runtime()));
        EXPECT_EQ(recorded.answers->load(), 1);
        if (!recorded.answer->has_value()) return fw::fail("no answer");
        return **recorded.answer;
    }
    fw::Result<json> run(std::string command, json arguments = json::object()) {
        return run_as("main", kMainUrl, std::move(command), std::move(arguments));
    }
    // The value is plain JSON rather than a bool or a string, so that tests can also send types
    // the setting does not accept.
    fw::Result<json> update(std::string key, json value) {
        return run("access_update", {{"key", std::move(key)}, {"value", std::move(value)}});
    }
    fw::Result<json> file(std::string path, std::string action) {
        return run("access_file", {{"path", std::move(path)}, {"action", std::move(action)}});
    }

    fs::path policy_file() const { return app.config_folder / "access-policy.json"; }
    // A failed ASSERT leaves only this helper; the calling test carries on, though it is already
    // marked as failed.
    void write_policy(const Policy& policy) { ASSERT_TRUE(q0rv::save_policy(policy_file(), policy).has_value()); }
    // Reads the file anew on each call, so a test can compare what was saved with what the command
    // answered.
    Policy stored_policy() const { return q0rv::load_policy(policy_file()).value(); }
    std::string documents() const { return (home / "Documents").string(); }

    ScratchFolder scratch;
    // Members are initialised in the order they are declared: `home` needs `scratch`, and the HOME
    // override needs `home`, so these three must keep their order.
    fs::path home = scratch / "home";
    ScopedEnvironment home_variable{"HOME", home.string()};
    FakeApp app;
    std::shared_ptr<q0rv::ScriptedPrompter> prompter = std::make_shared<q0rv::ScriptedPrompter>();
};

TEST_F(AccessCommands, StatusWithoutPolicyFileShowsEverythingOff) {
    auto status = run("access_status");
    ASSERT_TRUE(status.has_value()) << status.error();
    // Trust and the running applications come from the real desktop (tests/access/desktop covers them).
    EXPECT_EQ(status->at("accessibility"), quorv_desktop_accessibility_trusted());
    EXPECT_TRUE(status->at("apps").is_array());
    // The generic JSON value dumps its keys alphabetically. The order in which the policy declares
    // them shows only in the text sent to the page and in the saved file, which other tests check.
    EXPECT_EQ(status->at("policy").dump(), R"({"allowed_folders":[],"blocked_apps":[],)"
                                           R"("blocked_folders":[],"browser":false,"computer":false})");
    // Asking for the status must not write the defaults to disk, nor even create the folder that
    // would hold them.
    EXPECT_FALSE(fs::exists(policy_file()));
    EXPECT_FALSE(fs::exists(app.config_folder));
}

TEST(AccessStatusApps, RunningAppsAreSortedByLowerCasedName) {
    // "İ" lower-cases fully to "i" followed by a combining dot, which sorts after "i" alone; "É" to "é".
    json listed = json::parse(R"([
        {"bundle": "com.b.beta", "name": "beta"},
        {"bundle": null, "name": "No Bundle"},
        {"bundle": "com.zeta.app"},
        {"bundle": "com.b.Beta2", "name": "Beta"},
        {"bundle": "com.e.eb", "name": "\u00c9b"},
        {"bundle": "com.e.ea", "name": "\u00e9a"},
        {"bundle": "com.i.dotted", "name": "\u0130b"},
        {"bundle": "com.i.combining", "name": "i\u0307a"},
        {"bundle": "com.a.alpha", "name": "alpha", "pid": 7},
        {"name": "No Bundle Either"},
        {"bundle": "com.b.beta", "name": "beta"},
        {"bundle": "com.apple.finder", "name": null}
    ])");
    // Of the twelve listed applications ten remain: an entry whose bundle is null or absent is
    // dropped. A missing or null name is replaced by the bundle, so com.apple.finder sorts among
    // the names. The three names that lower-case to "beta" keep their input order, and extra
    // fields such as pid disappear.
    json expected = json::array();
    // The literals below are split after their hex escapes because such an escape takes in every
    // hex digit that follows: "\x87a" would be read as one oversized character, not as the byte
    // 0x87 and the letter a.
    for (auto [bundle, name] : std::vector<std::pair<std::string, std::string>>{
             {"com.a.alpha", "alpha"},
             {"com.b.beta", "beta"},
             {"com.b.Beta2", "Beta"},
             {"com.b.beta", "beta"},
             {"com.apple.finder", "com.apple.finder"},
             {"com.zeta.app", "com.zeta.app"},
             {"com.i.combining", "i\xCC\x87"
                                 "a"},
             {"com.i.dotted", "\xC4\xB0"
                              "b"},
             {"com.e.ea", "\xC3\xA9"
                          "a"},
             {"com.e.eb", "\xC3\x89"
                          "b"},
         })
        expected.push_back({{"bundle", bundle}, {"name", name}});
    EXPECT_EQ(q0rv::sorted_applications(listed), expected);
}

TEST_F(AccessCommands, TurningComputerAccessOnAsksFirstAndWritesTheFile) {
    prompter->add_answer(true);
    auto updated = update("computer", true);
    ASSERT_TRUE(updated.has_value()) << updated.error();
    // The policy's fields are given by position: computer, browser, blocked apps, allowed folders,
    // blocked folders. Here only the first switch is on.
    EXPECT_EQ(*updated, Policy({true, false, {}, {}, {}}).to_dynamic());
    EXPECT_EQ(prompter->requests(),
              std::vector<q0rv::ConsentRequest>({{std::string(kEnableTitle), std::string(kEnableMessage)}}));
    // Compared byte for byte: two spaces of indentation, keys in declared order and no line break
    // at the end.
    EXPECT_EQ(read_file(policy_file()), "{\n"
                                        "  \"computer\": true,\n"
                                        "  \"browser\": false,\n"
                                        "  \"blocked_apps\": [],\n"
                                        "  \"allowed_folders\": [],\n"
                                        "  \"blocked_folders\": []\n"
                                        "}");
}

// The page reads the answer as the text the framework sends it, as the window's call path does.
TEST_F(AccessCommands, TheUpdatedPolicyReachesThePageInDeclaredOrder) {
    // The call is put together by hand because the fixture's helpers return a parsed JSON value,
    // in which the key order is already lost.
    auto webview = std::make_shared<FakeWebview>(app, "main", std::string(kMainUrl));
    fw::Call call;
    call.command = "access_update";
    call.payload.body = json{{"key", "block_app"}, {"value", "com.example.app"}};
    call.webview = webview;
    std::vector<fw::Result<std::string>> answers;
    // This responder receives the finished text instead of a JSON value, so the comparison below
    // sees exactly the characters of the answer.
    call.responder = fw::Responder::with_text([&](fw::Result<std::string> text) { answers.push_back(text); });
    auto table = q0rv::access_commands();
    ASSERT_TRUE(q0rv::dispatch(table, call, app.runtime()));
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].has_value()) << answers[0].error();
    EXPECT_EQ(*answers[0], R"({"computer":false,"browser":false,"blocked_apps":["com.example.app"],)"
                           R"("allowed_folders":[],"blocked_folders":[]})");
    // The policy loaded back from disk must produce the same text, so saving and loading lose
    // neither an entry nor the order.
    EXPECT_EQ(*answers[0], stored_policy().answer_text());
}

// Consent belongs to the act of turning a switch on, not to a change of its value. The number of
// recorded requests is the evidence: three after three calls with true, and still three after the
// call with false.
TEST_F(AccessCommands, SwitchesAskEachTimeTheyTurnOnAndNeverWhenTurnedOff) {
    for (int i = 0; i < 3; ++i)
        prompter->add_answer(true);
    ASSERT_TRUE(update("computer", true).has_value());
    ASSERT_TRUE(update("browser", true).has_value());
    ASSERT_TRUE(update("computer", true).has_value()); // already on: asked again
    EXPECT_EQ(prompter->requests().size(), 3u);
    auto off = update("computer", false);
    ASSERT_TRUE(off.has_value()) << off.error();
    EXPECT_EQ(prompter->requests().size(), 3u);
    // Turning computer access off leaves the browser switch as it was; the two are stored
    // independently.
    EXPECT_EQ(stored_policy(), Policy({false, true, {}, {}, {}}));
}

TEST_F(AccessCommands, DeclinedConsentChangesAndReadsNothing) {
    // The folder has to be allowed, or the two file commands would be refused by the path rules
    // and never reach the question that this test declines.
    write_policy(Policy{false, false, {}, {documents()}, {}});
    write_file(home / "Documents" / "large.txt", std::string(70'000, 'a'));
    const auto before = read_file(policy_file());
    struct Case {
        std::string name;
        std::function<fw::Result<json>()> command;
        std::string_view expected;
    };
    // The commands are stored as lambdas so that each runs only in the loop below, after its own
    // declining answer has been queued.
    const std::vector<Case> cases = {
        {"computer on", [&] { return update("computer", true); }, "Access was not enabled."},
        {"browser on", [&] { return update("browser", true); }, "Access was not enabled."},
        {"list", [&] { return file("~/Documents", "list"); }, "File access cancelled."},
        // Declined before the file is read, so its size is never found out.
        {"read", [&] { return file("~/Documents/large.txt", "read"); }, "File access cancelled."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        prompter->add_answer(false);
        EXPECT_EQ(message_of(cases[i].command()), cases[i].expected) << cases[i].name;
        // After case i there must be i + 1 requests in total, so each command asks exactly once
        // and does not repeat the question after a refusal.
        EXPECT_EQ(prompter->requests().size(), i + 1) << cases[i].name;
        EXPECT_EQ(read_file(policy_file()), before) << cases[i].name;
    }
}

TEST_F(AccessCommands, RefusedUpdatesAskNothingAndSaveNothing) {
    write_file(home / "Documents" / "notes.txt", "notes");
    // A folder whose name is not UTF-8, reached through a link whose name is.
    fs::create_directories(home / "odd\xFF");
    fs::create_symlink(home / "odd\xFF", home / "odd-link");
    // "bad entry" is no valid identifier, yet the policy still saves and loads with it. One of the
    // cases below tries to remove it by name.
    write_policy(Policy{false, false, {"bad entry"}, {}, {}});
    const auto before = read_file(policy_file());
    // 196 letters and the four characters of ".com" make exactly 200, the longest identifier
    // accepted. One more "x" makes 201 and is refused below, while the 200 themselves are accepted
    // in the test of blocked apps.
    const std::string id200 = std::string(196, 'a') + ".com";
    struct Case {
        std::string key;
        json value;
        std::string_view expected;
    };
    // Keys are case-sensitive, and a switch takes only a JSON boolean, so neither "true" nor 1
    // will do. A bare "~" and an empty path get the same answer as a folder that does not exist.
    const std::vector<Case> cases = {
        {"Computer", true, "Unknown access setting"},
        {"", true, "Unknown access setting"},
        {"computer", "true", "Invalid switch value"},
        {"browser", nullptr, "Invalid switch value"},
        {"computer", 1, "Invalid switch value"},
        {"block_app", 5, "Choose an app"},
        {"unblock_app", nullptr, "Choose an app"},
        {"block_app", id200 + "x", "Invalid app identifier"},
        {"block_app", "nodot", "Invalid app identifier"},
        {"block_app", "com.example app", "Invalid app identifier"},
        {"block_app", "com.ex\xC3\xA4mple.app", "Invalid app identifier"},
        {"block_app", "", "Invalid app identifier"},
        // An entry written by hand that is not an identifier cannot be named, so it cannot be removed.
        {"unblock_app", "bad entry", "Invalid app identifier"},
        {"allow_folder", 3, "Choose a folder"},
        {"block_folder", json::array({"~/Documents"}), "Choose a folder"},
        {"remove_allowed_folder", nullptr, "Choose a folder"},
        {"remove_blocked_folder", false, "Choose a folder"},
        {"allow_folder", "~/Documents/notes.txt", "Choose a folder, not a file."},
        {"block_folder", "~/missing", q0rv::kChooseExisting},
        {"allow_folder", "~", q0rv::kChooseExisting},
        {"allow_folder", "", q0rv::kChooseExisting},
        {"allow_folder", "~/odd-link", q0rv::kInvalidPath},
    };
    // The file is compared after each case rather than once at the end, so a failure names the
    // very update that wrote to it.
    for (const Case& c : cases) {
        EXPECT_EQ(message_of(update(c.key, c.value)), c.expected) << c.key << " " << c.value.dump();
        EXPECT_EQ(read_file(policy_file()), before) << c.key << " " << c.value.dump();
    }
    EXPECT_TRUE(prompter->requests().empty());

    // Overrides the fixture's HOME for the rest of this test. The same path is accepted elsewhere,
    // so the refusal here comes from the missing home folder alone.
    ScopedEnvironment no_home("HOME", std::nullopt);
    EXPECT_EQ(message_of(update("allow_folder", "~/Documents")), q0rv::kHomeUnavailable);
    EXPECT_EQ(read_file(policy_file()), before);
}

TEST_F(AccessCommands, BlockedAppsHoldEachIdentifierOnce) {
    const std::string id200 = std::string(196, 'a') + ".com";
    struct Step {
        std::string key;
        std::string bundle;
        std::vector<std::string> expected;
    };
    // The steps build on one another, so their order matters. Blocking an identifier twice
    // succeeds without adding it again. Unblocking one that is not in the list succeeds and
    // changes nothing, and since letter case counts, "com.Example.app" does not remove
    // "com.example.app".
    const std::vector<Step> steps = {
        {"block_app", "com.example.app", {"com.example.app"}},
        {"block_app", "com.example.app", {"com.example.app"}},
        {"block_app", "org.Other_app-2", {"com.example.app", "org.Other_app-2"}},
        {"block_app", id200, {"com.example.app", "org.Other_app-2", id200}},
        {"unblock_app", "com.not.blocked", {"com.example.app", "org.Other_app-2", id200}},
        {"unblock_app", "com.Example.app", {"com.example.app", "org.Other_app-2", id200}},
        {"unblock_app", "com.example.app", {"org.Other_app-2", id200}},
    };
    for (const Step& step : steps) {
        auto updated = update(step.key, step.bundle);
        ASSERT_TRUE(updated.has_value()) << step.key << " " << step.bundle << ": " << updated.error();
        // The answer and the file are checked separately: a change that reached only one of them
        // would otherwise go unnoticed.
        EXPECT_EQ(updated->at("blocked_apps"), json(step.expected)) << step.key << " " << step.bundle;
        EXPECT_EQ(stored_policy().blocked_apps, step.expected) << step.key << " " << step.bundle;
    }
    // Removing takes out every equal entry, also those a hand-edited file repeats.
    write_policy(Policy{false, false, {"a.b", "c.d", "a.b"}, {}, {}});
    EXPECT_EQ(update("unblock_app", "a.b").value().at("blocked_apps"), json::array({"c.d"}));
}

TEST_F(AccessCommands, AllowingAFolderStoresItsCanonicalPath) {
    fs::create_symlink(home / "Documents", home / "docs-link");
    // The test takes this path as already canonical, which holds only while the scratch folder's
    // own path contains no symbolic link.
    const std::string canonical = documents();
    struct Step {
        std::string key;
        std::string value;
        std::vector<std::string> allowed;
        std::vector<std::string> blocked;
    };
    // Adding resolves what was typed, so the plain path, the one with a trailing slash and the
    // link all end as the same single entry. Removing works on the stored text: "~/Documents"
    // matches nothing and leaves the list alone, while the canonical path matches even with "//"
    // at its end.
    const std::vector<Step> steps = {
        {"allow_folder", "~/Documents", {canonical}, {}},
        {"allow_folder", "~/Documents/", {canonical}, {}},
        {"allow_folder", "~/docs-link", {canonical}, {}},
        {"block_folder", "~/docs-link", {canonical}, {canonical}},
        {"remove_allowed_folder", "~/Documents", {canonical}, {canonical}},
        {"remove_allowed_folder", canonical + "//", {}, {canonical}},
        {"allow_folder", "~/docs-link", {canonical}, {canonical}},
        {"remove_blocked_folder", canonical, {canonical}, {}},
    };
    for (const Step& step : steps) {
        auto updated = update(step.key, step.value);
        ASSERT_TRUE(updated.has_value()) << step.key << " " << step.value << ": " << updated.error();
        EXPECT_EQ(updated->at("allowed_folders"), json(step.allowed)) << step.key << " " << step.value;
        EXPECT_EQ(updated->at("blocked_folders"), json(step.blocked)) << step.key << " " << step.value;
        EXPECT_EQ(stored_policy(), Policy({false, false, {}, step.allowed, step.blocked}))
            << step.key << " " << step.value;
    }
}

TEST_F(AccessCommands, ListsStayWithinOneHundredEntries) {
    // Numbers its entries from 0, so a count of 100 gives com.app0 to com.app99; the com.app7 and
    // com.app5 used below are therefore already in their lists.
    auto many = [](const std::string& prefix, int count) {
        std::vector<std::string> entries;
        for (int i = 0; i < count; ++i)
            entries.push_back(prefix + std::to_string(i));
        return entries;
    };
    struct Case {
        std::string name;
        Policy initial;
        std::string key;
        json value;
        bool saved;
    };
    // The limit applies only when an update makes its own list longer. With 99 entries one more
    // fits, with 100 it does not. Unblocking one of 102 still leaves 101 and is saved all the
    // same, and 101 blocked folders do not stop a new blocked app. No case turns a switch on, so
    // no consent is queued.
    const std::vector<Case> cases = {
        {"99 folders take one more", Policy{false, false, {}, many("/x/", 99), {}}, "allow_folder", "~/Documents",
         true},
        {"100 folders take no new one", Policy{false, false, {}, many("/x/", 100), {}}, "allow_folder", "~/Documents",
         false},
        {"100 apps take no new one", Policy{false, false, many("com.app", 100), {}, {}}, "block_app", "new.app", false},
        {"100 apps take one they already hold", Policy{false, false, many("com.app", 100), {}, {}}, "block_app",
         "com.app7", true},
        // A file edited by hand beyond the limit still lets the user turn access off and shrink the list.
        {"102 apps: switch off", Policy{true, false, many("com.app", 102), {}, {}}, "computer", false, true},
        {"102 apps: unblock one", Policy{true, false, many("com.app", 102), {}, {}}, "unblock_app", "com.app5", true},
        {"102 apps: block one already there", Policy{true, false, many("com.app", 102), {}, {}}, "block_app",
         "com.app5", true},
        {"102 apps: block a new one", Policy{true, false, many("com.app", 102), {}, {}}, "block_app", "new.app", false},
        {"101 blocked folders: block an app", Policy{false, false, {}, {}, many("/y/", 101)}, "block_app", "new.app",
         true},
    };
    for (const Case& c : cases) {
        write_policy(c.initial);
        const auto before = read_file(policy_file());
        auto updated = update(c.key, c.value);
        if (c.saved) {
            ASSERT_TRUE(updated.has_value()) << c.name << ": " << updated.error();
            // The answer must equal what a fresh load of the file gives, also where the list is
            // still beyond the limit.
            EXPECT_EQ(stored_policy().to_dynamic(), *updated) << c.name;
        } else {
            EXPECT_EQ(message_of(updated), "Keep each access list under 100 entries.") << c.name;
            EXPECT_EQ(read_file(policy_file()), before) << c.name;
        }
    }
}

// Adds a documents folder holding one example of each thing the path rules tell apart: plain
// files, folders, links that stay inside, leave or lead nowhere, a blocked folder, and a folder
// named after a blocked app.
class AccessFiles : public AccessCommands {
protected:
    void SetUp() override {
        // Comes first because it sets the configuration folder, which the policy written at the
        // end of this method needs.
        AccessCommands::SetUp();
        const fs::path docs = home / "Documents";
        write_file(docs / "notes.txt", "notes");
        fs::create_directories(docs / "sub");
        write_file(docs / "private" / "secret.txt", "secret");
        fs::create_directories(docs / "com.example.app");
        write_file(home / "outside" / "plain.txt", "plain");
        fs::create_symlink(home / "outside" / "plain.txt", docs / "leads-out");
        fs::create_symlink(docs / "notes.txt", docs / "points-in");
        fs::create_symlink(docs / "sub", docs / "sub-link");
        fs::create_symlink(docs / "nowhere", docs / "broken");
        // The byte 0xFF never occurs in UTF-8, so this name cannot go into a JSON answer
        // unchanged.
        write_file(docs / "bad\xFF.txt", "x");
        // The private folder lies inside the allowed one, so reading from it shows that a block
        // wins over the allowance around it.
        write_policy(Policy{false, false, {"com.example.app"}, {documents()}, {(docs / "private").string()}});
    }
};

TEST_F(AccessFiles, ListingLeavesOutWhatTheRulesRefuse) {
    prompter->add_answer(true);
    auto listed = file("~/Documents", "list");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // The question names the full canonical path, not the "~/Documents" that was typed.
    EXPECT_EQ(prompter->requests(),
              std::vector<q0rv::ConsentRequest>({{"Read local files?", "Allow Q0RV to list: " + documents() +
                                                                           "? No data is uploaded by this action."}}));

    const std::string docs = documents();
    // Keyed by the raw name on disk. Of the nine entries in the folder five are expected; the
    // blocked folder, the blocked app's folder, the link that leads out and the broken link are
    // missing. A link keeps its own name but shows the path and the kind of its target, and the
    // byte that is not UTF-8 appears as the replacement character U+FFFD.
    std::map<std::string, json> expected = {
        {"notes.txt", {{"folder", false}, {"name", "notes.txt"}, {"path", docs + "/notes.txt"}}},
        {"points-in", {{"folder", false}, {"name", "points-in"}, {"path", docs + "/notes.txt"}}},
        {"sub", {{"folder", true}, {"name", "sub"}, {"path", docs + "/sub"}}},
        {"sub-link", {{"folder", true}, {"name", "sub-link"}, {"path", docs + "/sub"}}},
        {"bad\xFF.txt", {{"folder", false}, {"name", "bad\xEF\xBF\xBD.txt"}, {"path", docs + "/bad\xEF\xBF\xBD.txt"}}},
    };
    // The entries come in the order the system enumerates the folder.
    json in_order = json::array();
    for (const auto& entry : fs::directory_iterator(home / "Documents")) {
        auto found = expected.find(entry.path().filename().string());
        if (found != expected.end()) in_order.push_back(found->second);
    }
    // Without this check, an expected name that is absent from the folder would silently drop out
    // of the comparison.
    ASSERT_EQ(in_order.size(), expected.size());
    EXPECT_EQ(*listed, json({{"entries", in_order}}));
}

TEST_F(AccessFiles, ListingReadsAtMostTwoHundredEntries) {
    for (int i = 0; i < 250; ++i)
        write_file(home / "Documents" / "many" / ("f" + std::to_string(i)), "");
    prompter->add_answer(true);
    auto listed = file("~/Documents/many", "list");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // The folder holds 250 files, so exactly 200 shows that the listing is cut off there and not
    // refused as too long.
    EXPECT_EQ(listed->at("entries").size(), 200u);

    prompter->add_answer(true);
    fs::create_directories(home / "Documents" / "empty");
    // An empty folder must give an empty array, not null and not an error.
    EXPECT_EQ(file("~/Documents/empty", "list").value(), json({{"entries", json::array()}}));
}

TEST_F(AccessFiles, ReadingTakesSmallUtf8TextFilesOnly) {
    const fs::path docs = home / "Documents";
    // 64 × 1024 = 65,536 bytes is the largest size that is read; the next file has one byte more
    // and is refused.
    write_file(docs / "exact.txt", std::string(65'536, 'a'));
    write_file(docs / "over.txt", std::string(65'537, 'a'));
    write_file(docs / "empty.txt", "");
    write_file(docs / "utf8.txt", "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC");
    // The length is passed explicitly because the text contains null bytes; without it the string
    // would end after the "h".
    write_file(docs / "utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
    // The last two bytes begin a three-byte character whose third byte is missing, so the text is
    // invalid only at its very end.
    write_file(docs / "truncated.txt", "ab\xE2\x82");
    // Opening a named pipe to read normally waits until someone opens it to write, so the command
    // must recognise it as no regular file before it tries, or the test would hang.
    ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0);
    struct Case {
        std::string typed;
        std::string action;
        bool asked;
        std::string expected_text; // when the read succeeds
        std::string expected_path;
        std::string_view refusal; // empty: succeeds
    };
    const std::string d = documents();
    // The `asked` column marks where each refusal happens. Path rules and an unknown action refuse
    // before the question. The kind of the target, its size and its encoding are judged only after
    // the user has agreed, so those cases expect one request even though they fail.
    const std::vector<Case> cases = {
        {"~/Documents/exact.txt", "read", true, std::string(65'536, 'a'), d + "/exact.txt", ""},
        {"~/Documents/over.txt", "read", true, "", "", "Choose a text file smaller than 64 KB."},
        {"~/Documents/empty.txt", "read", true, "", d + "/empty.txt", ""},
        {"~/Documents/utf8.txt", "read", true, "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC", d + "/utf8.txt", ""},
        {"~/Documents/utf16.txt", "read", true, "", "", "Only UTF-8 text files can be previewed."},
        {"~/Documents/truncated.txt", "read", true, "", "", "Only UTF-8 text files can be previewed."},
        {"~/Documents/points-in", "read", true, "notes", d + "/notes.txt", ""},
        {"~/Documents/sub", "read", true, "", "", "Choose a text file."},
        {"~/Documents/pipe", "read", true, "", "", "Choose a text file."},
        {"~/Documents/notes.txt", "list", true, "", "", "Not a directory"},
        {"~/Documents/leads-out", "read", false, "", "", q0rv::kNotInAllowedFolder},
        {"~/Documents/private/secret.txt", "read", false, "", "", q0rv::kFolderBlocked},
        {"~/Documents/com.example.app", "list", false, "", "", q0rv::kAppDataBlocked},
        {"~/Documents/missing.txt", "read", false, "", "", q0rv::kChooseExisting},
        {"~/Documents/notes.txt", "open", false, "", "", "Unknown file operation"},
        {"~/Documents/notes.txt", "Read", false, "", "", "Unknown file operation"},
        // The path is judged before the action.
        {"~/Documents/leads-out", "open", false, "", "", q0rv::kNotInAllowedFolder},
    };
    for (const Case& c : cases) {
        // A fresh prompter for each case, holding a single yes, so that the requests counted below
        // belong to this case alone.
        auto scripted = std::make_shared<q0rv::ScriptedPrompter>(std::deque<bool>{true});
        q0rv::install_consent_prompter(scripted);
        auto result = file(c.typed, c.action);
        if (c.refusal.empty()) {
            ASSERT_TRUE(result.has_value()) << c.typed << ": " << result.error();
            EXPECT_EQ(*result, json({{"path", c.expected_path}, {"text", c.expected_text}})) << c.typed;
        } else {
            EXPECT_EQ(message_of(result), c.refusal) << c.typed << " " << c.action;
        }
        auto requests = scripted->requests();
        ASSERT_EQ(requests.size(), c.asked ? 1u : 0u) << c.typed << " " << c.action;
        // The expected target is worked out independently: the leading "~/" is cut off, the rest
        // is joined to the home folder and links are resolved. For "~/Documents/points-in" the
        // question must therefore name Documents/notes.txt.
        if (c.asked) {
            // The alert names the resolved file, which a link's name would hide.
            std::string target = fs::canonical(home / c.typed.substr(2)).string();
            EXPECT_EQ(requests[0],
                      q0rv::ConsentRequest({"Read local files?", "Allow Q0RV to " + c.action + ": " + target +
                                                                     "? No data is uploaded by this action."}))
                << c.typed;
        }
    }
}

TEST_F(AccessCommands, OnlyTheMainWindowsInterfaceMayCall) {
    struct Case {
        std::string label;
        std::string url;
        bool readable;
        std::string_view refusal; // empty: accepted
    };
    // Label and address must both fit. For the address the scheme and the host count, while page,
    // query and fragment may vary. The last case has the right label and address, but the web view
    // cannot report its address.
    const std::vector<Case> cases = {
        {"main", "q0rv://localhost/index.html", true, ""},
        {"main", "q0rv://localhost/settings.html?x=1#y", true, ""},
        {"other", "q0rv://localhost/index.html", true, kNotMainWindow},
        {"brisel-page-1", "https://example.com/", true, kNotMainWindow},
        {"main", "https://example.com/", true, kNotMainWindow},
        {"main", "q0rv://example.com/index.html", true, kNotMainWindow},
        {"main", "app://localhost/index.html", true, kNotMainWindow},
        {"main", "not an address", true, kNotMainWindow},
        {"main", "q0rv://localhost/index.html", false, "The web view is no longer available."},
    };
    for (const Case& c : cases) {
        auto webview = std::make_shared<FakeWebview>(app, c.label, c.url);
        webview->url_readable = c.readable;
        // The prompter is shared by all cases and accepted callers do ask, so a refused caller is
        // measured against the count before its turn.
        const std::size_t asked_before = prompter->requests().size();
        for (auto [command, arguments] : std::vector<std::pair<std::string, json>>{
                 {"access_status", json::object()},
                 {"access_update", {{"key", "computer"}, {"value", true}}},
                 {"access_file", {{"path", "~/Documents"}, {"action", "list"}}},
             }) {
            // A yes is queued for refused callers as well, so a command that wrongly went on to
            // ask would get its consent and be caught by the checks below.
            prompter->add_answer(true);
            auto recorded = testing_support::make_call(command, arguments, webview);
            auto table = q0rv::access_commands();
            ASSERT_TRUE(q0rv::dispatch(table, recorded.call, app.runtime()));
            ASSERT_TRUE(recorded.answer->has_value());
            const auto& answer = **recorded.answer;
            // For accepted callers access_file is left out: no folder is allowed here, so the path
            // rules refuse it for a reason that has nothing to do with the caller.
            if (c.refusal.empty() && command != "access_file")
                EXPECT_TRUE(answer.has_value()) << c.label << " " << c.url << " " << command << ": " << answer.error();
            else if (!c.refusal.empty())
                EXPECT_EQ(message_of(answer), c.refusal) << c.label << " " << c.url << " " << command;
        }
        if (!c.refusal.empty()) {
            // Refused before anything else: nothing asked, nothing written.
            EXPECT_EQ(prompter->requests().size(), asked_before) << c.label << " " << c.url;
            EXPECT_FALSE(fs::exists(policy_file())) << c.label << " " << c.url;
        }
        // An accepted caller's update writes this file. Left in place, it would make the next
        // refused caller fail the check that nothing was written.
        fs::remove(policy_file());
    }
}

TEST_F(AccessCommands, PoisonedLockAnswersAccessBusy) {
    auto& state = app.state<q0rv::AccessState>();
    try {
        // The exception unwinds through the guard while it holds the lock, and that marks the lock
        // as poisoned for every later user.
        auto guard = state.lock.lock(q0rv::kAccessBusy);
        throw std::runtime_error("a holder ended abnormally");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state.lock.poisoned());
    // The queued yes makes the empty request list below meaningful: the commands stop at the lock,
    // before they could use it.
    prompter->add_answer(true);
    EXPECT_EQ(message_of(run("access_status")), "Access busy");
    EXPECT_EQ(message_of(update("computer", true)), "Access busy");
    EXPECT_EQ(message_of(file("~/Documents", "list")), "Access busy");
    EXPECT_TRUE(prompter->requests().empty());
    EXPECT_FALSE(fs::exists(policy_file()));
}

TEST_F(AccessCommands, AlertHoldsBackEveryOtherAccessCommand) {
    // This prompter keeps the question open until the test answers it, which gives the test time
    // to look at the lock while the command is in the middle of its work.
    auto held = std::make_shared<q0rv::HeldPrompter>();
    q0rv::install_consent_prompter(held);
    auto& state = app.state<q0rv::AccessState>();

    // The update does not return until the question is answered, so it needs its own thread while
    // this one observes and then answers.
    auto switched = std::async(std::launch::async, [&] { return update("computer", true); });
    auto question = held->wait_for_question(kHangGuard);
    ASSERT_TRUE(question.has_value());
    EXPECT_EQ(question->title, kEnableTitle);
    // While the user considers the alert, the lock stays taken.
    EXPECT_EQ(message_of(state.lock.try_lock("poisoned", "held")), "held");
    // Nothing may reach the disk while the answer is still open.
    EXPECT_FALSE(fs::exists(policy_file()));

    held->answer(true);
    ASSERT_EQ(switched.wait_for(kHangGuard), std::future_status::ready);
    auto result = switched.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    // The lock taken here is only a temporary and is released again at the end of the statement.
    EXPECT_TRUE(state.lock.try_lock("poisoned", "held").has_value());
    EXPECT_TRUE(stored_policy().computer);
}

TEST_F(AccessCommands, UnreadablePolicyDisablesEveryCommand) {
    // The comma before the closing brace makes this invalid JSON, although the intended setting is
    // still plain to a human reader.
    write_file(policy_file(), "{\"computer\": true,}");
    prompter->add_answer(true);
    // Even turning access off is refused, since saving it would replace a file whose other entries
    // could not be read. The unchanged text is checked below.
    for (auto result : {run("access_status"), update("computer", false), update("block_app", "com.example.app"),
                        file("~/Documents", "list")})
        EXPECT_EQ(message_of(result), q0rv::kPolicyUnreadable);
    EXPECT_TRUE(prompter->requests().empty());
    EXPECT_EQ(read_file(policy_file()), "{\"computer\": true,}");
    // The check made before automating an app gives the same error instead of falling back to
    // default settings.
    EXPECT_EQ(message_of(q0rv::automation_allowed(app, "com.google.Chrome")), q0rv::kPolicyUnreadable);

    // Removing the file restores the defaults.
    fs::remove(policy_file());
    EXPECT_TRUE(run("access_status").has_value());

    // Without a configuration folder, the framework's text is the answer.
    app.config_folder.clear();
    EXPECT_EQ(message_of(run("access_status")), "Home folder unavailable");
    EXPECT_EQ(message_of(q0rv::automation_allowed(app, "com.google.Chrome")), "Home folder unavailable");
}

// No command runs between these steps; only the file changes. Each new answer therefore shows that
// the policy is read again and not kept from the call before.
TEST_F(AccessCommands, AutomationAllowedReadsThePolicyFileEachTime) {
    // No file exists yet, and the defaults have computer access off.
    EXPECT_EQ(message_of(q0rv::automation_allowed(app, "com.google.Chrome")), q0rv::kComputerAccessOff);
    write_policy(Policy{true, false, {}, {}, {}});
    EXPECT_EQ(message_of(q0rv::automation_allowed(app, "com.google.Chrome")), q0rv::kBrowserAccessOff);
    write_policy(Policy{true, true, {}, {}, {}});
    EXPECT_TRUE(q0rv::automation_allowed(app, "com.google.Chrome").has_value());
    // Both switches are on, so the refusal can come only from the list of blocked apps.
    write_policy(Policy{true, true, {"com.google.Chrome"}, {}, {}});
    EXPECT_EQ(message_of(q0rv::automation_allowed(app, "com.google.Chrome")), q0rv::kAppBlocked);
}

TEST_F(AccessCommands, ArgumentErrorsComeBeforeAnyStep) {
    prompter->add_answer(true);
    auto missing = run("access_update", {{"key", "computer"}});
    EXPECT_EQ(message_of(missing), "Command access_update is missing the required argument \"value\".");
    auto wrong_type = run("access_file", {{"path", 1}, {"action", "list"}});
    // Only the argument's name is looked for, so the framework may word the rest of its message as
    // it likes.
    EXPECT_NE(message_of(wrong_type).find("\"path\""), std::string::npos) << message_of(wrong_type);
    // Even a refused caller is told about its arguments first.
    auto refused_caller = run_as("other", kMainUrl, "access_file", {{"path", "~/Documents"}});
    EXPECT_EQ(message_of(refused_caller), "Command access_file is missing the required argument \"action\".");
    // The yes queued at the start is still unused: a call with bad arguments gets as far as
    // neither the question nor the file.
    EXPECT_TRUE(prompter->requests().empty());
    EXPECT_FALSE(fs::exists(policy_file()));
}

} // namespace
