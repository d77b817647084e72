#pragma once
// Preference cookies (theme, language and the like) taken from a JSON cookie export for the page's own host.

#include <map>
#include <string>
#include <string_view>

namespace native::browser {

// A value longer than this many UTF-16 units is no preference.
inline constexpr std::size_t kMaxPreferenceUnits = 128;
// Imported cookies expire after 30 days.
inline constexpr long kPreferenceLifetimeSeconds = 2'592'000;

// The names accepted, each with the value of its last acceptable entry. An entry counts when it is an object whose
// "name" is one of "theme", "locale", "language", "color_scheme" and "timezone", whose "domain" (lower case, one
// leading "." dropped) is `host` exactly, whose "value" is a string of at most kMaxPreferenceUnits UTF-16 units
// without control or format characters, and whose "httpOnly" does not read as true. Anything but a JSON array
// gives none.
std::map<std::string, std::string> preference_cookies(std::string_view export_bytes, std::string_view host);

} // namespace native::browser
