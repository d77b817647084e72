// Start-up: guest mode from the command line, the main-window check, the context and how start-up fails.

#include "build_settings.h"
#include "interface_files.h"
#include "src/shell/context.h"
#include "src/shell/dispatch.h"
#include "src/shell/main_window.h"
#include "src/shell/startup.h"

#include <array>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Finished {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs `program` with exactly `argv` (argv[0] included) and collects what it printed.
Finished run_with(const std::string& program, const std::vector<std::string>& argv) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> raw;
    for (const auto& argument : argv)
        raw.push_back(const_cast<char*>(argument.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    Finished finished;
    auto drain = [](int fd, std::string& into) {
        char buffer[4096];
        for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;)
            into.append(buffer, count);
        close(fd);
    };
    drain(out[0], finished.output);
    drain(err[0], finished.errors);
    int status = 0;
    waitpid(pid, &status, 0);
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

} // namespace

TEST(GuestMode, OnlyTheExactFlagAnywhereOnTheCommandLineCounts) {
    struct Case {
        std::vector<std::string> argv;
        bool guest;
    };
    const Case cases[] = {
        {{"q0rv"}, false},
        {{"q0rv", "--guest"}, true},
        {{"q0rv", "--guest", "--guest"}, true},
        {{"q0rv", "zovezarevude://auth/callback", "--guest"}, true},
        {{"--guest"}, true}, // the program's own path
        {{"q0rv", "--Guest"}, false},
        {{"q0rv", "--GUEST"}, false},
        {{"q0rv", "-guest"}, false},
        {{"q0rv", "--guest=1"}, false},
        {{"q0rv", "--guest "}, false},
        {{"q0rv", "\xff\xfe", "--guest"}, true},
    };
    for (const Case& c : cases) {
        Finished finished = run_with(GUEST_PROBE, c.argv);
        ASSERT_EQ(finished.status, 0);
        EXPECT_EQ(finished.output, c.guest ? "guest\n" : "regular\n") << c.argv.back();
    }
}

TEST(MainWindowCheck, OnlyTheMainWindowShowingTheEmbeddedInterfacePasses) {
    struct Case {
        const char* label;
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"main", "q0rv://localhost/index.html", true},
        {"main", "q0rv://localhost/index.html?preview=1&panel=tandrel-os", true},
        {"main", "q0rv://localhost:8080/other#part", true},
        {"main", "q0rv://user:secret@localhost/", true},
        {"main", "https://localhost/index.html", false},
        {"main", "https://example.com/", false},
        {"brisel-page-1", "q0rv://localhost/index.html", false},
        {"Main", "q0rv://localhost/index.html", false},
        {"main", "q0rv://example.com/index.html", false},
        {"main", "q0rv://localhost.evil/index.html", false},
        {"main", "q0rv:/index.html", false},
    };
    for (const Case& c : cases) {
        auto url = fw::Url::parse(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(q0rv::allowed_origin(c.label, *url), c.allowed) << c.label << " " << c.url;
    }
}

TEST(ApplicationContext, HoldsTheBuildsConstants) {
    fw::Context context = q0rv::build_context(q0rv_embedded_files());
    EXPECT_EQ(context.product_name, "Q0RV");
    EXPECT_EQ(context.version_text, "2.0.11");
    EXPECT_EQ(context.package.version.to_string(), "2.0.11");
    EXPECT_EQ(context.package.description, "Quorv AI Tandrel for macOS");
    EXPECT_TRUE(context.identifier.ends_with(".tandrel.v2"));
    ASSERT_EQ(context.windows.size(), 1u);
    const fw::WindowConfig& main = context.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.width, 1440);
    EXPECT_EQ(main.height, 960);
    EXPECT_EQ(main.min_width, 512);
    EXPECT_EQ(main.min_height, 500);
    EXPECT_TRUE(main.center && main.transparent && main.hidden_title && main.title_bar_overlay && main.visible);
    EXPECT_FALSE(main.incognito || main.devtools);
    EXPECT_EQ(context.plugin_settings.at("deep-link"), (fw::json{{"desktop", {{"schemes", {"zovezarevude"}}}}}));
    EXPECT_EQ(context.window_icon_rgba.size(), 4096u);
    EXPECT_EQ(context.page_scripts.size(), 4u);
    ASSERT_TRUE(context.assets);
    EXPECT_TRUE(context.assets->get("/index.html").has_value());
    // The default build names no release host and key, so it carries no updater settings.
    EXPECT_FALSE(q0rv::has_updater_entry(context));
}

TEST(ApplicationContext, TheUpdaterEntryNeedsBothAReleaseHostAndAKey) {
    struct Case {
        std::string_view host, key;
        bool entry;
    };
    const Case cases[] = {
        {"releases.example.com", "RWQkey", true},
        {"releases.example.com", "", false},
        {"", "RWQkey", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "host '" << c.host << "', key '" << c.key << "'");
        fw::Context context = q0rv::build_context(q0rv_embedded_files(), q0rv::ReleaseSource{c.host, c.key});
        ASSERT_EQ(q0rv::has_updater_entry(context), c.entry);
        if (!c.entry) continue;
        EXPECT_EQ(context.plugin_settings.at("updater"),
                  (fw::json{{"endpoints", {"https://releases.example.com/releases/macos/latest.json"}},
                            {"pubkey", "RWQkey"},
                            {"requireSignedVersion", true}}));
    }
}

