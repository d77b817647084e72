/*
 * Turns the page's JSON into a calendar query, checks it, and writes it out again as the text for
 * the native side. Reading settles only the types, so a query fresh from from_json may still hold
 * too many ids or an impossible window; check_calendar_query has to pass before the text is used.
 * The object and array forms share one reader per member, so both accept the same values.
 */
#include "src/local_data/calendar_query.h"

#include <fmt/format.h>
#include <limits>
#include <string_view>

namespace q0rv {

namespace {

constexpr std::string_view kTooManyCalendars = "Choose up to 100 Mac calendars.";
constexpr std::string_view kInvalidRange = "The calendar date range is invalid.";
constexpr std::size_t kMaxCalendars = 100;
constexpr std::size_t kMaxCalendarIdBytes = 512;
constexpr std::int64_t kEarliestMs = -2'208'988'800'000; // 1900-01-01T00:00:00Z
constexpr std::int64_t kLatestMs = 7'258'118'400'000;    // 2200-01-01T00:00:00Z
constexpr std::int64_t kLongestWindowMs = 5'443'200'000; // 63 days

// The order is shared: a key's index here is its position in the array form and its case in
// read_member, so the three change together.
constexpr std::string_view kKeys[] = {"connect", "ids", "from", "until", "busyOnly"};
constexpr std::size_t kRequiredArrayValues = 4;

fw::Result<bool> read_boolean(const fw::json& value, std::string_view key) {
    if (!value.is_boolean()) return fw::fail(fmt::format("\"{}\" must be true or false", key));
    return value.get<bool>();
}

fw::Result<std::vector<std::string>> read_ids(const fw::json& value) {
    if (!value.is_array()) return fw::fail("\"ids\" must be an array of strings");
    std::vector<std::string> ids;
    for (const fw::json& id : value) {
        if (!id.is_string()) return fw::fail("\"ids\" must be an array of strings");
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

// Integers of the signed 64-bit range, or null for none. 1.0 has a fraction part as far as the page is concerned.
fw::Result<std::optional<std::int64_t>> read_time(const fw::json& value, std::string_view key) {
    if (value.is_null()) return std::optional<std::int64_t>();
    // Tested before the signed case because is_number_integer also holds for unsigned values.
    // 9223372036854775807 is accepted; one more does not fit and falls through to the error.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::optional<std::int64_t>(static_cast<std::int64_t>(number));
    } else if (value.is_number_integer()) {
        return std::optional<std::int64_t>(value.get<std::int64_t>());
    }
    return fw::fail(fmt::format("\"{}\" must be an integer or null", key));
}

fw::Result<> read_member(CalendarQuery& query, std::size_t index, const fw::json& value) {
    switch (index) {
    case 0:
        query.connect = TRY(read_boolean(value, kKeys[0]));
        break;
    case 1:
        query.ids = TRY(read_ids(value));
        break;
    case 2:
        query.from = TRY(read_time(value, kKeys[2]));
        break;
    case 3:
        query.until = TRY(read_time(value, kKeys[3]));
        break;
    default:
        query.busy_only = TRY(read_boolean(value, kKeys[4]));
        break;
    }
    return {};
}

} // namespace

fw::Result<CalendarQuery> CalendarQuery::from_json(const fw::json& value) {
    CalendarQuery query;
    if (value.is_object()) {
        for (std::size_t index = 0; index < std::size(kKeys); ++index) {
            auto found = value.find(kKeys[index]);
            // A missing key keeps the field's default, so {} reads as a query with no ids and no
            // window. A key that is present must have the right type: null passes for "from" and
            // "until" but fails for "ids".
            if (found != value.end()) TRY(read_member(query, index, *found));
        }
        return query;
    }
    if (value.is_array()) {
        if (value.size() < kRequiredArrayValues || value.size() > std::size(kKeys))
            return fw::fail("the array form holds four or five values");
        // With four values the loop ends before "busyOnly", which stays false.
        for (std::size_t index = 0; index < value.size(); ++index)
            TRY(read_member(query, index, value[index]));
        return query;
    }
    return fw::fail("expected an object or an array");
}

std::string CalendarQuery::request_text() const {
    // The ordered type keeps the keys as inserted; the plain one would sort them by name.
    fw::ordered_json request;
    request["connect"] = connect;
    request["ids"] = ids;
    request["from"] = from ? fw::ordered_json(*from) : fw::ordered_json(nullptr);
    request["until"] = until ? fw::ordered_json(*until) : fw::ordered_json(nullptr);
    request["busyOnly"] = busy_only;
    // Throws on invalid UTF-8 rather than passing on a text the native side would read differently.
    return request.dump();
}

fw::Result<> check_calendar_query(const CalendarQuery& query) {
    if (query.ids.size() > kMaxCalendars) return fw::fail(std::string(kTooManyCalendars));
    // One empty id, or one over 512 bytes, gets the same message as a list that is too long.
    for (const std::string& id : query.ids)
        if (id.empty() || id.size() > kMaxCalendarIdBytes) return fw::fail(std::string(kTooManyCalendars));

    if (query.from) {
        // The presence of the end is tested before it is read, and the bounds and order before the
        // subtraction, which therefore cannot overflow. From 0 until 5443200000 passes as exactly
        // 63 days; one millisecond more fails, and so does an end equal to the start.
        const bool valid = query.until && *query.from >= kEarliestMs && *query.until <= kLatestMs &&
                           *query.from < *query.until && *query.until - *query.from <= kLongestWindowMs;
        if (!valid) return fw::fail(std::string(kInvalidRange));
    } else if (query.until || !query.ids.empty()) {
        return fw::fail(std::string(kInvalidRange));
    }
    return {};
}

} // namespace q0rv
