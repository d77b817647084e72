// Which application "Open Calendar" starts, among desktop entries of the test's own: each case runs the probe in a
// process of its own whose desktop folders hold only that case's entries. Every entry runs a script that writes its
// name, so the test sees what started.

#include "support/scratch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Generous: the probe and the scripts it starts may wait for a busy machine, never for anything of their own.
constexpr auto kSettleLimit = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

struct Entry {
    std::string name;
    std::string categories;
    bool handles_calendar_files = false;
    bool hidden = false;
};

// A word processor that registers for every text type, calendar files among them.
const Entry kEditor{"editor", "Office;WordProcessor;X-CalendarImport;", true, false};
const Entry kCalendar{"calendar", "Office;Calendar;", true, false};
const Entry kPlanner{"planner", "Utility;Calendar;", false, false};
const Entry kAgenda{"agenda", "GTK;Calendar", true, false};
const Entry kReminders{"reminders", "Utility;Calendar;", true, true};

std::string entry_id(const Entry& entry) {
    return "q0rv-test-" + entry.name + ".desktop";
}

// The desktop of one case: its entries, the default handler of calendar files, and the script every entry runs.
void write_desktop(const fs::path& root, const std::vector<Entry>& entries, const Entry& default_handler) {
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    const fs::path script = root / "mark";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << (root / "started").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    for (const Entry& entry : entries) {
        std::ofstream file(root / "data" / "applications" / entry_id(entry));
        file << "[Desktop Entry]\nType=Application\nName=Test " << entry.name << "\nExec=" << script.string() << " "
             << entry.name << "\nCategories=" << entry.categories << "\n";
        if (entry.handles_calendar_files) file << "MimeType=text/plain;text/calendar;\n";
        if (entry.hidden) file << "NoDisplay=true\n";
    }
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\ntext/calendar=" << entry_id(default_handler) << "\n";
}

// This process's environment with the desktop folders pointed into `root` and nowhere else.
std::vector<std::string> probe_environment(const fs::path& root) {
    const std::vector<std::pair<std::string, fs::path>> folders = {
        {"XDG_DATA_HOME", root / "data"},
        {"XDG_DATA_DIRS", root / "none"},
        {"XDG_CONFIG_HOME", root / "config"},
        {"XDG_CONFIG_DIRS", root / "none"},
    };
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        const bool replaced =
            std::ranges::any_of(folders, [&](const auto& folder) { return text.starts_with(folder.first + "="); });
        if (!replaced) environment.push_back(text);
    }
    for (const auto& [name, path] : folders)
        environment.push_back(name + "=" + path.string());
    return environment;
}

// Runs the probe and waits until it and everything it started have ended: the probe's exit status, or nullopt when
// it did not end normally or something it started outlived the limit.
std::optional<int> run_probe(const fs::path& root) {
    // Whatever the probe starts is handed to this process when the probe ends, so it can be waited for.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::nullopt;
    std::vector<std::string> environment = probe_environment(root);
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = CALENDAR_OPEN_PROBE;
    char* argv[] = {program.data(), nullptr};
    const pid_t probe = fork();
    if (probe < 0) return std::nullopt;
    if (probe == 0) {
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(probe, &status, 0) != probe) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    for (;;) {
        const pid_t ended = waitpid(-1, nullptr, WNOHANG);
        if (ended < 0 && errno == ECHILD) break;
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (ended == 0) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

std::vector<std::string> started(const fs::path& root) {
    std::vector<std::string> names;
    std::ifstream in(root / "started");
    for (std::string line; std::getline(in, line);)
        names.push_back(line);
    std::ranges::sort(names);
    return names;
}

TEST(CalendarOpening, AHandlerOfCalendarFilesStartsOnlyWhenItIsACalendarApplication) {
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        Entry default_handler;
        bool opened;
        std::vector<std::string> started;
    };
    const std::vector<Case> cases = {
        {"an editor is the default and a calendar application handles calendar files",
         {kEditor, kCalendar},
         kEditor,
         true,
         {"calendar"}},
        {"an editor is the default and the calendar application names no file types",
         {kEditor, kPlanner},
         kEditor,
         true,
         {"planner"}},
        {"the default is a calendar application beside another",
         {kEditor, kCalendar, kAgenda},
         kAgenda,
         true,
         {"agenda"}},
        {"only the editor", {kEditor}, kEditor, false, {}},
        {"the only calendar application is hidden from menus", {kEditor, kReminders}, kEditor, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::ScratchFolder scratch;
        write_desktop(scratch.path(), c.entries, c.default_handler);
        const std::optional<int> status = run_probe(scratch.path());
        ASSERT_TRUE(status) << "the probe failed, or what it started did not end";
        EXPECT_EQ(*status, c.opened ? 0 : 1);
        EXPECT_EQ(started(scratch.path()), c.started);
    }
}

} // namespace
