/*
 * Decides whether one JSON action is well formed before it goes any further. validate_action
 * settles the kind first, then applies the checks of that kind, and the first one that fails gives
 * the fixed message the caller gets. The helpers treat a missing member and one of the wrong type
 * alike, as a refusal. Nothing is stored or changed, and code that runs after a success may read
 * the checked members directly.
 */
#include "src/computer/action.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace q0rv::computer {

namespace {

// A kind added here also needs its branch in validate_action; without one it is accepted with its
// members unchecked.
constexpr std::array<std::string_view, 10> kKinds = {"click", "double_click", "right_click", "drag",     "scroll",
                                                     "type",  "key",          "press",       "set_text", "launch"};
constexpr std::array<std::string_view, 4> kDirections = {"up", "down", "left", "right"};

// The pointer leads into the object and lasts only as long as it does. A member that is present
// but null gives a pointer, so callers must still test the type.
const fw::json* member(const fw::json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool string_member(const fw::json& object, std::string_view key, std::string& out) {
    const fw::json* value = member(object, key);
    if (!value || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

// The range leaves out its upper end: 0 and 0.999 pass, 1 and -0.1 do not. Of the whole numbers
// only 0 passes.
bool coordinate(const fw::json& object, std::string_view key) {
    const fw::json* value = member(object, key);
    if (!value || !value->is_number()) return false;
    double number = value->get<double>();
    return std::isfinite(number) && number >= 0.0 && number < 1.0;
}

bool valid_launch_bundle(std::string_view bundle) {
    // The search for a dot also refuses the empty string, which all_of alone would accept.
    return bundle.size() <= kMaxLaunchBundleBytes && bundle.find('.') != std::string_view::npos &&
           std::ranges::all_of(bundle, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
           });
}

bool valid_control_reference(const fw::json& action) {
    const fw::json* path = member(action, "path");
    if (!path || !path->is_array() || path->empty() || path->size() > kMaxControlPathEntries) return false;
    for (const fw::json& entry : *path) {
        // Only whole numbers written as such: 1.0 and -1 are refused.
        if (!entry.is_number_unsigned() && !(entry.is_number_integer() && entry.get<std::int64_t>() >= 0)) return false;
        // The sign was checked above, so a negative entry cannot wrap to a huge index here. 199
        // passes, 200 is refused.
        if (entry.get<std::uint64_t>() >= kMaxControlIndex) return false;
    }
    // Only the type counts: an empty string is accepted.
    const fw::json* expected = member(action, "expected");
    return expected && expected->is_string();
}

bool valid_text(const fw::json& action) {
    std::string text;
    // The limit counts bytes, not characters, and empty text passes.
    return string_member(action, "text", text) && text.size() <= kMaxActionTextBytes &&
           text.find('\0') == std::string::npos;
}

} // namespace

fw::Result<std::string> validate_action(const fw::json& action) {
    std::string kind;
    if (!action.is_object() || !string_member(action, "action", kind)) return fw::fail(std::string(kMissingAction));
    if (std::ranges::find(kKinds, kind) == kKinds.end()) return fw::fail(std::string(kUnsupportedAction));

    if (kind == "key") {
        std::string key;
        if (!string_member(action, "key", key) || key.empty() || key.size() > kMaxKeyBytes)
            return fw::fail(std::string(kInvalidKey));
    } else if (kind == "click" || kind == "double_click" || kind == "right_click" || kind == "drag") {
        for (std::string_view key : {"x", "y"})
            if (!coordinate(action, key)) return fw::fail(std::string(kCoordinatesOutside));
        if (kind == "drag")
            for (std::string_view key : {"toX", "toY"})
                if (!coordinate(action, key)) return fw::fail(std::string(kCoordinatesOutside));
    } else if (kind == "scroll") {
        std::string direction;
        if (!string_member(action, "direction", direction) ||
            std::ranges::find(kDirections, direction) == kDirections.end())
            return fw::fail(std::string(kInvalidScrollDirection));
    } else if (kind == "launch") {
        std::string bundle;
        if (!string_member(action, "bundle", bundle) || !valid_launch_bundle(bundle))
            return fw::fail(std::string(kInvalidAppIdentifier));
    } else if (kind == "press" || kind == "set_text") {
        if (!valid_control_reference(action)) return fw::fail(std::string(kInvalidControlReference));
    }
    // Stands outside the chain because "set_text" needs two checks: its control reference above,
    // then its text here. "type" has only this one.
    if ((kind == "type" || kind == "set_text") && !valid_text(action)) return fw::fail(std::string(kInvalidText));
    return kind;
}

} // namespace q0rv::computer
