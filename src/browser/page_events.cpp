/*
 * Carries reports from the native page objects to the main window and reads the text formats they
 * use. The send functions turn C strings into valid UTF-8 and pass through emit_for_page, which
 * puts the page number first. Queries are split and decoded into a multimap, from which a
 * selection is read with defaults for whatever is missing. DownloadDestinations remembers where
 * each download was sent until it finishes, so requested has to come before finished for the same
 * address.
 */
#include "src/browser/page_events.h"

#include "framework/utf8.h"
#include "src/shell/main_window.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <locale>
#include <sstream>

namespace q0rv::browser {

namespace {
constexpr std::string_view kBusy = "Download destinations busy";
constexpr std::string_view kFallbackDownloadName = "Download";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view text) {
    std::string bytes;
    // Decodes to raw bytes first and repairs UTF-8 once at the end, because one character can span
    // several escapes: %C3%A9 is a single letter. An incomplete or invalid escape stays as
    // written, so 100% keeps its percent sign.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return fw::lossy_utf8(bytes);
}

// A coordinate from text: finite numbers clamped into [0, 1]; anything else is the middle.
double coordinate(const std::optional<std::string>& text) {
    std::optional<double> value = text ? parse_decimal(*text) : std::nullopt;
    return std::clamp(value.value_or(kMiddle), 0.0, 1.0);
}

// The first `limit` Unicode scalar values of valid UTF-8.
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls
        // where a character starts. With limit 1, a two-byte letter followed by x is cut at byte
        // 2.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return text.substr(0, i);
        ++count;
    }
    return text;
}

// A C string from a native object as valid UTF-8; none reads as empty.
std::string text_of(const char* text) {
    return fw::lossy_utf8(text ? text : "");
}
} // namespace

std::optional<double> parse_decimal(std::string_view text) {
    // The character filter keeps out spaces, hexadecimal, inf and nan before the stream sees them.
    // It does not check their order, so 1-2 gets through here and is refused below as not being
    // one whole number.
    if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string_view::npos) return std::nullopt;
    std::istringstream in{std::string(text)};
    // The classic locale fixes the decimal point as a dot, whatever the process locale is.
    in.imbue(std::locale::classic());
    double value = 0;
    in >> std::noskipws >> value;
    if (in.fail() || in.peek() != std::char_traits<char>::eof() || !std::isfinite(value)) return std::nullopt;
    return value;
}

void emit_page_event(fw::App& app, std::string_view event, const fw::json& payload) {
    app.emit_to(kMainLabel, event, payload);
}

void emit_for_page(void* context, std::string_view event, std::initializer_list<fw::json> values) {
    auto* page = static_cast<PageCallbackContext*>(context);
    // An event without a page to name is dropped silently.
    if (!page || !page->webview) return;
    fw::json payload = fw::json::array({page->page});
    for (const fw::json& value : values)
        payload.push_back(value);
    emit_page_event(page->webview->app(), event, payload);
}

std::multimap<std::string, std::string> form_pairs(std::string_view query) {
    std::multimap<std::string, std::string> pairs;
    // Splits before decoding, so an escaped ampersand stays inside its value. For a=1&&b&c=x=y the
    // pairs are a with 1, b with an empty value and c with x=y; the empty piece is skipped and
    // only the first equals sign separates.
    while (true) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            auto equals = pair.find('=');
            std::string name = form_decode(pair.substr(0, equals));
            std::string value = equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
            pairs.emplace(std::move(name), std::move(value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::optional<std::string> form_value(const std::multimap<std::string, std::string>& pairs, std::string_view name) {
    // A multimap keeps equal names in insertion order, so the first found is the first in the query.
    auto found = pairs.find(std::string(name));
    if (found == pairs.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
    return form_value(form_pairs(query), name);
}

Selection read_selection(const std::multimap<std::string, std::string>& pairs) {
    Selection selection;
    selection.x = coordinate(form_value(pairs, "x"));
    selection.y = coordinate(form_value(pairs, "y"));
    // Without a target the selection keeps its default one; a longer target is cut to
    // kMaxTargetChars characters.
    if (auto target = form_value(pairs, "target")) selection.target = first_chars(*target, kMaxTargetChars);
    return selection;
}

Selection read_selection(const std::optional<std::string>& query) {
    if (!query) return Selection{};
    return read_selection(form_pairs(*query));
}

std::string download_file_name(const std::optional<std::string>& path, std::string_view address) {
    // The saved path wins, so /tmp/a.pdf gives a.pdf. A path ending in a slash has no file name
    // and falls through to the address, whose last segment is used, and then to the fixed name.
    if (path) {
        std::string name = std::filesystem::path(*path).filename().string();
        if (!name.empty() && fw::valid_utf8(name)) return name;
    }
    if (auto url = fw::Url::parse(address); url && url->host) {
        std::string_view segments = url->path;
        auto slash = segments.rfind('/');
        std::string_view last = slash == std::string_view::npos ? segments : segments.substr(slash + 1);
        if (!last.empty()) return fw::lossy_utf8(last);
    }
    return std::string(kFallbackDownloadName);
}

void DownloadDestinations::requested(const std::string& address, const std::string& destination) {
    // If the lock is not obtained the destination is not recorded, and the matching finished call
    // finds nothing.
    auto queues = queues_.lock(kBusy);
    if (!queues) return;
    (**queues)[address].push_back(destination);
}

std::optional<std::string> DownloadDestinations::finished(const std::string& address) {
    auto queues = queues_.lock(kBusy);
    if (!queues) return std::nullopt;
    auto found = (**queues).find(address);
    if (found == (**queues).end() || found->second.empty()) return std::nullopt;
    // Destinations for one address come back in the order they were requested, so of two downloads
    // of the same address the first to finish gets the first destination. Removing an emptied
    // queue keeps the map to downloads still under way.
    std::string destination = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty()) (**queues).erase(found);
    return destination;
}

extern "C" void send_http_status(void* context, const char* address, std::uint16_t status) {
    emit_for_page(context, kHttpStatusEvent, {text_of(address), status});
}

extern "C" void send_tools_action(void* context, const char* report) {
    emit_for_page(context, kToolsActionEvent, {text_of(report)});
}

extern "C" void send_comment(void* context, const char* kind, const char* text) {
    emit_for_page(context, kCommentEvent, {text_of(kind), text_of(text)});
}

extern "C" void send_extensions_status(void* context, const char* json) {
    emit_for_page(context, kExtensionsEvent, {text_of(json)});
}

extern "C" void release_comment(void* context) {
    // Meant for contexts made with new and handed to a native object; a null one is harmless.
    delete static_cast<PageCallbackContext*>(context);
}

} // namespace q0rv::browser
