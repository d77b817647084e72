/*
 * Puts a yes-or-no question to the installed prompter, or to a zenity process when none is
 * installed, and turns the outcome into a bool. The dialog path builds the arguments, spawns the
 * program and reads its exit status; a failure at any of these steps comes back as false. The
 * scripted and held prompters take their answers from other code instead, each under its own
 * mutex.
 */
#include "src/shell/consent.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace q0rv {

namespace {

constexpr int kAllowedExitStatus = 0; // the dialog's OK button

// An argument ends at its first NUL when passed to a program, so "a", NUL, "b" would show as "a";
// dropping the NUL keeps "ab".
std::string without_nul(std::string_view text) {
    std::string cleaned(text);
    std::erase(cleaned, '\0');
    return cleaned;
}

// Owns the spawn attributes so every way out releases them.
class SpawnActions {
public:
    SpawnActions() { ready_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ready_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // The dialog reads nothing and its answer is its exit status, so its standard input and output go nowhere.
    // Descriptors the program holds open (sockets, database files) must not live on in the dialog.
    bool prepare() {
        // The child performs these in the order added: descriptors 0 and 1 open on /dev/null, then
        // everything from 3 up closes. Standard error, 2, stays inherited.
        return ready_ && posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ready_ = false;
};

std::mutex prompter_mutex;
std::shared_ptr<ConsentPrompter> installed_prompter; // guarded by prompter_mutex; null means the dialog

} // namespace

ZenityPrompter::ZenityPrompter(std::filesystem::path program, std::string ok_label)
    : program_(std::move(program)), ok_label_(std::move(ok_label)) {}

std::vector<std::string> ZenityPrompter::arguments(std::string_view title, std::string_view message,
                                                   std::string_view ok_label) {
    // Each option carries its value after "=", so a text that begins with "-" stays a value.
    return {
        "--question",
        "--no-markup",
        "--title=" + without_nul(title),
        "--text=" + without_nul(message),
        "--ok-label=" + without_nul(ok_label),
        "--cancel-label=" + std::string(kCancelLabel),
    };
}

bool ZenityPrompter::confirm(std::string_view title, std::string_view message) {
    std::vector<std::string> argument_texts = arguments(title, message, ok_label_);
    std::string program = program_.string();
    // The pointers lead into `program` and `argument_texts`, so neither may change or go away
    // before posix_spawn returns.
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& argument : argument_texts)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    SpawnActions actions;
    if (!actions.prepare()) return false;
    pid_t child = 0;
    // A program that turns out not to run only after the child exists ends that child with status
    // 127, which the exit check below also reads as a refusal.
    if (posix_spawn(&child, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) return false;

    int status = 0;
    pid_t waited = 0;
    // A signal can interrupt the wait while the dialog is still up; giving up then would lose the
    // answer and leave the child unreaped.
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // `status` is still 0 after a failed wait, and 0 reads as a normal exit with the OK answer, so
    // this test must come before the one below.
    if (waited != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == kAllowedExitStatus;
}

void install_consent_prompter(std::shared_ptr<ConsentPrompter> prompter) {
    std::lock_guard lock(prompter_mutex);
    installed_prompter = std::move(prompter);
}

bool confirm(std::string_view title, std::string_view message) {
    std::shared_ptr<ConsentPrompter> prompter;
    {
        // The lock covers only the copy, since holding it while the user decides would stall every
        // install and every other confirmation. The copied pointer keeps the prompter alive if it
        // is replaced meanwhile.
        std::lock_guard lock(prompter_mutex);
        prompter = installed_prompter;
    }
    if (!prompter) prompter = std::make_shared<ZenityPrompter>();
    return prompter->confirm(title, message);
}

bool ScriptedPrompter::confirm(std::string_view title, std::string_view message) {
    std::lock_guard lock(mutex_);
    // Recorded before the script is consulted, so a question declined for want of an answer is
    // still listed.
    requests_.push_back({std::string(title), std::string(message)});
    if (answers_.empty()) return false;
    bool answer = answers_.front();
    answers_.pop_front();
    return answer;
}

void ScriptedPrompter::add_answer(bool answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

std::vector<ConsentRequest> ScriptedPrompter::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HeldPrompter::confirm(std::string_view title, std::string_view message) {
    std::unique_lock lock(mutex_);
    open_ = ConsentRequest{std::string(title), std::string(message)};
    changed_.notify_all();
    // Waiting releases the mutex, which lets `answer` and `wait_for_question` in. An answer given
    // beforehand ends the wait at once.
    changed_.wait(lock, [this] { return answer_.has_value(); });
    bool allow = *answer_;
    // Left in place, this answer would also settle the next question.
    answer_.reset();
    open_.reset();
    changed_.notify_all();
    return allow;
}

void HeldPrompter::answer(bool allow) {
    std::lock_guard lock(mutex_);
    // One answer is kept at a time: `answer(true)` then `answer(false)` before a question comes
    // gives false.
    answer_ = allow;
    changed_.notify_all();
}

} // namespace q0rv
