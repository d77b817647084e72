#include "src/access/document_url.h"

namespace q0rv {

namespace {

constexpr std::string_view kFileScheme = "file:";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::string> file_url_path(std::string_view url) {
    // A NUL names no file, written plainly or percent-encoded.
    if (!url.starts_with(kFileScheme) || url.find('\0') != std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(kFileScheme.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    std::string path;
    for (std::size_t at = 0; at < rest.size(); ++at) {
        if (rest[at] != '%') {
            path.push_back(rest[at]);
            continue;
        }
        if (at + 2 >= rest.size()) return std::nullopt;
        int high = hex_digit(rest[at + 1]);
        int low = hex_digit(rest[at + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        char decoded = static_cast<char>(high * 16 + low);
        if (decoded == '\0') return std::nullopt;
        path.push_back(decoded);
        at += 2;
    }
    return path;
}

} // namespace q0rv
