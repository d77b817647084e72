#pragma once
// Unicode white space (the White_Space property) at the ends of UTF-8 text, and the first characters of a text.

#include <cstddef>
#include <string>
#include <string_view>

namespace q0rv {

// The text without the white space at both ends. Bytes that are not UTF-8 count as other characters.
std::string_view trim_white_space(std::string_view text);
// Empty once trimmed.
inline bool blank(std::string_view text) {
    return trim_white_space(text).empty();
}

// The first `limit` characters (Unicode scalar values) of UTF-8 text. A byte that is not UTF-8 counts as a character
// of its own, with any continuation bytes after it.
std::string first_characters(std::string_view text, std::size_t limit);

} // namespace q0rv
