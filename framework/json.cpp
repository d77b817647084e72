#include "framework/json.h"

#include <fmt/format.h>
#include <set>
#include <string>
#include <vector>

namespace fw {

namespace {

constexpr std::string_view kNotJson = "The text is not valid JSON.";
constexpr std::string_view kDuplicateMember = "A JSON object names one member twice.";

// Whether arrays and objects nest more than `limit` deep, counting the brackets outside strings. For a text the
// parser accepts this is the value's exact depth; for one it refuses, the part it builds before the fault lies in the
// part counted here. So a text that passes never yields a deeper value, even half-built. One plain pass over the
// bytes costs far less than counting in the parser's callback.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) return true;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

// The checks both readers make before the parser sees the text.
Result<> check_text(std::string_view text) {
    // A raw NUL is never valid JSON, and the parser would take it for the end of the text.
    if (text.find('\0') != std::string_view::npos) return fail(std::string(kNotJson));
    // Copying, comparing and writing a value recurse once per level; the parser itself keeps its nesting on the heap.
    if (nests_deeper_than(text, kMaxJsonDepth))
        return fail(fmt::format("The JSON text nests arrays and objects more than {} deep.", kMaxJsonDepth));
    return {};
}

} // namespace

Result<json> parse_json(std::string_view text) {
    TRY(check_text(text));
    json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail(std::string(kNotJson));
    return value;
}

Result<json> parse_json_strict(std::string_view text) {
    TRY(check_text(text));
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case json::parse_event_t::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                duplicate = true;
            break;
        default:
            break;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail(std::string(kNotJson));
    if (duplicate) return fail(std::string(kDuplicateMember));
    return value;
}

std::string to_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace fw
