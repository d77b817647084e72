#pragma once
// What one command reads of the desktop more than once, read once: whether accessibility is trusted, and which
// process runs an application. A command that checks its target in several steps (the inspection before an input
// step, then the input's own checks) opens one of these on its thread for its whole length; while it is open, those
// readings on that thread answer what the first of them found. Without one open, every reading is made afresh.
// Commands that must see a change made between their steps do not open one.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace native::desktop {

class CommandReadings {
public:
    CommandReadings();
    ~CommandReadings();
    CommandReadings(const CommandReadings&) = delete;
    CommandReadings& operator=(const CommandReadings&) = delete;

    // The readers' side. Without readings open on this thread nothing is remembered and nothing is answered.
    static std::optional<bool> trusted();
    static void remember_trusted(bool trusted);
    // The process found for the bundle identifier (none: none runs), when it was looked up already.
    static std::optional<std::optional<pid_t>> process(std::string_view bundle);
    static void remember_process(std::string_view bundle, std::optional<pid_t> pid);

private:
    CommandReadings* outer_;
    std::optional<bool> trusted_;
    std::vector<std::pair<std::string, std::optional<pid_t>>> processes_;
};

} // namespace native::desktop
