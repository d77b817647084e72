/*
 * Serves two calendar commands: one reads a snapshot through the native calendar code, the other
 * opens the calendar or settings application. Both read their arguments first and then check that
 * the calling window is allowed. A snapshot query is also checked for its limits, written out as
 * JSON text and handed to the blocking pool, where the native reply is parsed back into JSON.
 * Failures on the way become fixed messages for the page.
 */
#include "src/calendar.h"

#include "framework/app.h"
#include "framework/args.h"
#include "framework/runtime.h"
#include "framework/url.h"
#include "native/calendar.h"
#include "src/guest.h"
#include "src/main_window.h"

#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <string_view>
#include <utility>

namespace q0rv {

namespace {

constexpr std::string_view kCannotVerifyWindow = "Could not verify the app window.";
constexpr std::string_view kRegularWindowOnly = "Mac calendars are available in the regular Q0RV window.";
constexpr std::string_view kTooManyCalendars = "Choose up to 100 Mac calendars.";
constexpr std::string_view kInvalidRange = "The calendar date range is invalid.";
constexpr std::string_view kInvalidRequest = "Invalid calendar request.";
constexpr std::string_view kCannotRead = "Mac calendars could not be read.";
constexpr std::string_view kCouldNotOpen = "Could not open {}.";
constexpr std::string_view kCalendarApplication = "Calendar";
constexpr std::string_view kSettingsApplication = "System Settings";
constexpr std::string_view kPrivacyDestination = "privacy";

constexpr std::size_t kMaxCalendars = 100;
// Counted in bytes, not characters, because it is compared with std::string::size().
constexpr std::size_t kMaxCalendarIdBytes = 512;
constexpr std::int64_t kEarliestMs = -2'208'988'800'000; // 1900-01-01T00:00:00Z
constexpr std::int64_t kLatestMs = 7'258'118'400'000;    // 2200-01-01T00:00:00Z
constexpr std::int64_t kLongestWindowMs = 5'443'200'000; // 63 days

// The order matters: read_member() selects a field by its index here, and the array form of a
// query uses the same positions.
constexpr std::string_view kKeys[] = {"connect", "ids", "from", "until", "busyOnly"};
// Only the last value, "busyOnly", may be left out of the array form.
constexpr std::size_t kRequiredArrayValues = 4;

// The native reply is released with std::free, not delete, so it has to come from the C allocator.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using NativeText = std::unique_ptr<char, FreeText>;

fw::Result<bool> read_boolean(const fw::json& value, std::string_view key) {
    if (!value.is_boolean()) return fw::fail(fmt::format("\"{}\" must be true or false", key));
    return value.get<bool>();
}

// One element that is not a string fails the whole list; no partial list is returned. Length and
// count are left to check_calendar_query().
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
    // Unsigned values are tested first because is_number_integer() is true for them as well.
    // 9223372036854775807 is accepted, while 9223372036854775808 does not fit and goes on to the
    // error below.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::optional<std::int64_t>(static_cast<std::int64_t>(number));
    } else if (value.is_number_integer()) {
        return std::optional<std::int64_t>(value.get<std::int64_t>());
    }
    return fw::fail(fmt::format("\"{}\" must be an integer or null", key));
}

// The cases follow kKeys, so a new key needs a case of its own; any index past 3 is read as
// "busyOnly". A failed read returns at once and leaves the field as it was.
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

// An address that cannot be had gives its own message. A guest window, an address that does not
// parse and an origin not allowed for this view's label share the other one. The parse result is
// tested before it is dereferenced.
fw::Result<> allowed_caller(const fw::Webview& webview) {
    auto address = webview.url();
    if (!address) return fw::fail(std::string(kCannotVerifyWindow));
    auto url = fw::Url::parse(*address);
    if (guest_window() || !url || !allowed_origin(webview.label(), *url))
        return fw::fail(std::string(kRegularWindowOnly));
    return {};
}

// Runs on the blocking pool: the store may take its time to answer.
fw::Result<fw::json> read_snapshot(const std::string& request) {
    // c_str() is read up to the first NUL, so a request containing one would reach the native side
    // cut short.
    if (request.find('\0') != std::string::npos) return fw::fail(std::string(kInvalidRequest));
    // The owner frees the reply on each way out, including a failed parse.
    NativeText reply(quorv_calendar_snapshot(request.c_str()));
    if (!reply) return fw::fail(std::string(kCannotRead));
    auto parsed = fw::parse_json_strict(reply.get());
    if (!parsed) return fw::fail(std::string(kCannotRead));
    return std::move(*parsed);
}

// Built outside the coroutine: g++ 12 mishandles lambdas with captures made inside a co_await expression.
auto snapshot_job(std::string request) {
    // The closure owns the request, so the text stays alive on the pool thread without depending
    // on the caller's variables.
    return [request = std::move(request)]() { return read_snapshot(request); };
}

