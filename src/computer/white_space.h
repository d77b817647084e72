#pragma once
// Unicode white space (the White_Space property) at the ends of UTF-8 text.

#include <string_view>

namespace q0rv {

// The text without the white space at both ends. Bytes that are not UTF-8 count as other characters.
std::string_view trim_white_space(std::string_view text);
// Empty once trimmed.
inline bool blank(std::string_view text) {
    return trim_white_space(text).empty();
}

} // namespace q0rv
