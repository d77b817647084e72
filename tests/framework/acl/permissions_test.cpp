// What the product's interface may call among the framework's built-in commands, and which addresses it may open.

#include "src/shell/permissions.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using fw::Caller;
using fw::CallerContext;

// Holds the product's own permission set to an exact list, so that a command or address gained or
// lost by accident fails a test. The fixture resolves the set anew for each test. The first two
// tests compare the table's contents, the next two put commands and callers to `check`, and the
// last passes the grants from `check` on to `check_open_url`. Refusals are compared by their full
// text.
std::string refused(const std::string& key) {
    return "Command " + key + " not allowed by ACL";
}

// The one caller that the grants are meant for. The other callers in these tests differ from it in
// address, context or label, which shows what each of those parts decides.
constexpr Caller kMainInterface{CallerContext::local, "q0rv://localhost/index.html", "main", "main"};

class BuiltInPermissions : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs against
    // the empty table that `acl` starts as.
    void SetUp() override {
        auto resolved = q0rv::built_in_permissions();
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        // The table is moved out of the local result and lives as long as the fixture object,
        // which is what keeps the grants handed out by `check` usable through a test.
        acl = std::move(*resolved);
    }
    fw::Acl acl;
};

TEST_F(BuiltInPermissions, MainWindowInterfaceHoldsNinetySixCommandsUnderNinetySevenLocalGrants) {
    const auto& table = acl.table();
    // The groups of the next test add up to this: 8 app, 1 deep-link, 4 event, 5 image, 22 menu, 2
    // opener, 8 path, 1 resources, 12 tray, 4 webview and 29 window commands.
    EXPECT_EQ(table.size(), 96u);
    std::size_t grants = 0;
    for (const auto& [key, list] : table) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(key + " #" + std::to_string(i));
            ++grants;
            const auto& grant = list[i];
            // A local context together with an empty address list means that no web site is
            // covered by any grant, whatever window shows it.
            EXPECT_EQ(grant.context, CallerContext::local);
            EXPECT_TRUE(grant.remote_urls.empty());
            EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"});
            // With no web view patterns the window's label alone decides, so views placed inside
            // the main window are covered as well.
            EXPECT_TRUE(grant.webview_patterns.empty());
            // Only the second grant of open_url carries a scope, so the order of that list is part
            // of what is checked. The first grant is the plain one without entries of its own.
            bool scoped = key == "plugin:opener|open_url" && i == 1;
            EXPECT_EQ(grant.scope, scoped ? std::optional<std::uint64_t>(1) : std::nullopt);
        }
    }
    // The 96 commands have one grant each, except open_url with two, which makes 97.
    EXPECT_EQ(grants, 97u);
    EXPECT_EQ(table.at("plugin:opener|open_url").size(), 2u);
    // Nothing is denied outright, so each refusal in the tests below comes from a missing or
    // unfitting grant.
    EXPECT_TRUE(acl.denied().empty());

    // The key 1 is the number that the scoped grant of open_url carries, and this is how a grant
    // finds its addresses. The default addresses are kept apart under the group's name instead and
    // are tied to no single grant.
    EXPECT_EQ(acl.command_scopes(), (std::map<std::uint64_t, fw::Scope>{
                                        {1, {{{"https://*", "Google Chrome"}, {"https://*", "Safari"}}, {}}}}));
    EXPECT_EQ(acl.global_scopes(),
              (std::map<std::string, fw::Scope>{
                  {"opener", {{{"mailto:*", {}}, {"tel:*", {}}, {"http://*", {}}, {"https://*", {}}}, {}}}}));
}

