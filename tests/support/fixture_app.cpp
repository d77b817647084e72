/*
 * Runs a program as a child process and talks to it over two pipes, with one JSON value per line:
 * commands go to its standard input, reports come from its standard output. The constructor
 * registers a desktop entry, starts the child and blocks until it reports "ready" or the limit
 * passes. All reading goes through next_report, which keeps unfinished input in a shared buffer,
 * so a report taken by one wait is gone for the next. The destructor kills and reaps the child,
 * then removes the entry if this object wrote it.
 */
#include "support/fixture_app.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace testing_support {

namespace {

// The product's own tests may turn the accessibility bridge off for speed; the fixture must have it.
std::vector<std::string> fixture_environment() {
    std::vector<std::string> variables;
    // The 13 characters compared include the "=", so a variable whose name merely starts the same
    // way is kept. The entries are copied, and this process's own environment stays as it is.
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "NO_AT_BRIDGE=", 13) != 0) variables.emplace_back(*entry);
    return variables;
}

// Writes the entry that makes `bundle` an installed application, unless one of that name is there already; answers
// the path it wrote.
std::string register_entry(const std::string& bundle, const std::string& program) {
    if (bundle.empty()) return {};
    std::filesystem::path folder = user_applications_folder();
    std::filesystem::path path = folder / (bundle + ".desktop");
    std::error_code error;
    // The empty answer also tells the destructor that there is nothing to delete, so an entry the
    // test wrote itself survives.
    if (std::filesystem::exists(path, error)) return {};
    std::filesystem::create_directories(folder, error);
    // Written aside and renamed in, so the desktop never reads half an entry.
    std::filesystem::path partial = folder / ("." + bundle + ".partial");
    {
        // The inner block closes the file before the rename, so the complete text is written out
        // by then.
        std::ofstream out(partial, std::ios::trunc);
        out << "[Desktop Entry]\nType=Application\nName=Fixture\nNoDisplay=true\nExec=" << program << "\n";
        if (!out.good()) return {};
    }
    std::filesystem::rename(partial, path, error);
    return error ? std::string() : path.string();
}

} // namespace

std::string user_applications_folder() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored: "/tmp/d" gives "/tmp/d/applications", while "tmp/d"
    // falls through to HOME.
    if (data_home && data_home[0] == '/') return std::string(data_home) + "/applications";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/applications";
}

// The process id separates test processes running side by side, the counter separates calls within
// one. In process 4242 the stem "a.b" gives "a.b.p4242n0", then "a.b.p4242n1".
std::string unique_fixture_bundle(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + ".p" + std::to_string(::getpid()) + "n" + std::to_string(counter.fetch_add(1));
}

FixtureApp::FixtureApp(const std::string& program, const nlohmann::json& description,
                       std::chrono::milliseconds ready_limit)
    : bundle_(description.value("id", "")) {
    // Written before the child starts, so the application already counts as installed when it
    // comes up. The early returns below leave ready_ false, which is how a test learns that the
    // start failed.
    if (description.value("entry", true)) entry_path_ = register_entry(bundle_, program);
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; dup2 clears the flag on the
    // copies that become its standard input and output.
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    fw::Fd child_input(to_child[0]);
    input_.reset(to_child[1]);
    output_.reset(from_child[0]);
    fw::Fd child_output(from_child[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_input.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_output.get(), STDOUT_FILENO);
    // Added to a copy, so "commands" is true whatever the description says and the caller's object
    // is unchanged.
    nlohmann::json with_commands = description;
    with_commands["commands"] = true;
    std::string text = with_commands.dump();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), text.data(), nullptr};
    std::vector<std::string> variables = fixture_environment();
    // These pointers lead into `variables`, which must stay alive and unchanged until posix_spawn
    // has returned.
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return;
    pid_ = child;
    ready_ = wait_for([](const nlohmann::json& report) { return report.value("event", "") == "ready"; }, ready_limit)
                 .has_value();
}

FixtureApp::~FixtureApp() {
    // The check matters: kill with -1 would signal every process this user may signal. SIGKILL
    // cannot be ignored, so even a hung child ends and the wait below finishes.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!entry_path_.empty()) ::unlink(entry_path_.c_str());
}

// Hands out lines already in the buffer before looking at the clock, so a report that has been
// received is returned even after the deadline.
std::optional<nlohmann::json> FixtureApp::next_report(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // After reading {"event":"a"} with its newline and then {"ev, the first line is returned
        // and {"ev stays until the rest arrives.
        std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            // Output that is not JSON is skipped instead of ending the wait.
            if (parsed.is_discarded()) continue;
            return parsed;
        }
        // Worked out afresh on each round, so interrupted calls and partial lines do not stretch
        // the limit. Less than one millisecond left rounds down to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !output_) return std::nullopt;
        pollfd waiting{output_.get(), POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // After end of file or a read error, later calls return at once instead of polling a
            // dead pipe.
            output_.reset();
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<nlohmann::json> FixtureApp::wait_for(const std::function<bool(const nlohmann::json&)>& accept,
                                                   std::chrono::milliseconds limit) {
    // One deadline covers all the reports looked at, so a stream of unwanted ones cannot prolong
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto report = next_report(deadline))
        if (accept(*report)) return report;
    return std::nullopt;
}

std::vector<nlohmann::json> FixtureApp::reports_within(std::chrono::milliseconds limit) {
    std::vector<nlohmann::json> reports;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Uses up the whole limit even when reports came early, unless the output ends or fails first.
    while (auto report = next_report(deadline))
        reports.push_back(std::move(*report));
    return reports;
}

bool FixtureApp::command(const nlohmann::json& command, std::chrono::milliseconds limit) {
    if (!input_) return false;
    // dump() without indentation escapes line breaks inside strings, so a command always takes
    // exactly one line.
    std::string line = command.dump() + "\n";
    if (::write(input_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    // Reports that arrive before "done" are dropped by this wait, so a test cannot collect them
    // afterwards.
    return wait_for([](const nlohmann::json& report) { return report.value("event", "") == "done"; }, limit)
        .has_value();
}

} // namespace testing_support
