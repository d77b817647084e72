/*
 * Splits absolute addresses with GLib and, for http and https, rebuilds them in one usual form.
 * parse() copies the parts out of GLib's object; parse_normalized() adjusts host, port and path in
 * that result and then writes the text again from the parts, so the two agree. Addresses of other
 * schemes come back just as parse() left them.
 */
#include "framework/url.h"

#include <fmt/format.h>
#include <glib.h>

namespace fw {
namespace {
// GLib gives null for an absent part. This merges absent with empty, while take_optional keeps
// them apart, as a query needs: "/a?" has an empty one, "/a" none.
std::string take(const char* text) {
    return text ? std::string(text) : std::string();
}
std::optional<std::string> take_optional(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}
} // namespace

Result<Url> Url::parse(std::string_view text) {
    std::string owned(text);
    // GLib reads up to the first NUL, so the rest would be missing from the parts yet still stand
    // in the text.
    if (owned.find('\0') != std::string::npos) return fail("The address holds a NUL character.");
    GError* error = nullptr;
    // The encoded flag keeps percent escapes in the path, query and user parts, so they can be
    // joined again without re-encoding.
    GUri* uri =
        g_uri_parse(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED), &error);
    if (!uri) {
        std::string message = error ? error->message : "The address could not be parsed.";
        if (error) g_error_free(error);
        return fail(message);
    }
    Url url;
    url.text = owned;
    url.scheme = take(g_uri_get_scheme(uri));
    url.host = take_optional(g_uri_get_host(uri));
    if (url.host && url.host->empty()) url.host.reset();
    if (int port = g_uri_get_port(uri); port >= 0) url.port = port;
    url.user = take(g_uri_get_user(uri));
    url.password = take(g_uri_get_password(uri));
    url.path = take(g_uri_get_path(uri));
    url.query = take_optional(g_uri_get_query(uri));
    url.fragment = take_optional(g_uri_get_fragment(uri));
    g_uri_unref(uri);
    return url;
}

} // namespace fw

namespace fw {

namespace {
struct WebScheme {
    std::string_view name;
    int default_port;
};
constexpr WebScheme kWebSchemes[] = {{"http", 80}, {"https", 443}};
// Characters no web host may hold, as browsers read addresses.
constexpr std::string_view kForbiddenHostCharacters = "#%/:<>?@[\\]^|";
} // namespace

Result<Url> Url::parse_normalized(std::string_view text) {
    Url url = TRY(parse(text));
    const WebScheme* web = nullptr;
    for (const WebScheme& scheme : kWebSchemes)
        if (url.scheme == scheme.name) web = &scheme;
    if (!web) return url;
    if (url.host) {
        const bool ipv6 = url.host->find(':') != std::string::npos;
        if (!ipv6) {
            // A character such as '/' or '@' in the host would make the rebuilt text split
            // differently when read again.
            for (unsigned char c : *url.host)
                if (c <= 0x20 || c == 0x7F ||
                    std::string_view(kForbiddenHostCharacters).find(static_cast<char>(c)) != std::string_view::npos)
                    return fail(fmt::format("The host {} is not a valid host name.", *url.host));
            char* ascii = g_hostname_to_ascii(url.host->c_str());
            if (!ascii) return fail(fmt::format("The host {} is not a valid host name.", *url.host));
            char* lower = g_ascii_strdown(ascii, -1);
            url.host = lower;
            g_free(lower);
            g_free(ascii);
        } else {
            char* lower = g_ascii_strdown(url.host->c_str(), -1);
            url.host = lower;
            g_free(lower);
        }
    }
    // Only the scheme's own default goes: 443 stays on http.
    if (url.port == web->default_port) url.port.reset();
    if (url.path.empty()) url.path = "/";

    std::string normal = url.scheme + "://";
    if (!url.user.empty() || !url.password.empty()) {
        normal += url.user;
        if (!url.password.empty()) normal += ":" + url.password;
        normal += "@";
    }
    if (url.host) normal += url.host->find(':') != std::string::npos ? "[" + *url.host + "]" : *url.host;
    if (url.port) normal += fmt::format(":{}", *url.port);
    normal += url.path;
    if (url.query) normal += "?" + *url.query;
    if (url.fragment) normal += "#" + *url.fragment;
    url.text = std::move(normal);
    return url;
}

} // namespace fw
