// The inspection's walk and window choice against fixture windows built to reach each limit.

#include "access/access_support.h"
#include "access/desktop/desktop_support.h"
#include "src/access/control_action.h"
#include "src/access/inspection.h"
#include "src/access/policy.h"
#include "support/fixture_app.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <xcb/xcb.h>

namespace {

using access_test::ScratchFolder;
using desktop_test::start_fixture;
using fw::json;
using testing_support::FixtureApp;

constexpr const char* kBundle = "net.example.Walk";

json one_window(json controls) {
    return json::array({{{"title", "Main"}, {"controls", std::move(controls)}}});
}

constexpr std::chrono::milliseconds kUnhurriedWalk{120'000};

std::size_t longest_path(const json& result) {
    std::size_t longest = 0;
    for (const json& node : result["nodes"])
        longest = std::max(longest, node["path"].size());
    return longest;
}

TEST(Inspection, LimitsOfTheWalk) {
    ScratchFolder scratch;
    q0rv::Policy policy;
    policy.blocked_folders = {(scratch / "blocked").string()};
    std::filesystem::create_directories(scratch / "blocked");
    std::filesystem::create_directories(scratch / "open");
    const std::string blocked_url = "file://" + (scratch / "blocked" / "secret.txt").string();
    access_test::write_file(scratch / "blocked" / "secret.txt", "hidden");
    const std::string open_url = "file://localhost" + (scratch / "open").string() + "/report%20one.txt";
    std::filesystem::create_directories(scratch / "open" / "report one.txt");

    struct Case {
        std::string name;
        json controls;
        std::size_t nodes;
        bool limited, is_protected;
        std::size_t longest_path;
    };
    const std::vector<Case> cases = {
        {"400 controls list 150 nodes", {{{"type", "buttons"}, {"count", 400}, {"per_row", 20}}}, 150, true, false, 7},
        {"a child list cut at 200 is protected", {{{"type", "buttons"}, {"count", 250}}}, 150, true, true, 7},
        {"40 levels reach paths of 32 and are protected", {{{"type", "deep"}, {"depth", 40}}}, 29, false, true, 32},
        {"a document in a blocked folder hides its subtree",
         {{{"type", "label"}, {"text", "Outside"}},
          {{"type", "document"}, {"url", blocked_url}, {"controls", {{{"type", "label"}, {"text", "Inside"}}}}}},
         1,
         false,
         true,
         3},
        {"a document elsewhere and a web address pass",
         {{{"type", "document"}, {"url", open_url}, {"controls", {{{"type", "label"}, {"text", "A"}}}}},
          {{"type", "document"}, {"url", "https://example.com/"}, {"controls", {{{"type", "label"}, {"text", "B"}}}}}},
         2,
         false,
         false,
         4},
        {"a document too long to read is protected",
         {{{"type", "document"}, {"url", "file:///" + std::string(9000, 'a')}, {"controls", {{{"type", "label"}}}}}},
         0,
         false,
         true,
         0},
        {"a file address with another host is protected",
         {{{"type", "document"}, {"url", "file://elsewhere/tmp/x"}, {"controls", {{{"type", "label"}}}}}},
         0,
         false,
         true,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fixture = start_fixture(kBundle, one_window(c.controls));
        // The walk's own time bound is checked against slow applications elsewhere; here a loaded machine must not
        // end a walk of four hundred controls before the limits under test do.
        auto result = q0rv::inspect_scoped(fixture->bundle(), policy, std::nullopt, kUnhurriedWalk);
        ASSERT_TRUE(result.has_value()) << result.error();
        SCOPED_TRACE((*result)["diagnostics"].dump());
        EXPECT_EQ((*result)["nodes"].size(), c.nodes);
        EXPECT_EQ((*result)["limited"], c.limited);
        EXPECT_EQ((*result)["protected"], c.is_protected);
        EXPECT_EQ(longest_path(*result), c.longest_path);
        EXPECT_LE((*result)["diagnostics"]["visited"].get<std::uint64_t>(), 2000u);
    }
}

TEST(Inspection, AWindowsMenuBarIsWalkedAfterItsOwnControls) {
    const std::string dot = " \xC2\xB7 ";
    const std::vector<std::string> own = {"AXTextArea" + dot + "Notes", "AXButton" + dot + "Save",
                                          "AXButton" + dot + "Send"};
    struct Case {
        std::string name;
        int menus, items;
        bool is_protected;
    };
    const Case cases[] = {
        // Walked where it stands, the menu bar alone would fill the 150 nodes.
        {"closed menus of 180 items", 3, 60, false},
        // Walked where it stands, the menu bar would take every visit: the part of it the walk does not reach is
        // unseen part of the window.
        {"closed menus of 2,090 items", 11, 190, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fixture = start_fixture(kBundle, one_window({{{"type", "menubar"}, {"menus", c.menus}, {"items", c.items}},
                                                          {{"type", "textview"}, {"name", "Notes"}, {"text", "draft"}},
                                                          {{"type", "button"}, {"label", "Save"}},
                                                          {{"type", "button"}, {"label", "Send"}}}));
        // The application as the root, and the window as the root: paths start at different places.
        for (const std::optional<std::string>& title :
             {std::optional<std::string>(), std::optional<std::string>("Main")}) {
            SCOPED_TRACE(title.value_or("(the application)"));
            auto result = q0rv::inspect_scoped(fixture->bundle(), q0rv::Policy{}, title, kUnhurriedWalk);
            ASSERT_TRUE(result.has_value()) << result.error();
            const json& nodes = (*result)["nodes"];
            EXPECT_EQ(nodes.size(), q0rv::kMaxNodes);
            EXPECT_EQ((*result)["limited"], true);
            EXPECT_EQ((*result)["protected"], c.is_protected);
            std::vector<std::string> labels;
            for (const json& node : nodes)
                labels.push_back(node["label"]);
            // The window's own controls first, then the menu bar's items.
            ASSERT_GE(labels.size(), own.size());
            EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + own.size()), own) << nodes.dump();
            for (std::size_t index = own.size(); index < labels.size(); ++index)
                EXPECT_TRUE(labels[index].starts_with("AXMenuBarItem") || labels[index].starts_with("AXMenuItem"))
                    << labels[index];
            // Each node's path still leads to its element.
            auto node_of = [&](const std::string& label) -> const json* {
                for (const json& node : nodes)
                    if (node["label"] == label) return &node;
                return nullptr;
            };
            for (const std::string& label : {"AXButton" + dot + "Send", "AXMenuItem" + dot + "Item 0.7"}) {
                SCOPED_TRACE(label);
                const json* node = node_of(label);
                if (!node) {
                    ADD_FAILURE() << "not listed: " << nodes.dump();
                    continue;
                }
                auto done = q0rv::act_scoped(fixture->bundle(), (*node)["path"].get<std::vector<std::uint64_t>>(),
                                             label, "press", std::nullopt, q0rv::Policy{}, title);
                ASSERT_TRUE(done) << done.error();
                auto pressed = fixture->wait_for([](const json& r) { return r.value("event", "") == "pressed"; });
                ASSERT_TRUE(pressed);
                EXPECT_EQ((*pressed)["label"], label.substr(label.find(dot) + dot.size()));
            }
        }
    }
}

// Every attribute the walk reads of an element, with the error of each, and the same of its children.
json read_tree(const q0rv::AxElement& element, std::size_t depth = 0) {
    json node = json::object();
    for (const char* attribute :
         {"AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXValue", "AXSelectedText", "AXDocument"}) {
        native::desktop::AxText read = element.text(attribute);
        node[attribute] = {read.error, read.text ? json(*read.text) : json(nullptr)};
    }
    auto children = element.list("AXChildren", q0rv::kMaxChildren);
    node["children"] = json::array();
    node["error"] = children.error;
    node["total"] = children.total;
    if (depth < q0rv::kMaxPathLength)
        for (const q0rv::AxElement& child : children.elements)
            node["children"].push_back(read_tree(child, depth + 1));
    return node;
}

// Takes the PRIMARY selection from whoever holds it, as any program on the display may when it selects text.
void take_primary_selection() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection));
    xcb_set_selection_owner(connection, XCB_NONE, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
    // A round trip: the server has handled the request, and told the owner, before the test goes on.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

TEST(Inspection, AWindowReadInBulkReadsAsItsElementsAnswerOneByOne) {
    auto fixture = start_fixture(kBundle, one_window({{{"type", "label"}, {"text", "Hello"}},
                                                      {{"type", "entry"}, {"name", "Name"}, {"text", "Ada"}},
                                                      {{"type", "password"}, {"name", "Secret"}},
                                                      {{"type", "check"}, {"label", "Agree"}},
                                                      {{"type", "textview"}, {"name", "Notes"}, {"text", "two\nlines"}},
                                                      {{"type", "document"},
                                                       {"url", "https://example.com/"},
                                                       {"controls", {{{"type", "button"}, {"label", "Inner"}}}}},
                                                      {{"type", "buttons"}, {"count", 12}, {"per_row", 4}}}));
    q0rv::AxElement application = q0rv::target(fixture->bundle()).value();
    q0rv::AxElement window = q0rv::children(application).elements.at(0);
    for (const q0rv::AxElement& root : {application, window}) {
        // Another program on the display may select text at any moment: the entry keeps its own selection.
        take_primary_selection();
        json asked = read_tree(root);
        take_primary_selection();
        json read = read_tree(root.read_in_bulk(q0rv::kMaxVisits));
        EXPECT_EQ(read, asked);
        EXPECT_NE(asked.dump().find("Inner"), std::string::npos) << "the walk did not reach the document";
        // The entry selects its text when it takes the focus.
        EXPECT_NE(asked.dump().find(R"("AXSelectedText":[0,"Ada"])"), std::string::npos) << asked.dump();
    }
    // Read in bulk, the window asks its application for a fraction of the calls that reading it element by element
    // takes (about 20 against about 170 when measured).
    constexpr std::uint64_t kFewCalls = 60;
    {
        native::desktop::AxBudget budget(std::chrono::minutes(2), kFewCalls);
        read_tree(window.read_in_bulk(q0rv::kMaxVisits));
        EXPECT_FALSE(budget.ran_out());
    }
    {
        native::desktop::AxBudget budget(std::chrono::minutes(2), kFewCalls);
        read_tree(window);
        EXPECT_TRUE(budget.ran_out());
    }
}

TEST(Inspection, TextsAreCutToTheirLimits) {
    std::string long_value(1000, 'x');
    long_value.replace(0, 2, "\xC3\xA9"); // a two-byte character counts once
    auto fixture = start_fixture(kBundle, one_window({{{"type", "entry"}, {"name", "Long"}, {"text", long_value}},
                                                      {{"type", "label"}, {"text", std::string(9000, 'y')}}}));
    auto result = q0rv::inspect_scoped(fixture->bundle(), q0rv::Policy{}, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    const json& nodes = (*result)["nodes"];
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]["value"], long_value.substr(0, 301));
    // Text that does not fit the attribute buffer reads as empty, in the value and in the label alike.
    EXPECT_EQ(nodes[1]["value"], "");
    EXPECT_EQ(nodes[1]["label"], "AXStaticText \xC2\xB7 ");
}

