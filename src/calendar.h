#pragma once
// The user's calendars for the interface: the calendars, and the events of the chosen calendars in a window of
// time, read from the desktop's calendar store on the blocking pool.

#include "framework/call.h"
#include "framework/json.h"
#include "framework/result.h"
#include "src/dispatch.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace q0rv {

// The argument "query" of `calendar_snapshot`.
struct CalendarQuery {
    bool connect = false;
    std::vector<std::string> ids;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> until;
    bool busy_only = false;

    // An object with these keys (others ignored), or an array of the five values in this order ("busyOnly" may be
    // left off).
    static fw::Result<CalendarQuery> from_json(const fw::json& value);
    // Compact JSON with the keys in field order, as the native side reads it.
    std::string request_text() const;
};

// The checks of the ids and of the window, in that order, with their messages.
fw::Result<> check_calendar_query(const CalendarQuery& query);

// The caller check of both calendar commands: the main window's own interface, outside guest mode.
fw::Result<> calendar_allowed(const fw::Webview& webview);

// The rows of `calendar_snapshot` and `calendar_open_system`.
std::vector<CommandRow> calendar_commands();

} // namespace q0rv
