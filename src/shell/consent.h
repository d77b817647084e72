#pragma once
// The consent alert: before a consented operation reads or changes anything, the user is asked once, with the
// buttons "Allow once" and "Cancel". The alert blocks only the calling thread and belongs to no window.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q0rv {

inline constexpr std::string_view kAllowOnceLabel = "Allow once";
inline constexpr std::string_view kCancelLabel = "Cancel";

class ConsentPrompter {
public:
    virtual ~ConsentPrompter() = default;
    // True only when the user chose "Allow once". Every other answer, and any failure to ask, is a refusal.
    // Blocks the calling thread until the user answers; may be called from any thread.
    virtual bool confirm(std::string_view title, std::string_view message) = 0;
};

// Asks in a dialog of a separate process. The program is started with an argument vector, never through a shell, and
// shows both texts as plain text (no markup). A dialog that cannot be started, exits with anything but the
// "Allow once" answer, or is killed, counts as declined. There is no time-out.
class ZenityPrompter final : public ConsentPrompter {
public:
    static constexpr std::string_view kProgram = "/usr/bin/zenity";

    explicit ZenityPrompter(std::filesystem::path program = std::filesystem::path(kProgram),
                            std::string ok_label = std::string(kAllowOnceLabel));
    bool confirm(std::string_view title, std::string_view message) override;

    // The arguments after the program's name. NUL characters are dropped from both texts.
    static std::vector<std::string> arguments(std::string_view title, std::string_view message,
                                              std::string_view ok_label = kAllowOnceLabel);

private:
    std::filesystem::path program_;
    std::string ok_label_;
};

// Every consent of the program goes through `confirm`, which asks the installed prompter: the zenity dialog unless
// something else was installed. Installing nullptr restores the dialog. Thread-safe; a confirmation already under
// way keeps the prompter it started with.
void install_consent_prompter(std::shared_ptr<ConsentPrompter> prompter);
bool confirm(std::string_view title, std::string_view message);

// One question as a prompter received it.
struct ConsentRequest {
    std::string title;
    std::string message;
    bool operator==(const ConsentRequest&) const = default;
};

// Answers from a script, in order, and keeps every question. When the script has run out, it declines.
class ScriptedPrompter final : public ConsentPrompter {
public:
    explicit ScriptedPrompter(std::deque<bool> answers = {}) : answers_(std::move(answers)) {}
    bool confirm(std::string_view title, std::string_view message) override;

    void add_answer(bool answer);
    std::vector<ConsentRequest> requests() const;

private:
    mutable std::mutex mutex_;
    std::deque<bool> answers_;
    std::vector<ConsentRequest> requests_;
};

// Holds each question open until the test answers it, so a test can look at the program while the alert is up.
class HeldPrompter final : public ConsentPrompter {
public:
    bool confirm(std::string_view title, std::string_view message) override;

    // Waits until a question is open (or the wait gives up, answering nothing) and returns it.
    template <class Duration> std::optional<ConsentRequest> wait_for_question(Duration limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return open_.has_value(); })) return std::nullopt;
        return open_;
    }
    // Answers the open question, or the next one to come.
    void answer(bool allow);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<ConsentRequest> open_;
    std::optional<bool> answer_;
};

} // namespace q0rv
