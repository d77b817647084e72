#pragma once
// The guest-login demonstration page and its sample password CSV, both made for the demonstration account that the
// build sets.

#include <string>

namespace q0rv::browser {

// The page-internal scheme through which the demonstration page's buttons ask for an action.
inline constexpr std::string_view kDemoScheme = "brisel-demo";

std::string demo_html();
// "URL,Username,Password" and one row for the demonstration account, each line ended by a line feed.
std::string sample_login_csv();

} // namespace q0rv::browser
