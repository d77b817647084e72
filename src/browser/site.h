#pragma once
// Which addresses the in-app browser deals with: plain web sites, nothing of the application's own.

#include "framework/url.h"
#include "src/shell/main_window.h"

#include <string_view>

namespace q0rv::browser {

// The host under which the framework serves its own addresses (also the scheme of the embedded interface).
inline constexpr std::string_view kFrameworkHost = kAssetScheme;

// True for an http or https address with a host that is neither the framework's own name nor a name under
// ".localhost", and with no user name or password. Hosts are compared as the parser writes them (lower case, ASCII),
// so pass an address from `fw::Url::parse_normalized`.
bool site(const fw::Url& address);

} // namespace q0rv::browser
