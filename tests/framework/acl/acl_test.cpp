// The framework's permission data and how a resolved table decides calls of built-in commands.

#include "framework/acl.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

using fw::Acl;
using fw::Caller;
using fw::CallerContext;
using fw::Capability;
using fw::Scope;

// Pins down how permission identifiers become a table of grants, and how that table answers a
// call. Most tests build a few capabilities, turn them into an Acl through `resolved`, and put
// callers to `check`. `refusal_of` and `refused` then let a single comparison cover both a pass
// and the exact refusal text. Opening an address takes two steps, since the grants that `check`
// returns are what `check_open_url` weighs next. The manifest tests read the built-in data
// directly, and the glob test runs the pattern matcher on its own.
std::string refused(const std::string& key) {
    return "Command " + key + " not allowed by ACL";
}

// The refusal's text, or nothing when the call was let through.
template <class T> std::string refusal_of(const fw::Result<T>& result) {
    // An empty string stands for a call let through, so a failed comparison prints the unexpected
    // refusal instead of a bare true or false.
    return result ? "" : result.error();
}

// Without a second argument the web view carries its window's label: local_page("main") gives
// main/main, while local_page("main", "panel-1") keeps the two apart for the tests that tell
// window patterns from web view patterns.
Caller local_page(std::string_view window, std::string_view webview = "") {
    return {CallerContext::local, "q0rv://localhost/index.html", window, webview.empty() ? window : webview};
}

// A function that returns a value cannot use ASSERT_TRUE, so a failed resolve is recorded with
// EXPECT_TRUE and the test goes on. The error text is read only when the expectation fails.
Acl resolved(const std::vector<Capability>& capabilities) {
    auto acl = Acl::resolve(capabilities);
    EXPECT_TRUE(acl.has_value()) << acl.error();
    // The fallback is an empty Acl, which refuses every call, so the rest of the test runs on a
    // valid object instead of reading a result that holds an error.
    return acl ? std::move(*acl) : Acl{};
}

// The commands a manifest's permissions allow, read from the "allow-" permissions.
std::set<std::string> commands_of(const fw::Manifest& manifest) {
    // A set, so a command allowed by several permissions counts once. Deny lists are not read, and
    // a permission that names no command adds nothing.
    std::set<std::string> commands;
    for (const auto& [id, permission] : manifest.permissions)
        commands.insert(permission.allow.begin(), permission.allow.end());
    return commands;
}

// In these rows a group has two permissions for each command, one to allow and one to deny. The
// exception is opener, with 2 * 3 + 1 = 7, where the extra one carries only addresses.
TEST(AclManifests, EachGroupPublishesAnAllowAndADenyPermissionForEveryCommand) {
    struct Case {
        std::string key;
        std::size_t permissions;
        std::size_t commands;
        std::size_t default_members;
    };
    // The rows stand in the iteration order of the manifests, because the loop below walks both
    // together. A new group has to be inserted at its sorted place, not appended.
    const std::vector<Case> cases = {
        {"core", 0, 0, 9},           {"core:app", 32, 16, 8},
        {"core:event", 8, 4, 4},     {"core:image", 10, 5, 5},
        {"core:menu", 44, 22, 22},   {"core:path", 16, 8, 8},
        {"core:resources", 2, 1, 1}, {"core:tray", 24, 12, 12},
        {"core:webview", 36, 18, 4}, {"core:window", 158, 79, 28},
        {"deep-link", 8, 4, 1},      {"opener", 7, 3, 3},
        {"updater", 8, 4, 4},
    };
    const auto& manifests = fw::builtin_manifests();
    // Equal sizes are required before the walk: with fewer manifests than rows the iterator would
    // be read past the end.
    ASSERT_EQ(manifests.size(), cases.size());
    auto manifest = manifests.begin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(manifest->first, c.key);
        EXPECT_EQ(manifest->second.permissions.size(), c.permissions);
        EXPECT_EQ(manifest->second.default_set.size(), c.default_members);
        auto commands = commands_of(manifest->second);
        EXPECT_EQ(commands.size(), c.commands);
        for (const auto& command : commands) {
            // Commands are spelled with underscores and permission identifiers with dashes, so
            // open_url is looked up as allow-open-url and deny-open-url.
            std::string dashed = command;
            for (auto& ch : dashed)
                ch = ch == '_' ? '-' : ch;
            auto allow = manifest->second.permissions.find("allow-" + dashed);
            auto deny = manifest->second.permissions.find("deny-" + dashed);
            ASSERT_NE(allow, manifest->second.permissions.end()) << command;
            ASSERT_NE(deny, manifest->second.permissions.end()) << command;
            // Each permission of the pair must name exactly its own command and leave the opposite
            // list empty, so that picking one cannot grant or refuse something else along with it.
            EXPECT_EQ(allow->second.allow, std::vector<std::string>{command});
            EXPECT_TRUE(allow->second.deny.empty());
            EXPECT_EQ(deny->second.deny, std::vector<std::string>{command});
            EXPECT_TRUE(deny->second.allow.empty());
        }
        ++manifest;
    }
}

