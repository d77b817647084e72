/*
 * Keeps a per-thread chain of open scopes, linked through outer_; the static functions use only
 * the innermost, so a nested scope starts empty and its findings vanish with it.
 */
#include "native/desktop/command_readings.h"

#include <algorithm>

namespace native::desktop {

namespace {

thread_local CommandReadings* open_readings = nullptr;

} // namespace

CommandReadings::CommandReadings() : outer_(open_readings) {
    open_readings = this;
}

CommandReadings::~CommandReadings() {
    // Scopes must close in reverse order of opening, on their own thread, or this restores the
    // wrong one.
    open_readings = outer_;
}

std::optional<bool> CommandReadings::trusted() {
    return open_readings ? open_readings->trusted_ : std::nullopt;
}

void CommandReadings::remember_trusted(bool trusted) {
    if (open_readings) open_readings->trusted_ = trusted;
}

std::optional<std::optional<pid_t>> CommandReadings::process(std::string_view bundle) {
    if (!open_readings) return std::nullopt;
    auto& processes = open_readings->processes_;
    auto found = std::ranges::find(processes, bundle, [](const auto& entry) { return std::string_view(entry.first); });
    if (found == processes.end()) return std::nullopt;
    return found->second;
}

void CommandReadings::remember_process(std::string_view bundle, std::optional<pid_t> pid) {
    // A repeated bundle is appended, not replaced: process() keeps answering with the first entry.
    if (open_readings) open_readings->processes_.emplace_back(std::string(bundle), pid);
}

} // namespace native::desktop