TEST(Inspection, WindowsAreChosenByExactTitle) {
    auto fixture =
        start_fixture(kBundle, json::array({{{"title", "Twin"}, {"controls", {{{"type", "label"}, {"text", "1"}}}}},
                                            {{"title", "Twin"}, {"controls", {{{"type", "label"}, {"text", "2"}}}}},
                                            {{"title", "Solo"}, {"controls", {{{"type", "label"}, {"text", "3"}}}}}}));
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto application = q0rv::target(fixture->bundle());
        if (application && q0rv::children(*application).elements.size() >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    struct Case {
        std::string title;
        std::string message; // empty: found
    };
    const Case cases[] = {
        {"Solo", ""},
        {"Twin", "More than one window has the approved title."},
        {"twin", "The approved window is not available."},
        {"Solo ", "The approved window is not available."},
        {"SOLO", "The approved window is not available."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto checked = q0rv::validate_scope(fixture->bundle(), c.title);
        EXPECT_EQ(checked ? "" : checked.error(), c.message);
        auto inspected = q0rv::inspect_scoped(fixture->bundle(), q0rv::Policy{}, c.title);
        EXPECT_EQ(inspected ? "" : inspected.error(), c.message);
        if (inspected) {
            EXPECT_EQ((*inspected)["diagnostics"]["windows"], 1);
            EXPECT_FALSE((*inspected)["diagnostics"].contains("listedWindows"));
            ASSERT_EQ((*inspected)["nodes"].size(), 1u);
            // The window is the root: the label sits below its box.
            EXPECT_EQ((*inspected)["nodes"][0]["path"], json::array({0, 0}));
            EXPECT_EQ((*inspected)["nodes"][0]["value"], "3");
        }
    }
}

TEST(Inspection, ApplicationChildrenAreDistinctWindowsFocusedFirst) {
    auto fixture = start_fixture(kBundle, json::array({{{"title", "One"}}, {{"title", "Two"}}, {{"title", "Three"}}}));
    std::vector<q0rv::AxElement> windows;
    for (int attempt = 0; attempt < 100 && windows.size() < 3; ++attempt) {
        windows = q0rv::children(q0rv::target(fixture->bundle()).value()).elements;
        if (windows.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(windows.size(), 3u);
    for (std::size_t i = 0; i < windows.size(); ++i)
        for (std::size_t j = i + 1; j < windows.size(); ++j)
            EXPECT_FALSE(windows[i] == windows[j]);
    auto application = q0rv::target(fixture->bundle()).value();
    if (auto focused = application.element("AXFocusedWindow")) {
        EXPECT_TRUE(windows.front() == *focused);
    }
    auto inspected = q0rv::inspect_scoped(fixture->bundle(), q0rv::Policy{}, std::nullopt);
    ASSERT_TRUE(inspected.has_value());
    EXPECT_EQ((*inspected)["diagnostics"]["windows"], 3);
    EXPECT_EQ((*inspected)["diagnostics"]["listedWindows"], 3);
}

TEST(Inspection, AnApplicationThatDoesNotAnswerGivesAProtectedPartialResult) {
    auto fixture = start_fixture(kBundle, one_window({{{"type", "button"}, {"label", "Save"}}}));
    ASSERT_TRUE(fixture->command({{"freeze", 2500}}));
    auto started = std::chrono::steady_clock::now();
    auto result = q0rv::inspect_scoped(fixture->bundle(), q0rv::Policy{}, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["protected"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(Inspection, ActionsRecheckTheWindowAndTheDocumentsOnTheirPath) {
    ScratchFolder scratch;
    std::filesystem::create_directories(scratch / "blocked");
    q0rv::Policy policy;
    policy.blocked_folders = {(scratch / "blocked").string()};
    const std::string blocked_url = "file://" + (scratch / "blocked" / "a.txt").string();
    access_test::write_file(scratch / "blocked" / "a.txt", "hidden");
    auto fixture = start_fixture(
        kBundle, json::array({{{"title", "Editor"},
                               {"controls",
                                {{{"type", "button"}, {"label", "Save"}},
                                 {{"type", "document"},
                                  {"url", blocked_url},
                                  {"controls", {{{"type", "button"}, {"label", "Inner"}}}}}}}},
                              {{"title", "Other"}, {"controls", {{{"type", "button"}, {"label", "Save"}}}}}}));
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto application = q0rv::target(fixture->bundle());
        if (application && q0rv::children(*application).elements.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string dot = " \xC2\xB7 ";
    auto act = [&](std::vector<std::uint64_t> path, const std::string& expected) {
        auto done = q0rv::act_scoped(fixture->bundle(), path, "AXButton" + dot + expected, "press", std::nullopt,
                                     policy, std::string("Editor"));
        return done ? std::string() : done.error();
    };
    // With a title, the window is the root.
    EXPECT_EQ(act({0, 0}, "Save"), "");
    auto pressed = fixture->wait_for([](const json& r) { return r.value("event", "") == "pressed"; });
    ASSERT_TRUE(pressed);
    // The action looks its window and application up with few calls, however many applications run: on a busy
    // machine every call takes its time, and looking the window up twice over took an action's whole time (about 23
    // calls against about 50 with one application on the bus, measured, and two more for each other one).
    {
        constexpr std::uint64_t kFewCalls = 30;
        native::desktop::AxBudget counted(std::chrono::minutes(2), kFewCalls);
        EXPECT_EQ(act({0, 0}, "Save"), "");
        EXPECT_FALSE(counted.ran_out());
        EXPECT_TRUE(fixture->wait_for([](const json& r) { return r.value("event", "") == "pressed"; }));
    }
    // A control below a document in a blocked folder is refused by the folder rule, though it has no document itself.
    EXPECT_EQ(act({0, 1, 0}, "Inner"), "This folder is blocked in Settings.");
    // A second window that has taken the approved title makes the scope ambiguous.
    ASSERT_TRUE(fixture->command({{"retitle", {1, "Editor"}}}));
    EXPECT_EQ(act({0, 0}, "Save"), "More than one window has the approved title.");
    EXPECT_TRUE(fixture->reports_within(std::chrono::milliseconds(300)).empty());
}

} // namespace