TEST(AclManifests, CoreDefaultGathersTheNineGroupDefaultsAndOpenerCarriesDefaultAddresses) {
    const auto& manifests = fw::builtin_manifests();
    // The vectors are compared element by element, so the order of the members counts too. Each
    // member is itself the default set of another group, which means resolving core:default has to
    // expand sets within sets.
    EXPECT_EQ(manifests.at("core").default_set,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));

    const auto& opener = manifests.at("opener");
    EXPECT_EQ(opener.default_set,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    // This permission has a scope but no command. Its four addresses name no program, and the
    // empty second list means that it refuses none.
    const auto& urls = opener.permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allow.empty());
    EXPECT_TRUE(urls.deny.empty());
    EXPECT_EQ(urls.scope, (Scope{{{"mailto:*", {}}, {"tel:*", {}}, {"http://*", {}}, {"https://*", {}}}, {}}));
}

TEST(AclResolve, UnknownOrMisusedPermissionsAreRefused) {
    struct Case {
        fw::CapabilityPermission permission;
        std::string error;
    };
    // The rows cover an unknown command, an unknown group, a set without its group and a group
    // without a permission. The last identifier does exist, but it names no command that the added
    // address entry could be tied to.
    const std::vector<Case> cases = {
        {{"core:window:allow-fly", {}}, "Permission not found: core:window:allow-fly"},
        {{"nowhere:default", {}}, "Permission not found: nowhere:default"},
        {{"default", {}}, "Permission not found: default"},
        {{"core:window", {}}, "Permission not found: core:window"},
        {{"opener:allow-default-urls", {.allow = {{"https://*", "Safari"}}}},
         "Permission names no command for its address entries: opener:allow-default-urls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.permission.identifier);
        // The capability holds just the permission under test, so the error can come from nothing
        // else.
        auto acl = Acl::resolve({Capability{.identifier = "x", .windows = {"main"}, .permissions = {c.permission}}});
        ASSERT_FALSE(acl.has_value());
        EXPECT_EQ(acl.error(), c.error);
    }
}

// The title command is reached three ways here: through core:default, through core:window:default
// and by its own permission. All of them sit in one capability and must collapse into one grant.
TEST(AclResolve, NamingAPermissionTwiceGrantsItOnce) {
    auto acl = resolved({Capability{.identifier = "x",
                                    .windows = {"main"},
                                    .permissions = {{"core:default", {}},
                                                    {"core:window:default", {}},
                                                    {"core:window:allow-title", {}},
                                                    {"opener:default", {}},
                                                    {"opener:default", {}}}}});
    for (const auto& [key, grants] : acl.table())
        EXPECT_EQ(grants.size(), 1u) << key;
    // Named twice, opener:default still leaves its four default addresses, not eight.
    EXPECT_EQ(acl.global_scopes().at("opener").allow.size(), 4u);
}

TEST(AclCheck, ARefusalOutweighsAGrantForThePagesItCovers) {
    // Both windows get the title command from the first capability, and the second takes it back
    // for main alone.
    auto acl = resolved({
        Capability{.identifier = "main", .windows = {"main", "tool"}, .permissions = {{"core:window:default", {}}}},
        Capability{.identifier = "lock-main", .windows = {"main"}, .permissions = {{"core:window:deny-title", {}}}},
    });
    // The refusal wins in main, although a grant covers that window too. It reaches neither the
    // same command in tool nor other commands in main.
    EXPECT_EQ(refusal_of(acl.check("plugin:window|title", local_page("main"))), refused("plugin:window|title"));
    EXPECT_TRUE(acl.check("plugin:window|title", local_page("tool")).has_value());
    EXPECT_TRUE(acl.check("plugin:window|is_visible", local_page("main")).has_value());
}

TEST(AclCheck, GrantsCoverOnlyTheirContextAddressesAndLabels) {
    // The first capability switches the embedded interface off and admits one site. The second
    // lists no windows, so only the web view's label can satisfy it, and it names no remote
    // addresses.
    auto acl = resolved({
        Capability{.identifier = "tools-site",
                   .windows = {"main"},
                   .local = false,
                   .remote_urls = {"https://tools.example/*"},
                   .permissions = {{"core:event:allow-listen", {}}}},
        Capability{.identifier = "panels", .webviews = {"panel-*"}, .permissions = {{"core:event:allow-emit", {}}}},
    });
    struct Case {
        std::string key;
        Caller caller;
        bool granted;
    };
    const std::vector<Case> cases = {
        {"plugin:event|listen", {CallerContext::remote, "https://tools.example/page", "main", "main"}, true},
        {"plugin:event|listen", {CallerContext::remote, "https://tools.example.evil/page", "main", "main"}, false},
        {"plugin:event|listen", {CallerContext::remote, "https://other.example/", "main", "main"}, false},
        {"plugin:event|listen", {CallerContext::remote, "https://tools.example/page", "other", "other"}, false},
        // The same label from the embedded interface is another context.
        {"plugin:event|listen", local_page("main"), false},
        {"plugin:event|emit", local_page("main", "panel-1"), true},
        {"plugin:event|emit", local_page("anything", "panel-"), true},
        {"plugin:event|emit", local_page("panel-1", "main"), false},
        {"plugin:event|emit", {CallerContext::remote, "https://tools.example/page", "main", "panel-1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " from " + std::string(c.caller.url) + " in " + std::string(c.caller.window_label) + "/" +
                     std::string(c.caller.webview_label));
        EXPECT_EQ(refusal_of(acl.check(c.key, c.caller)), c.granted ? "" : refused(c.key));
    }
}

TEST(AclCheck, AnEmptyTableRefusesEveryCallAndEveryAddress) {
    // A default-made table has no grants and no addresses, so whatever is not listed is refused,
    // with or without the "plugin:" prefix.
    Acl acl;
    for (std::string key : {"plugin:event|listen", "plugin:opener|open_url", "computer_start"}) {
        EXPECT_EQ(refusal_of(acl.check(key, local_page("main"))), refused(key));
    }
    EXPECT_EQ(refusal_of(acl.check_open_url({}, "https://example.com", std::nullopt)),
              "Not allowed to open url https://example.com");
}

TEST(AclOpenUrl, EntriesOfACapabilityBindOnlyThePagesItCovers) {
    auto acl = resolved({
        Capability{
            .identifier = "main",
            .windows = {"main"},
            .permissions = {{"opener:default", {}},
                            {"opener:allow-open-url",
                             {.allow = {{"https://*", "Firefox"}}, .deny = {{"https://blocked.example/*", {}}}}}}},
        Capability{.identifier = "tool", .windows = {"tool"}, .permissions = {{"opener:default", {}}}},
    });
    // The results hold pointers to grants, not copies, so `acl` stays alive and unchanged while
    // the rows below use them.
    auto main_grants = acl.check("plugin:opener|open_url", local_page("main"));
    auto tool_grants = acl.check("plugin:opener|open_url", local_page("tool"));
    ASSERT_TRUE(main_grants.has_value());
    ASSERT_TRUE(tool_grants.has_value());

    struct Case {
        std::vector<const fw::Grant*> grants;
        std::string url;
        std::optional<std::string> app;
        bool allowed;
    };
    // With Firefox only main passes, through its own entry. The default addresses name no program,
    // so they serve only calls that name none, which is why tool is refused in the second row.
    const std::vector<Case> cases = {
        {*main_grants, "https://example.com/", "Firefox", true},
        {*tool_grants, "https://example.com/", "Firefox", false},
        {*main_grants, "https://example.com/", std::nullopt, true},
        {*tool_grants, "https://example.com/", std::nullopt, true},
        // A refusal of the main window's own scope outweighs the opener's default addresses there, and only there.
        {*main_grants, "https://blocked.example/x", std::nullopt, false},
        {*tool_grants, "https://blocked.example/x", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " with " + c.app.value_or("(none)"));
        // The view borrows the row's string, which outlives the call. A row without a program
        // stays nullopt, which is not the same as an empty name.
        std::optional<std::string_view> app;
        if (c.app) app = *c.app;
        EXPECT_EQ(acl.check_open_url(c.grants, c.url, app).has_value(), c.allowed);
    }
}

TEST(Glob, StarMatchesAnyRunAndEverythingElseMatchesItself) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    // "a*b*c" matches "abcbc" only if the second star stretches over "cb", so stopping at the
    // first c would be wrong. Case counts, the whole text must match, and "?" and brackets are
    // ordinary characters. In the last row no length of the star helps across 10000 characters.
    const std::vector<Case> cases = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "Main", false},
        {"main", "", false},
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "any/thing at all", true},
        {"https://*", "https://example.com/a/b?c#d", true},
        {"https://*", "https://", true},
        {"https://*", "HTTPS://example.com", false},
        {"https://*", "http://example.com", false},
        {"https://*", " https://example.com", false},
        {"mailto:*", "mailto:someone@example.com", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "abcbc", true},
        {"a*b*c", "acb", false},
        {"*.example/*", "https://tools.example/x", true},
        {"*.example/*", "https://tools.example", false},
        {"a**b", "ab", true},
        {"?", "a", false},
        {"[a]", "a", false},
        {"[a]", "[a]", true},
        {"*a", std::string(10000, 'b'), false},
    };
    for (const auto& c : cases) {
        // The text is cut to 40 characters in the trace so that the 10000-character row does not
        // flood a failure report.
        SCOPED_TRACE("'" + c.pattern + "' vs '" + c.text.substr(0, 40) + "'");
        EXPECT_EQ(fw::glob_match(c.pattern, c.text), c.matches);
    }
}

} // namespace
