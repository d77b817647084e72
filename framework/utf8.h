#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <string>
#include <string_view>

namespace fw {

bool valid_utf8(std::string_view text);

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD, the practice browsers follow, so text decodes
// here exactly as a page's own script would see it.
std::string lossy_utf8(std::string_view text);

} // namespace fw
