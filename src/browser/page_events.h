#pragma once
// What a page reports to the interface: the events, their payloads, and the readers behind them.

#include "framework/app.h"
#include "framework/json.h"
#include "framework/poisonable.h"
#include "framework/url.h"

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace q0rv::browser {

inline constexpr std::string_view kOpenLinkEvent = "brisel-open-link";
inline constexpr std::string_view kSelectionEvent = "brisel-selection";
inline constexpr std::string_view kPickerStateEvent = "brisel-picker-state";
inline constexpr std::string_view kDownloadEvent = "brisel-download";
inline constexpr std::string_view kLocationEvent = "brisel-location";
inline constexpr std::string_view kHttpStatusEvent = "brisel-http-status";
inline constexpr std::string_view kToolsActionEvent = "brisel-tools-action";
inline constexpr std::string_view kCommentEvent = "brisel-comment";
inline constexpr std::string_view kExtensionsEvent = "brisel-extensions";

// A selected element's description is cut to this many characters.
inline constexpr std::size_t kMaxTargetChars = 200;
// A coordinate that is missing or no finite number stands for the middle.
inline constexpr double kMiddle = 0.5;

// A decimal number written the same way whatever the process's locale: an optional sign, digits, a point, an
// exponent, and nothing around it. Infinities and NaN are not numbers here.
std::optional<double> parse_decimal(std::string_view text);

// Page events go to the interface's window and nowhere else.
void emit_page_event(fw::App& app, std::string_view event, const fw::json& payload);

// The form-encoded pairs of a query, in order: "+" is a space, escapes are decoded, invalid UTF-8 is replaced.
std::multimap<std::string, std::string> form_pairs(std::string_view query);
// The first value of a name among the pairs of a query, or among pairs already read.
std::optional<std::string> form_value(std::string_view query, std::string_view name);
std::optional<std::string> form_value(const std::multimap<std::string, std::string>& pairs, std::string_view name);

struct Selection {
    std::optional<std::string> target;
    double x = kMiddle, y = kMiddle;
};
// Reads "x", "y" and "target" from a selection address's query (none: no query), or from its pairs already read.
Selection read_selection(const std::optional<std::string>& query);
Selection read_selection(const std::multimap<std::string, std::string>& pairs);

// The name a finished download is reported under.
std::string download_file_name(const std::optional<std::string>& path, std::string_view address);

// The download destinations of one page: each address's destinations, in the order they were requested.
class DownloadDestinations {
public:
    void requested(const std::string& address, const std::string& destination);
    // The oldest destination of the address, taken out.
    std::optional<std::string> finished(const std::string& address);

private:
    fw::Poisonable<std::map<std::string, std::deque<std::string>>> queues_;
};

// What a native object of a page reports through: the interface's web view and the page number.
struct PageCallbackContext {
    std::shared_ptr<fw::Webview> webview;
    std::uint32_t page;
};

// Emits `event` with the payload [page, values...] for a PageCallbackContext; nothing when the context has no
// interface to report to.
void emit_for_page(void* context, std::string_view event, std::initializer_list<fw::json> values);

extern "C" {
// Emits "brisel-http-status" [page, address, status].
void send_http_status(void* context, const char* address, std::uint16_t status);
// Emits "brisel-tools-action" [page, report]: the tools panel's report as JSON text, not as a nested value.
void send_tools_action(void* context, const char* report);
// Emits "brisel-comment" [page, kind, text].
void send_comment(void* context, const char* kind, const char* text);
// Emits "brisel-extensions" [page, status]: the page's extensions status as JSON text, not as a nested value.
void send_extensions_status(void* context, const char* json);
// Gives a context back: every context handed to a native object is released here exactly once.
void release_comment(void* context);
}

} // namespace q0rv::browser
