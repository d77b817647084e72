#pragma once
// JSON values: `json` keeps object keys in ascending byte order, `ordered_json` in insertion order.

#include "framework/result.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace fw {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Parses one JSON value with only whitespace around it. Refuses invalid UTF-8 and objects that name a
// member twice, which the plain parser would silently collapse into the last one.
Result<json> parse_json_strict(std::string_view text);

// Compact text of a value; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string to_text(const json& value);
std::string to_text(const ordered_json& value);

} // namespace fw
