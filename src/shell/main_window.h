#pragma once
// The main-window check: does a call come from the window labelled "main", showing the embedded interface?

#include "framework/url.h"

#include <string_view>

namespace q0rv {

inline constexpr std::string_view kMainLabel = "main";
// The scheme under which the framework serves the embedded interface files.
inline constexpr std::string_view kAssetScheme = "q0rv";
inline constexpr std::string_view kAssetHost = "localhost";

// Only the label, the scheme and the host count: port, user, password, path, query and fragment are not examined.
bool allowed_origin(std::string_view label, const fw::Url& url);

} // namespace q0rv
