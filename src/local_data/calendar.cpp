/*
 * Answers two page commands about the desktop's calendars. Both read their argument first, then
 * check which window is calling, and only then reach the native layer. A snapshot turns the
 * checked query back into JSON text, hands it to the native store on the blocking pool and parses
 * the reply; opening an application is done at once, within the call.
 */
#include "src/local_data/calendar.h"

#include "framework/app.h"
#include "framework/args.h"
#include "framework/runtime.h"
#include "framework/url.h"
#include "native/support/c_text.h"
#include "native/local_data/calendar.h"
#include "src/shell/guest.h"
#include "src/shell/main_window.h"

#include <exception>
#include <fmt/format.h>
#include <string_view>
#include <utility>

namespace q0rv {

namespace {

constexpr std::string_view kCannotVerifyWindow = "Could not verify the app window.";
constexpr std::string_view kRegularWindowOnly = "Mac calendars are available in the regular Q0RV window.";
constexpr std::string_view kInvalidRequest = "Invalid calendar request.";
constexpr std::string_view kCannotRead = "Mac calendars could not be read.";
constexpr std::string_view kCouldNotOpen = "Could not open {}.";
constexpr std::string_view kCalendarApplication = "Calendar";
constexpr std::string_view kSettingsApplication = "System Settings";
constexpr std::string_view kPrivacyDestination = "privacy";

// Refuses while a guest window exists, whichever webview calls, and when the address does not
// parse or is not an allowed origin for the webview's label. An address that cannot be read gets
// its own message.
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
    // Owns the native reply until it is parsed; a null reply and one that is not strict JSON give
    // the same error.
    native::OwnedText reply(quorv_calendar_snapshot(request.c_str()));
    if (!reply) return fw::fail(std::string(kCannotRead));
    auto parsed = fw::parse_json_strict(reply.get());
    if (!parsed) return fw::fail(std::string(kCannotRead));
    return std::move(*parsed);
}

// Built outside the coroutine: g++ 12 mishandles lambdas with captures made inside a co_await expression.
auto snapshot_job(std::string request) {
    // The job owns the text, so the pointer passed to the native call stays valid on the pool's
    // thread.
    return [request = std::move(request)]() { return read_snapshot(request); };
}

asio::awaitable<fw::Result<fw::json>> calendar_snapshot(fw::Call& call) {
    fw::Args args(call);
    const CalendarQuery query = CO_TRY(args.record<CalendarQuery>("query"));
    CO_TRY(allowed_caller(*call.webview));
    CO_TRY(check_calendar_query(query));

    std::string request;
    try {
        // An id that is not valid UTF-8 makes this throw. Its own try block reports that as a bad
        // request, not as a failed read.
        request = query.request_text();
    } catch (const std::exception&) {
        co_return fw::fail(std::string(kInvalidRequest));
    }
    try {
        auto job = snapshot_job(std::move(request));
        co_return co_await call.webview->app().runtime().blocking(std::move(job));
    } catch (...) {
    }
    co_return fw::fail(std::string(kCannotRead));
}

fw::Result<fw::json> calendar_open_system(fw::Call& call) {
    fw::Args args(call);
    const std::optional<std::string> destination = TRY(args.optional_string("destination"));
    TRY(allowed_caller(*call.webview));
    // Only "privacy" selects System Settings; a missing destination or any other text opens
    // Calendar.
    const bool settings = destination == kPrivacyDestination;
    if (quorv_calendar_open_application(settings) == kCalendarOpened) return fw::json(nullptr);
    return fw::fail(fmt::format(fmt::runtime(kCouldNotOpen), settings ? kSettingsApplication : kCalendarApplication));
}

} // namespace

std::vector<CommandRow> calendar_commands() {
    return {
        {"calendar_snapshot", AsyncCommand(calendar_snapshot)},
        {"calendar_open_system", SyncCommand(calendar_open_system)},
    };
}

} // namespace q0rv
