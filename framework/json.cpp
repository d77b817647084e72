#include "framework/json.h"

#include <set>
#include <string>
#include <vector>

namespace fw {

Result<json> parse_json_strict(std::string_view text) {
    // A raw NUL is never valid JSON, and the parser would take it for the end of the text.
    if (text.find('\0') != std::string_view::npos) return fail("The text is not valid JSON.");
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
    if (value.is_discarded()) return fail("The text is not valid JSON.");
    if (duplicate) return fail("A JSON object names one member twice.");
    return value;
}

std::string to_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace fw
