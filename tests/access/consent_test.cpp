// The consent alert's dialog process: how it is started and how its ending is read as an answer.

#include "access/access_support.h"
#include "src/shell/consent.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace access_test;

using namespace std::string_literals;

// Checks the consent prompter by running a dialog as a real child process and reading how it ends:
// exit status 0 means yes, every other ending tried here means no. Most tests put a shell script
// in the dialog's place, which leaves its arguments and open descriptors in a scratch folder for
// the test to read once `confirm` returns. Where a display is available, one test runs the real
// dialog, finds it through /proc and ends it with a signal. The last test starts no process and
// checks that an installed prompter receives the requests made through `confirm`.
constexpr auto kHangGuard = std::chrono::seconds(60);
constexpr int kInheritedDescriptor = 77;

// Each NUL ends one part, so "a\0b\0" gives {"a", "b"}. Empty parts are kept, and bytes after the
// last NUL are dropped.
std::vector<std::string> split_on_nul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(bytes.substr(start, end - start));
    return parts;
}

// A stand-in for the dialog program: records its arguments and open descriptors, then ends as told.
fs::path stand_in_dialog(const ScratchFolder& scratch, const std::string& name, const std::string& ending) {
    fs::path program = scratch / name;
    // The arguments file is emptied first, so it exists even if no argument arrives and its
    // presence proves the script ran. Each argument is ended by a NUL because the texts may
    // contain newlines. `$$` is the shell's own process, so the listing shows what the shell
    // holds, not what `ls` holds. The paths stand in single quotes and must not contain one.
    write_file(program, "#!/bin/sh\n"
                        ": > '" +
                            (scratch / "arguments").string() +
                            "'\n"
                            "for argument in \"$@\"; do printf '%s\\0' \"$argument\" >> '" +
                            (scratch / "arguments").string() +
                            "'; done\n"
                            "ls /proc/$$/fd > '" +
                            (scratch / "descriptors").string() + "'\n" + ending + "\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

TEST(ConsentDialog, DialogEndingDecidesTheAnswer) {
    struct Case {
        std::string ending;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"exit 0", true},      // "Allow once"
        {"exit 1", false},     // "Cancel", or the window closed
        {"exit 5", false},     // any other ending
        {"exit 255", false},   // the dialog could not be shown
        {"kill -9 $$", false}, // killed
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ScratchFolder scratch;
        fs::path program = stand_in_dialog(scratch, "dialog", cases[i].ending);
        EXPECT_EQ(q0rv::ZenityPrompter(program).confirm("Title", "Message"), cases[i].allowed) << cases[i].ending;
        // A program that never started also gives false, so without this check the declining cases
        // could pass without running anything.
        EXPECT_TRUE(fs::exists(scratch / "arguments")) << cases[i].ending << ": the dialog did not run";
    }
}

TEST(ConsentDialog, DialogThatCannotStartDeclines) {
    ScratchFolder scratch;
    EXPECT_FALSE(q0rv::ZenityPrompter(scratch / "missing").confirm("Title", "Message"));
    // The script would exit 0 if it were run, so a false answer shows that it was not.
    write_file(scratch / "not-executable", "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(q0rv::ZenityPrompter(scratch / "not-executable").confirm("Title", "Message"));
}

TEST(ConsentDialog, TextsReachTheDialogVerbatimAsSeparateArguments) {
    ScratchFolder scratch;
    fs::path program = stand_in_dialog(scratch, "dialog", "exit 1");
    // A descriptor the program holds open must not live on in the dialog.
    int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 0);
    // A descriptor made by `dup2` does not carry close-on-exec, so the dialog would inherit this
    // one unless the prompter prevents it.
    ASSERT_EQ(::dup2(held, kInheritedDescriptor), kInheritedDescriptor);
    ::close(held);

    // The title looks like an option and holds shell substitutions. If a shell ever evaluated it,
    // `touch` would create the "ran" file that is looked for below.
    const std::string title = "--text=-x $(touch '" + (scratch / "ran").string() + "') `id`";
    // The `s` suffix keeps the whole literal; as a plain C string it would end at the embedded
    // NUL.
    const std::string message = "App: com.example.app\nControl: <b>OK</b> & \"go\" \\n ;*\0end"s;
    EXPECT_FALSE(q0rv::ZenityPrompter(program).confirm(title, message));
    ::close(kInheritedDescriptor);

    // Only the NUL is gone, joining "*" and "end". A process argument ends at its first NUL, so
    // leaving it in would cut off the rest.
    const std::string cleaned_message = "App: com.example.app\nControl: <b>OK</b> & \"go\" \\n ;*end";
    const std::vector<std::string> expected = {
        "--question",
        "--no-markup",
        "--title=" + title,
        "--text=" + cleaned_message,
        "--ok-label=Allow once",
        "--cancel-label=Cancel",
    };
    EXPECT_EQ(split_on_nul(read_file(scratch / "arguments").value_or("")), expected);
    EXPECT_EQ(q0rv::ZenityPrompter::arguments(title, message), expected);
    EXPECT_FALSE(fs::exists(scratch / "ran"));

    std::set<int> descriptors;
    std::string listing = read_file(scratch / "descriptors").value_or("");
    for (std::size_t at = 0; at < listing.size();) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        int fd = -1;
        std::from_chars(listing.data() + at, listing.data() + end, fd);
        descriptors.insert(fd);
        at = end + 1;
    }
    // Finding the standard descriptors shows the listing was really taken; an empty one would pass
    // the next check for nothing.
    EXPECT_TRUE(descriptors.contains(0) && descriptors.contains(1) && descriptors.contains(2));
    EXPECT_FALSE(descriptors.contains(kInheritedDescriptor));
}

