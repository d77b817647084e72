#pragma once
// The calendar query a page sends: how it is read, checked and passed on to the calendar store.

#include "framework/json.h"
#include "framework/result.h"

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

} // namespace q0rv