asio::awaitable<fw::Result<fw::json>> calendar_snapshot(fw::Call& call) {
    fw::Args args(call);
    const CalendarQuery query = CO_TRY(args.record<CalendarQuery>("query"));
    // The caller is checked before the limits, so a window that is not allowed gets the same
    // answer whether or not its query is within them.
    CO_TRY(allowed_caller(*call.webview));
    CO_TRY(check_calendar_query(query));

    std::string request;
    try {
        // Writing the JSON throws when an id is not valid UTF-8. The page is then told that its
        // request is invalid, not that the calendars could not be read.
        request = query.request_text();
    } catch (const std::exception&) {
        co_return fw::fail(std::string(kInvalidRequest));
    }
    try {
        auto job = snapshot_job(std::move(request));
        // An error returned by the job passes through unchanged. An exception from the pool or the
        // job is swallowed below and ends in the general read error.
        co_return co_await call.webview->app().runtime().blocking(std::move(job));
    } catch (...) {
    }
    co_return fw::fail(std::string(kCannotRead));
}

fw::Result<fw::json> calendar_open_system(fw::Call& call) {
    fw::Args args(call);
    const std::optional<std::string> destination = TRY(args.optional_string("destination"));
    TRY(allowed_caller(*call.webview));
    // Only the exact text "privacy" selects the settings. A missing destination or another word
    // opens the calendar application.
    const bool settings = destination == kPrivacyDestination;
    if (quorv_calendar_open_application(settings) == kCalendarOpened) return fw::json(nullptr);
    return fw::fail(fmt::format(fmt::runtime(kCouldNotOpen), settings ? kSettingsApplication : kCalendarApplication));
}

} // namespace

fw::Result<CalendarQuery> CalendarQuery::from_json(const fw::json& value) {
    CalendarQuery query;
    if (value.is_object()) {
        // Keys that are absent keep the defaults of the query, and keys not in the table are
        // ignored. A key that is present with the wrong type fails the whole query.
        for (std::size_t index = 0; index < std::size(kKeys); ++index) {
            auto found = value.find(kKeys[index]);
            if (found != value.end()) TRY(read_member(query, index, *found));
        }
        return query;
    }
    if (value.is_array()) {
        // Four values set everything up to "until", and a fifth sets "busyOnly". Three or six
        // values are refused, since the position alone tells what a value means.
        if (value.size() < kRequiredArrayValues || value.size() > std::size(kKeys))
            return fw::fail("the array form holds four or five values");
        for (std::size_t index = 0; index < value.size(); ++index)
            TRY(read_member(query, index, value[index]));
        return query;
    }
    return fw::fail("expected an object or an array");
}

// The ordered object keeps the keys in the order they are assigned here. Missing times are written
// as null, so the native side finds all five keys in each request.
std::string CalendarQuery::request_text() const {
    fw::ordered_json request;
    request["connect"] = connect;
    request["ids"] = ids;
    request["from"] = from ? fw::ordered_json(*from) : fw::ordered_json(nullptr);
    request["until"] = until ? fw::ordered_json(*until) : fw::ordered_json(nullptr);
    request["busyOnly"] = busy_only;
    // Throws on invalid UTF-8 rather than passing on a text the native side would read differently.
    return request.dump();
}

// Accepts either a complete time range, with or without ids, or a query with neither range nor
// ids. An empty or overlong id gets the same message as too many ids; 100 ids pass and 101 do not.
fw::Result<> check_calendar_query(const CalendarQuery& query) {
    if (query.ids.size() > kMaxCalendars) return fw::fail(std::string(kTooManyCalendars));
    for (const std::string& id : query.ids)
        if (id.empty() || id.size() > kMaxCalendarIdBytes) return fw::fail(std::string(kTooManyCalendars));

    if (query.from) {
        // The order of the tests matters: "until" is known to exist before it is read, and both
        // ends are known to be in bounds before the subtraction, which therefore cannot overflow.
        // From 0 to 5443200000 is exactly 63 days and passes; one millisecond more fails, and so
        // does a range whose ends are equal.
        const bool valid = query.until && *query.from >= kEarliestMs && *query.until <= kLatestMs &&
                           *query.from < *query.until && *query.until - *query.from <= kLongestWindowMs;
        if (!valid) return fw::fail(std::string(kInvalidRange));
    } else if (query.until || !query.ids.empty()) {
        // Without a start, an end or a list of ids has no range to apply to.
        return fw::fail(std::string(kInvalidRange));
    }
    return {};
}

// Gives other code the same caller check that both commands make, without starting a calendar
// request.
fw::Result<> calendar_allowed(const fw::Webview& webview) {
    return allowed_caller(webview);
}

// The snapshot is registered as asynchronous because it waits for the blocking pool; opening an
// application is a plain synchronous call.
std::vector<CommandRow> calendar_commands() {
    return {
        {"calendar_snapshot", AsyncCommand(calendar_snapshot)},
        {"calendar_open_system", SyncCommand(calendar_open_system)},
    };
}

} // namespace q0rv