// The process whose parent is this one and whose program is `name`, once it has started.
std::optional<pid_t> wait_for_child(const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string pid_text = entry.path().filename().string();
            pid_t pid = 0;
            if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec != std::errc()) continue;
            // A process may end between the listing and this read; its text is then empty and the
            // entry is skipped.
            std::string stat = read_file(entry.path() / "stat").value_or("");
            // The name in parentheses may itself contain spaces or parentheses, so it runs from
            // the first "(" to the last ")".
            std::size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
            std::string comm = stat.substr(open + 1, close - open - 1);
            // In "42 (zenity) S 7 ...", `close + 2` is the state "S", and the number after the
            // next space, 7, is the parent.
            pid_t parent = std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1);
            if (parent == ::getpid() && comm == name) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TEST(ConsentDialog, RealDialogWaitsForTheUserAndClosingItDeclines) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        // Without a display the dialog cannot be shown, which counts as declined.
        EXPECT_FALSE(q0rv::ZenityPrompter().confirm("Read local files?", "Allow?"));
        return;
    }
    const std::string title = "Read local files?";
    const std::string message = "Allow Q0RV to read: /home/x/notes.txt? No data is uploaded by this action.";
    // `confirm` blocks until the dialog ends, so it runs on another thread while this one inspects
    // the process.
    auto answer = std::async(std::launch::async, [&] { return q0rv::ZenityPrompter().confirm(title, message); });

    auto dialog = wait_for_child("zenity");
    ASSERT_TRUE(dialog.has_value()) << "the dialog did not appear";
    std::vector<std::string> expected = {std::string(q0rv::ZenityPrompter::kProgram)};
    for (auto& argument : q0rv::ZenityPrompter::arguments(title, message))
        expected.push_back(argument);
    // The kernel names the process before it places its arguments: until then they read as empty.
    const fs::path cmdline = fs::path("/proc") / std::to_string(*dialog) / "cmdline";
    std::string arguments;
    // If the deadline passes, `arguments` stays empty and the comparison below fails instead of
    // the test hanging.
    for (auto deadline = std::chrono::steady_clock::now() + kHangGuard;
         (arguments = read_file(cmdline).value_or("")).empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(split_on_nul(arguments), expected);
    // Still waiting: nobody has answered.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    ::kill(*dialog, SIGTERM);
    ASSERT_EQ(answer.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(answer.get());
}

TEST(ConsentDialog, InstalledPrompterAnswersEveryConsent) {
    // Answers are used from front to back. The third request finds none left and is declined, yet
    // it is still recorded.
    auto scripted = std::make_shared<q0rv::ScriptedPrompter>(std::deque<bool>{true, false});
    q0rv::install_consent_prompter(scripted);
    EXPECT_TRUE(q0rv::confirm("One", "first"));
    EXPECT_FALSE(q0rv::confirm("Two", "second"));
    EXPECT_FALSE(q0rv::confirm("Three", "script ran out"));
    q0rv::install_consent_prompter(nullptr);
    EXPECT_EQ(scripted->requests(),
              std::vector<q0rv::ConsentRequest>({{"One", "first"}, {"Two", "second"}, {"Three", "script ran out"}}));
}

} // namespace