TEST(ApplicationContext, GuestModeEditsOnlyTheMainWindowsPageAndPrivacy) {
    fw::Context context = q0rv::build_context(q0rv_embedded_files());
    fw::WindowConfig before = context.windows[0];
    q0rv::apply_guest_mode(context);
    const fw::WindowConfig& after = context.windows[0];
    EXPECT_TRUE(after.incognito);
    EXPECT_EQ(after.url, "index.html?preview=1&panel=tandrel-os");
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.title, before.title);
    EXPECT_EQ(after.transparent, before.transparent);

    fw::Context without_main = q0rv::build_context(q0rv_embedded_files());
    without_main.windows[0].label = "other";
    q0rv::apply_guest_mode(without_main);
    EXPECT_FALSE(without_main.windows[0].incognito);
    EXPECT_EQ(without_main.windows[0].url, "index.html");
}

TEST(StartUp, AContextThatFailsToBuildEndsWithStatus101AndNoWindow) {
    int errors[2];
    ASSERT_EQ(pipe(errors), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(errors[1], 2);
        std::array<char*, 2> argv{const_cast<char*>("q0rv"), nullptr};
        q0rv::start(1, argv.data(), []() -> fw::Context { throw std::runtime_error("broken constant"); });
        _exit(0); // not reached: start-up ends the process
    }
    close(errors[1]);
    std::string printed;
    char buffer[1024];
    for (ssize_t count; (count = read(errors[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, count);
    close(errors[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_NE(printed.find("panicked during creation"), std::string::npos) << printed;
    EXPECT_NE(printed.find("broken constant"), std::string::npos) << printed;
}

TEST(ApplicationContext, TheSessionKeysOfTheBuildAreTheInterfaces) {
    auto files = q0rv_embedded_files();
    auto script = files->get("/session-keys.js");
    ASSERT_TRUE(script.has_value());
    std::string text(script->begin(), script->end());
    std::string_view keys = q0rv::build::kSessionKeys;
    int found = 0;
    for (std::size_t start = 0; start <= keys.size();) {
        std::size_t end = std::min(keys.find(';', start), keys.size());
        std::string key(keys.substr(start, end - start));
        EXPECT_NE(text.find("'" + key + "'"), std::string::npos) << key;
        ++found;
        start = end + 1;
    }
    EXPECT_EQ(found, 2);
}

TEST(CommandTable, EveryCommandRunsWhereItsKindSaysAndNoNameRepeats) {
    // true: runs inside the dispatcher on the main thread; false: runs as a task.
    const std::map<std::string, bool> synchronous = {
        {"desktop_session", false},
        {"prepare_desktop_update", false},
        {"install_desktop_update", false},
        {"prepare_call_capture", false},
        {"show_auth_window", true},
        {"notify_tandrel_call", true},
        {"open_privacy_settings", true},
        {"desktop_callback_ready", true},
        {"system_permission_status", true},
        {"computer_start", false},
        {"computer_observe", false},
        {"computer_act", false},
        {"computer_pointer", true},
        {"computer_stop", true},
        {"access_status", true},
        {"access_update", true},
        {"access_inspect", true},
        {"access_action", true},
        {"access_file", true},
        {"ensure_computer_service", false},
        {"brisel_page", false},
        {"confirm_external_browser", false},
        {"calendar_snapshot", false},
        {"calendar_open_system", true},
        {"messages_read", true},
        {"messages_permission_status", true},
        {"workflow_capture", true},
        {"save_preview_media", false},
        {"chrome_call", false},
    };
    ASSERT_EQ(synchronous.size(), 29u);
    std::set<std::string_view> seen;
    for (const q0rv::CommandRow& row : q0rv::command_table()) {
        EXPECT_TRUE(seen.insert(row.name).second) << "twice: " << row.name;
        auto known = synchronous.find(std::string(row.name));
        ASSERT_NE(known, synchronous.end()) << "not a command of the table: " << row.name;
        EXPECT_EQ(q0rv::runs_in_dispatcher(row), known->second) << row.name;
    }
    // The areas built so far.
    for (const char* name : {"desktop_session",
                             "prepare_desktop_update",
                             "install_desktop_update",
                             "access_status",
                             "access_update",
                             "access_inspect",
                             "access_action",
                             "access_file",
                             "messages_read",
                             "messages_permission_status",
                             "chrome_call",
                             "prepare_call_capture",
                             "show_auth_window",
                             "notify_tandrel_call",
                             "open_privacy_settings",
                             "desktop_callback_ready",
                             "system_permission_status",
                             "brisel_page",
                             "confirm_external_browser",
                             "computer_start",
                             "computer_observe",
                             "computer_act",
                             "computer_pointer",
                             "computer_stop"})
        EXPECT_TRUE(seen.contains(name)) << name;
}
