#pragma once
// JSON values: `json` keeps object keys in ascending byte order, `ordered_json` in insertion order.

#include "framework/result.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace fw {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// How deeply arrays and objects may nest in a text read from outside the program. Copying, comparing and writing
// a value recurse once per level, so a deeper value could exhaust a thread's stack; no message of ours comes
// near this depth.
constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON value with only whitespace around it, its arrays and objects nested at most kMaxJsonDepth deep.
// The text is read to its given end: a NUL byte is refused rather than taken for the end of the text. Invalid
// UTF-8 is refused. An object that names a member twice keeps the last one.
Result<json> parse_json(std::string_view text);

// As parse_json, and refuses objects that name a member twice, which the plain reading would silently collapse
// into the last one.
Result<json> parse_json_strict(std::string_view text);

// Compact text of a value; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string to_text(const json& value);
std::string to_text(const ordered_json& value);

// Compact JSON text that the program wrote itself, to be handed on as it is.
struct JsonText {
    std::string text;
};

// Appends `text`, which must be valid UTF-8, as a JSON string, escaped exactly as `to_text` escapes it.
void append_json_string(std::string& out, std::string_view text);

} // namespace fw