TEST_F(BuiltInPermissions, MainWindowIsGrantedTheDefaultCommandsOfEachGroupAndWindowDragging) {
    struct Case {
        std::string group;
        std::set<std::string> commands;
    };
    // Each row is the group's complete set, compared for equality, so an additional command fails
    // just as a missing one does.
    const std::vector<Case> cases = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "framework_version"}},
        {"deep-link", {"get_current"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
          "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
          "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "scene_identifier", "theme", "title",
          // Beyond the default set: a press in a drag region of the interface moves the window.
          "start_dragging"}},
    };

    // The table is regrouped from its keys. In "plugin:window|title" the bar is at 13, so the
    // group is the 6 characters from position 7, "window", and the command is what follows the
    // bar.
    std::map<std::string, std::set<std::string>> granted;
    for (const auto& [key, grants] : acl.table()) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        auto bar = key.find('|');
        ASSERT_NE(bar, std::string::npos) << key;
        granted[key.substr(7, bar - 7)].insert(key.substr(bar + 1));
    }
    // This has to come before the loop: looking up a group that is absent with [] would add an
    // empty entry and change the size.
    EXPECT_EQ(granted.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(granted[c.group], c.commands);
        for (const auto& command : c.commands) {
            auto key = "plugin:" + c.group + "|" + command;
            // Being listed is not enough. The same command must also pass `check` for the main
            // interface, which ties the table's contents to the decision made from them.
            EXPECT_TRUE(acl.check(key, kMainInterface).has_value()) << key;
        }
    }
}

TEST_F(BuiltInPermissions, CommandsOutsideTheGrantAreRefusedToEveryPage) {
    // The last rows are near misses of granted keys: a key without a command, a group written as
    // in permission identifiers, and a trailing space. They pass only if keys are matched whole,
    // with no trimming or rewriting.
    const std::vector<std::string> keys = {
        "plugin:updater|check",
        "plugin:updater|download",
        "plugin:updater|download_and_install",
        "plugin:updater|install",
        "plugin:opener|open_path",
        "plugin:deep-link|is_registered",
        "plugin:deep-link|register",
        "plugin:deep-link|unregister",
        "plugin:app|exit",
        "plugin:app|app_hide",
        "plugin:app|app_show",
        "plugin:app|set_app_theme",
        "plugin:window|create",
        "plugin:window|show",
        "plugin:window|hide",
        "plugin:window|close",
        "plugin:window|set_size",
        "plugin:window|set_position",
        "plugin:window|set_title",
        "plugin:window|set_decorations",
        "plugin:window|start_resize_dragging",
        "plugin:webview|create_webview",
        "plugin:webview|set_webview_zoom",
        "plugin:webview|print",
        "plugin:webview|webview_close",
        "plugin:webview|webview_hide",
        "plugin:nowhere|anything",
        "plugin:window",
        "plugin:core:window|title",
        "plugin:window|title ",
    };
    // The main interface is among the callers so that a refusal there can only be due to the
    // command. With 30 keys and 4 callers this makes 120 refusals, each with the same wording
    // whoever asks.
    const std::vector<Caller> callers = {
        kMainInterface,
        {CallerContext::local, "q0rv://localhost/index.html?preview=1&panel=tandrel-os", "main", "main"},
        {CallerContext::local, "q0rv://localhost/index.html", "browser", "browser"},
        {CallerContext::remote, "https://example.com/", "main", "main"},
    };
    for (const auto& key : keys) {
        for (const auto& caller : callers) {
            SCOPED_TRACE(key + " from " + std::string(caller.url) + " in " + std::string(caller.window_label));
            auto result = acl.check(key, caller);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), refused(key));
        }
    }
}

