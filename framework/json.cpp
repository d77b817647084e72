#include "framework/json.h"

#include <fmt/format.h>
#include <set>
#include <string>
#include <vector>

namespace fw {

namespace {

constexpr std::string_view kNotJson = "The text is not valid JSON.";
constexpr std::string_view kDuplicateMember = "A JSON object names one member twice.";

enum class Members { last_wins, refuse_duplicates };

Result<json> parse(std::string_view text, Members members) {
    // A raw NUL is never valid JSON, and the parser would take it for the end of the text.
    if (text.find('\0') != std::string_view::npos) return fail(std::string(kNotJson));
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    bool too_deep = false;
    // The parser itself keeps its nesting on the heap; a container past the limit is dropped unbuilt, so nothing
    // deeper than the limit is ever made, copied or destroyed.
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            if (static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
                too_deep = true;
                return false;
            }
            if (event == json::parse_event_t::object_start && members == Members::refuse_duplicates)
                open_objects.emplace_back();
            return true;
        case json::parse_event_t::object_end:
            if (members == Members::refuse_duplicates && !open_objects.empty()) open_objects.pop_back();
            return true;
        case json::parse_event_t::key:
            if (members == Members::refuse_duplicates && !open_objects.empty() &&
                !open_objects.back().insert(parsed.get<std::string>()).second)
                duplicate = true;
            return true;
        default:
            return true;
        }
    };
    json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (too_deep) return fail(fmt::format("The JSON text nests arrays and objects more than {} deep.", kMaxJsonDepth));
    if (value.is_discarded()) return fail(std::string(kNotJson));
    if (duplicate) return fail(std::string(kDuplicateMember));
    return value;
}

} // namespace

Result<json> parse_json(std::string_view text) {
    return parse(text, Members::last_wins);
}

Result<json> parse_json_strict(std::string_view text) {
    return parse(text, Members::refuse_duplicates);
}

std::string to_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace fw
