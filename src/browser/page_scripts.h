#pragma once
// The scripts the page command runs in a page: the element picker and the text replacement. They run in a script
// world of their own, apart from the page's scripts, and report by navigating to "brisel-note:" addresses that carry
// the picker's nonce.

#include <string>
#include <string_view>

namespace q0rv::browser {

// The script world of the program's scripts in a page; the page's own scripts cannot see into it.
inline constexpr std::string_view kScriptWorld = "brisel";

// The picker, whose reports carry `nonce` (letters and digits only).
std::string picker_script(std::string_view nonce);
// Replaces the picked field's content with the text given as a script string literal.
std::string replace_script(std::string_view text_literal);

} // namespace q0rv::browser
