#include "framework/url.h"

#include <glib.h>

namespace fw {
namespace {
std::string take(const char* text) {
    return text ? std::string(text) : std::string();
}
std::optional<std::string> take_optional(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}
} // namespace

Result<Url> Url::parse(std::string_view text) {
    std::string owned(text);
    if (owned.find('\0') != std::string::npos) return fail("The address holds a NUL character.");
    GError* error = nullptr;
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
