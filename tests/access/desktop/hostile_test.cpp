// The inspection and the other readers of accessible elements against an application that answers as it likes
// (tests/access/desktop/hostile_app.cpp): replies of the wrong shape, trees that never end, slow replies. Nothing crashes,
// nothing takes longer than its bounds, and what could not be seen is reported as such.

#include "access/desktop/desktop_support.h"
#include "native/computer/input.h"
#include "native/desktop/accessibility.h"
#include "src/access/control_action.h"
#include "src/access/inspection.h"
#include "src/access/policy.h"
#include "support/fixture_app.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

namespace {

using native::desktop::AxElement;
using nlohmann::json;
using std::chrono::steady_clock;
using testing_support::FixtureApp;

// Safety limits only: a bound that holds never comes near them, one that is missing exceeds them by far.
constexpr auto kInspectionLimit = 3 * (q0rv::kWalkTime + q0rv::kRecheckTime);
constexpr auto kWalkLimit = 3 * q0rv::kWalkTime;
constexpr auto kOperationLimit = 3 * native::desktop::kOperationTime;

std::unique_ptr<FixtureApp> start_hostile(json description) {
    std::string bundle = testing_support::unique_fixture_bundle("net.example.Hostile");
    description["id"] = bundle;
    auto app = std::make_unique<FixtureApp>(HOSTILE_APP, description);
    EXPECT_TRUE(app->ready());
    EXPECT_EQ(desktop_test::wait_for_process(bundle), app->pid());
    return app;
}

json with(json description, const json& more) {
    description.update(more);
    return description;
}

template <class Call> auto timed(steady_clock::duration& took, Call call) {
    auto started = steady_clock::now();
    auto result = call();
    took = steady_clock::now() - started;
    return result;
}

TEST(HostileApplication, RepliesOfTheWrongShapeCountAsUnreadable) {
    struct Case {
        std::string name;
        json description;
        bool is_protected;
        std::size_t nodes;
    };
    const json small = {{"roles", {"frame", "button"}}, {"fanout", 2}, {"depth", 3}};
    const Case cases[] = {
        // The fake's own tree, answered properly: the buttons below the window are listed.
        {"well-formed replies", small, false, 6},
        {"children listed as plain strings", with(small, {{"wrong", {"GetChildren"}}}), true, 0},
        {"roles and states of another shape", with(small, {{"wrong", {"GetRole", "GetState"}}}), true, 0},
        {"every reply of another shape", with(small, {{"wrong", {"*"}}}), true, 0},
        {"children named by no bus name", with(small, {{"bad_names", true}}), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = start_hostile(c.description);
        auto inspected = q0rv::inspect_scoped(app->bundle(), q0rv::Policy{}, std::nullopt);
        ASSERT_TRUE(inspected.has_value()) << inspected.error();
        EXPECT_EQ((*inspected)["protected"], c.is_protected);
        EXPECT_EQ((*inspected)["nodes"].size(), c.nodes);

        // Starting a task scoped to the window, observing it and typing into it read the same replies.
        auto scoped = q0rv::validate_scope(app->bundle(), "Element");
        EXPECT_EQ(scoped ? "" : scoped.error(), c.nodes ? "" : "The approved window is not available.");
        AxElement application = AxElement::application(app->pid());
        EXPECT_FALSE(application.focused_element().has_value());
        auto windows = application.list("AXWindows", 10);
        EXPECT_EQ(windows.elements.size(), c.nodes ? 1u : 0u);
    }
}

TEST(HostileApplication, AFocusedElementWhoseSubroleCannotBeReadMayBeAPasswordField) {
    const json focused = {{"roles", {"frame", "button"}}, {"fanout", 2}, {"depth", 3}, {"focused", true}};
    const struct {
        std::string name;
        json description;
        bool found, is_protected;
    } cases[] = {
        {"no element holds the focus", with(focused, {{"focused", false}}), false, false},
        {"a focused button", focused, true, false},
        {"a focused element whose role comes in another shape",
         with(focused, {{"wrong", {"GetRole"}}, {"wrong_from_depth", 2}}), true, true},
        // The search cannot tell which element holds the focus: none is found, and none may be typed into.
        {"states below the window in another shape", with(focused, {{"wrong", {"GetState"}}, {"wrong_from_depth", 2}}),
         false, true},
        {"states below the window in another shape, no focus anywhere",
         with(focused, {{"focused", false}, {"wrong", {"GetState"}}, {"wrong_from_depth", 2}}), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = start_hostile(c.description);
        auto found = AxElement::application(app->pid()).focused_element();
        EXPECT_EQ(found.has_value(), c.found);
        EXPECT_EQ(native::computer::focus_is_protected(app->pid()), c.is_protected);
    }
}

// The inspection of the whole application; an empty object when it failed.
json inspect_whole(const FixtureApp& app) {
    auto inspected = q0rv::inspect_scoped(app.bundle(), q0rv::Policy{}, std::nullopt);
    EXPECT_TRUE(inspected.has_value()) << (inspected ? "" : inspected.error());
    return inspected ? *inspected : json::object();
}

TEST(HostileApplication, ARecordOfTheTreeReadsAsTheTreeItselfAndOneOfAnotherShapeIsUnreadable) {
    struct Case {
        std::string name;
        json description;
        bool is_protected;
        // Whether the element at this path answers from the record (its name there is "Recorded").
        std::function<bool(const json& path)> recorded;
    };
    const json small = {{"roles", {"frame", "button"}}, {"fanout", 2}, {"depth", 3}, {"record_name", "Recorded"}};
    auto everywhere = [](const json&) { return true; };
    auto nowhere = [](const json&) { return false; };
    // The record leaves out the second child of every element: those and everything below them are asked for.
    auto first_children = [](const json& path) {
        return std::all_of(path.begin() + 1, path.end(), [](const json& index) { return index == 0; });
    };
    const Case cases[] = {
        {"no record", small, false, nowhere},
        {"a whole record", with(small, {{"record", "whole"}}), false, everywhere},
        {"a record that lists children", with(small, {{"record", "children"}}), false, everywhere},
        {"a record that leaves elements out", with(small, {{"record", "partial"}}), false, first_children},
        {"a record of another shape", with(small, {{"record", "wrong"}}), true, nowhere},
        // A record that comes too late is not used, like none: no element went unread.
        {"a record that comes after its time-out", with(small, {{"record", "whole"}, {"record_delay_ms", 1500}}), false,
         nowhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json inspected = inspect_whole(*start_hostile(c.description));
        EXPECT_EQ(inspected["protected"], c.is_protected);
        EXPECT_EQ(inspected["limited"], false);
        ASSERT_EQ(inspected["nodes"].size(), 6u);
        std::vector<json> paths;
        for (const json& node : inspected["nodes"]) {
            paths.push_back(node["path"]);
            EXPECT_EQ(node["label"],
                      c.recorded(node["path"]) ? "AXButton \xC2\xB7 Recorded" : "AXButton \xC2\xB7 Element")
                << node.dump();
        }
        // The same elements in the walk's order, whichever way they were read.
        EXPECT_EQ(json(paths), json::parse("[[0,0],[0,0,0],[0,0,1],[0,1],[0,1,0],[0,1,1]]"));
    }
}

// Reading in bulk keeps what the walk itself would read: it mirrors the walk's limits.
static_assert(native::desktop::kWalkedTextBytes == q0rv::kAttributeBufferBytes);
static_assert(native::desktop::kWalkedChildren == q0rv::kMaxChildren);
static_assert(native::desktop::kWalkedDepth == q0rv::kMaxPathLength);

// What the application was asked while its tree was read in bulk, before any walk: the reads ahead. The calls by
// method or property name, each with the elements asked, and the bytes of text served.
json asked_ahead(FixtureApp& app) {
    auto take_asked = [&app] {
        EXPECT_TRUE(app.command({{"asked", true}}));
        auto asked = app.wait_for([](const json& report) { return report.value("event", "") == "asked"; });
        EXPECT_TRUE(asked.has_value());
        return asked ? *asked : json::object();
    };
    take_asked(); // whatever was asked before
    {
        native::desktop::AxBudget budget(q0rv::kWalkTime, q0rv::kMaxWalkCalls);
        AxElement::application(app.pid()).read_in_bulk(q0rv::kMaxVisits);
    }
    return take_asked();
}

// The same, read again until `read_whole` holds of it, a few times at most. A read ahead that runs out of time ends
// the reads ahead (the walk asks the rest), which a busy machine may cause at any time; what was read whole shows
// both what is read ahead and what is not.
json asked_ahead_whole(FixtureApp& app, const std::function<bool(const json& asked)>& read_whole) {
    constexpr int kAttempts = 5;
    json asked;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        asked = asked_ahead(app);
        if (read_whole(asked)) break;
    }
    EXPECT_TRUE(read_whole(asked)) << asked.dump();
    return asked;
}

// The elements the reads ahead asked this of.
json asked_of(const json& asked, const std::string& call) {
    return asked["calls"].value(call, json::array());
}

TEST(HostileApplication, ReadingAheadAsksOnlyWhatTheWalkKeepsReachesAndMayRead) {
    // Eight times what the walk keeps of a text.
    constexpr std::size_t kLongText = 64 * 1024;
    struct Case {
        std::string name;
        json description;
        std::function<bool(const json& asked)> read_ahead;
        std::function<void(const json& asked)> expect_not_ahead;
        bool limited;
    };
    const json labels = {{"roles", {"frame", "label"}}, {"depth", 2}, {"record", "whole"}};
    const Case cases[] = {
        {"short texts", with(labels, {{"fanout", 20}, {"text", 100}}),
         [](const json& asked) { return asked_of(asked, "GetText").size() == 20 && asked["text_bytes"] == 20 * 100; },
         [](const json&) {}, false},
        // The walk keeps nothing of a text that does not fit its buffer.
        {"texts longer than the walk keeps", with(labels, {{"fanout", 60}, {"text", kLongText}}),
         [](const json& asked) { return asked_of(asked, "CharacterCount").size() == 60; },
         [](const json& asked) {
             EXPECT_EQ(asked_of(asked, "GetText"), json::array());
             EXPECT_EQ(asked["text_bytes"], 0);
         },
         false},
        // The walk takes the first 200 children of an element.
        {"a window of 300 buttons",
         {{"roles", {"frame", "button"}}, {"fanout", 300}, {"depth", 2}, {"record", "whole"}},
         [](const json& asked) {
             const json children = asked_of(asked, "GetChildren");
             return std::ranges::find(children, json{0, 199}) != children.end();
         },
         [](const json& asked) {
             json past_the_cut = json::array();
             for (const auto& [call, elements] : asked["calls"].items())
                 for (const json& element : elements)
                     if (element.size() == 2 && element[1] >= 200) past_the_cut.push_back({call, element});
             EXPECT_EQ(past_the_cut, json::array());
         },
         true}, // more nodes than an inspection lists
        // Nothing a document shows is read before the walk has checked its address.
        {"documents with text",
         {{"roles", {"frame", "document", "label"}}, {"fanout", 2}, {"depth", 3}, {"record", "whole"}, {"text", 100}},
         [](const json& asked) { return asked_of(asked, "GetAttributeValue") == json::parse("[[0,0],[0,1]]"); },
         [](const json& asked) {
             for (const char* call : {"CharacterCount", "GetText", "GetNSelections"})
                 EXPECT_EQ(asked_of(asked, call), json::array()) << call;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = start_hostile(c.description);
        c.expect_not_ahead(asked_ahead_whole(*app, c.read_ahead));
        // The walk reads itself whatever was not read ahead: the result is the same as without a record.
        json inspected = inspect_whole(*app);
        json asked_one_by_one = inspect_whole(*start_hostile(with(c.description, {{"record", "none"}})));
        EXPECT_GT(inspected["nodes"].size(), 0u);
        EXPECT_EQ(inspected["limited"], c.limited);
        for (const char* member : {"nodes", "limited", "protected"})
            EXPECT_EQ(inspected[member], asked_one_by_one[member]) << member;
    }
}

TEST(HostileApplication, WhatIsReadAheadIsBoundedWhateverTheApplicationClaims) {
    // Texts that claim 10 characters and answer 100 kB each: together more than three times what is held ahead at
    // most. Once the replies kept fill that, nothing more is asked ahead.
    auto app = start_hostile({{"roles", {"frame", "label"}},
                              {"fanout", 140},
                              {"depth", 2},
                              {"record", "whole"},
                              {"text", 100'000},
                              {"claimed_characters", 10}});
    json asked = asked_ahead_whole(*app, [](const json& asked) {
        return asked_of(asked, "CharacterCount").size() == 140 && !asked_of(asked, "GetText").empty();
    });
    EXPECT_LT(asked_of(asked, "GetText").size(), 140u);
}

struct BudgetCase {
    std::string name;
    json description;
    bool is_protected; // what the walk could not see lay inside a window
};

void PrintTo(const BudgetCase& c, std::ostream* out) {
    *out << c.name;
}

// One test per case, so that the runner can run them side by side: each takes its full budget several times.
class EndlessOrSlow : public testing::TestWithParam<BudgetCase> {};

TEST_P(EndlessOrSlow, EveryReaderEndsAtItsBudget) {
    const BudgetCase& c = GetParam();
    auto app = start_hostile(c.description);
    steady_clock::duration took{};

    auto inspected = timed(took, [&] { return q0rv::inspect_scoped(app->bundle(), q0rv::Policy{}, std::nullopt); });
    EXPECT_LT(took, kInspectionLimit);
    ASSERT_TRUE(inspected.has_value()) << inspected.error();
    EXPECT_EQ((*inspected)["limited"], true);
    EXPECT_EQ((*inspected)["protected"], c.is_protected);

    auto acted = timed(took, [&] {
        return q0rv::act_scoped(app->bundle(), {0, 0, 0}, "AXGroup \xC2\xB7 Element", "press", std::nullopt,
                                q0rv::Policy{}, std::nullopt);
    });
    EXPECT_LT(took, kWalkLimit);
    EXPECT_FALSE(acted.has_value());

    timed(took, [&] { return q0rv::validate_scope(app->bundle(), "Element"); });
    EXPECT_LT(took, kWalkLimit);

    auto focused = timed(took, [&] { return AxElement::application(app->pid()).focused_element(); });
    EXPECT_LT(took, kOperationLimit);
    EXPECT_FALSE(focused.has_value());

    // Input waits for the same search: a search cut short inside a window may have missed a password field.
    bool focus_protected = timed(took, [&] { return native::computer::focus_is_protected(app->pid()); });
    EXPECT_LT(took, kOperationLimit);
    EXPECT_EQ(focus_protected, c.is_protected);
}

INSTANTIATE_TEST_SUITE_P(
    HostileApplication, EndlessOrSlow,
    testing::Values(
        // Every element below the window claims to be an application with 200 children, so that each one costs
        // hundreds of calls and the visit limit alone would allow millions. Quick replies rather than instant ones:
        // the budget ends the walk all the same, without a flood of calls that would starve the other tests.
        BudgetCase{"QuickRepliesInsideAWindow", {{"roles", {"frame", "application"}}, {"delay_ms", 2}}, true},
        BudgetCase{"QuickRepliesOutsideAnyWindow", {{"roles", {"menu bar", "application"}}, {"delay_ms", 2}}, false},
        BudgetCase{"RepliesThatTakeNineTenthsOfASecond", {{"roles", {"frame", "panel"}}, {"delay_ms", 900}}, true}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

TEST(HostileApplication, APressLooksAtAHandfulOfTheActionsAnElementClaims) {
    auto app = start_hostile({{"roles", {"frame", "button"}}, {"fanout", 1}, {"depth", 2}, {"actions", 2'000'000'000}});
    steady_clock::duration took{};
    auto pressed = timed(took, [&] {
        return q0rv::act_scoped(app->bundle(), {0, 0}, "AXButton \xC2\xB7 Element", "press", std::nullopt,
                                q0rv::Policy{}, std::nullopt);
    });
    EXPECT_LT(took, kWalkLimit);
    EXPECT_EQ(pressed ? "" : pressed.error(), "The app declined this action (-25206). Inspect it again.");
}

} // namespace
