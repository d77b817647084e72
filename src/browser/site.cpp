#include "src/browser/site.h"

namespace q0rv::browser {

namespace {
constexpr std::string_view kLocalhostSuffix = ".localhost";
} // namespace

bool site(const fw::Url& address) {
    if (address.scheme != "https" && address.scheme != "http") return false;
    if (!address.host) return false;
    const std::string& host = *address.host;
    if (host == kFrameworkHost) return false;
    // "localhost" itself (and the loopback addresses) stay allowed: local development servers are web sites too.
    if (host.size() >= 10 && host.ends_with(kLocalhostSuffix)) return false;
    return address.user.empty() && address.password.empty();
}

} // namespace q0rv::browser