TEST_F(BuiltInPermissions, OnlyTheInterfaceInTheMainWindowReachesGrantedCommands) {
    struct Case {
        std::string what;
        Caller caller;
        bool granted;
    };
    // For local callers the address plays no part, so a row with an empty one is still granted.
    // Labels are compared with their case, and a view labelled main gains nothing when the window
    // around it has another label.
    const std::vector<Case> cases = {
        {"main window's interface", kMainInterface, true},
        {"guest page", {CallerContext::local, "q0rv://localhost/index.html?preview=1", "main", "main"}, true},
        // A web view placed inside the main window qualifies by the window's label.
        {"interface in a child view of the main window", {CallerContext::local, "", "main", "browser-1"}, true},
        {"web site in the main window", {CallerContext::remote, "https://example.com/", "main", "main"}, false},
        {"web site in an in-app browser view",
         {CallerContext::remote, "https://example.com/", "main", "browser-1"},
         false},
        {"interface in another window", {CallerContext::local, "", "settings", "settings"}, false},
        {"interface in another window's view labelled main", {CallerContext::local, "", "other", "main"}, false},
        {"window label in another case", {CallerContext::local, "", "Main", "Main"}, false},
    };
    // Program commands have no entry: only pages that fail here are refused them (others bypass the table).
    std::vector<std::string> keys = {"computer_start", "chrome_call", "prepare_desktop_update"};
    // Adding each key of the table to the three program commands puts 99 keys to every caller, so
    // a grant with a wider reach than its neighbours cannot hide.
    for (const auto& [key, grants] : acl.table())
        keys.push_back(key);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& key : keys) {
            auto result = acl.check(key, c.caller);
            // The prefix is enough to tell the two kinds apart, since an earlier test requires it
            // of every key in the table.
            bool program_command = !key.starts_with("plugin:");
            if (c.granted && !program_command) {
                EXPECT_TRUE(result.has_value()) << key;
            } else {
                ASSERT_FALSE(result.has_value()) << key;
                EXPECT_EQ(result.error(), refused(key));
            }
        }
    }
}

TEST_F(BuiltInPermissions, OpenUrlAdmitsOnlyTheAddressesAndBrowsersOfItsScopes) {
    // The command itself must be granted before any address is weighed, and the grants returned
    // here decide which scoped entries apply.
    auto grants = acl.check("plugin:opener|open_url", kMainInterface);
    ASSERT_TRUE(grants.has_value()) << grants.error();
    // One of the two grants is plain and one has the browser entries. Without the second, each row
    // that names a browser would be refused.
    ASSERT_EQ(grants->size(), 2u);

    struct Case {
        std::string url;
        std::optional<std::string> app;
        std::string error; // empty: opened
    };
    const std::vector<Case> cases = {
        {"https://example.com/sign-in?x=1", "Google Chrome", ""},
        {"https://example.com/sign-in?x=1", "Safari", ""},
        {"https://example.com/sign-in?x=1", std::nullopt, ""},
        {"https://example.com/a", "Firefox", "Not allowed to open url https://example.com/a with Firefox"},
        {"https://example.com/a", "google chrome", "Not allowed to open url https://example.com/a with google chrome"},
        {"https://example.com/a", "SAFARI", "Not allowed to open url https://example.com/a with SAFARI"},
        {"https://example.com/a", "Safari ", "Not allowed to open url https://example.com/a with Safari "},
        {"https://example.com/a", "", "Not allowed to open url https://example.com/a with "},
        {"http://example.com/", "Safari", "Not allowed to open url http://example.com/ with Safari"},
        {"http://example.com/", "Google Chrome", "Not allowed to open url http://example.com/ with Google Chrome"},
        {"http://example.com/", std::nullopt, ""},
        {"mailto:help@example.com", std::nullopt, ""},
        {"tel:+15550100", std::nullopt, ""},
        {"mailto:help@example.com", "Safari", "Not allowed to open url mailto:help@example.com with Safari"},
        {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
        {"file:///etc/passwd", "Safari", "Not allowed to open url file:///etc/passwd with Safari"},
        {"ftp://example.com/f", std::nullopt, "Not allowed to open url ftp://example.com/f"},
        {"ftp://example.com/f", "Google Chrome", "Not allowed to open url ftp://example.com/f with Google Chrome"},
        {"HTTPS://example.com/", std::nullopt, "Not allowed to open url HTTPS://example.com/"},
        {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
        {"", std::nullopt, "Not allowed to open url "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " with " + c.app.value_or("(none)"));
        std::optional<std::string_view> app;
        // The view refers to the string inside the row, which stays in place for the whole pass of
        // the loop.
        if (c.app) app = *c.app;
        auto result = acl.check_open_url(*grants, c.url, app);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            // Stops the test here if the address was let through, because there would be no error
            // text to read on the next line.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

} // namespace
