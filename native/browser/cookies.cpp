#include "native/browser/cookies.h"

#include "framework/json.h"
#include "framework/utf8.h"
#include "native/browser/logins.h"

#include <algorithm>
#include <array>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace native::browser {

namespace {

constexpr std::array<std::string_view, 5> kPreferenceNames = {"theme", "locale", "language", "color_scheme",
                                                              "timezone"};

// A flag as a number or a text: a number reads as true when it is not zero; a text when, after leading blanks,
// a sign and zeros, it starts with Y, y, T, t or a digit from 1 to 9.
bool reads_true(const fw::json& flag) {
    if (flag.is_boolean()) return flag.get<bool>();
    if (flag.is_number()) return flag.get<double>() != 0;
    if (!flag.is_string()) return false;
    const std::string& text = flag.get_ref<const std::string&>();
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    while (at < text.size() && text[at] == '0')
        ++at;
    if (at == text.size()) return false;
    const char c = text[at];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// At most the limit of UTF-16 units, none of them a control or format character.
bool acceptable_value(std::string_view value) {
    if (!fw::valid_utf8(value)) return false;
    std::size_t units = 0;
    int32_t at = 0;
    const int32_t length = static_cast<int32_t>(value.size());
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(value.data(), at, length, c);
        if (c < 0) return false;
        const int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return false;
        units += U16_LENGTH(c);
        if (units > kMaxPreferenceUnits) return false;
    }
    return true;
}

} // namespace

std::map<std::string, std::string> preference_cookies(std::string_view export_bytes, std::string_view host) {
    std::map<std::string, std::string> taken;
    const auto parsed = fw::parse_json(export_bytes);
    if (!parsed || !parsed->is_array()) return taken;
    const fw::json& entries = *parsed;
    for (const fw::json& entry : entries) {
        if (!entry.is_object()) continue;
        auto domain = entry.find("domain"), name = entry.find("name"), value = entry.find("value");
        if (domain == entry.end() || !domain->is_string()) continue;
        if (name == entry.end() || !name->is_string()) continue;
        const std::string& name_text = name->get_ref<const std::string&>();
        if (std::find(kPreferenceNames.begin(), kPreferenceNames.end(), name_text) == kPreferenceNames.end()) continue;
        if (value == entry.end() || !value->is_string()) continue;
        auto http_only = entry.find("httpOnly");
        if (http_only != entry.end() && reads_true(*http_only)) continue;
        std::string cookie_domain = ascii_lower(domain->get_ref<const std::string&>());
        if (cookie_domain.starts_with('.')) cookie_domain.erase(0, 1);
        if (cookie_domain != host) continue;
        const std::string& value_text = value->get_ref<const std::string&>();
        if (!acceptable_value(value_text)) continue;
        // A cookie value ends at a semicolon and cannot hold line ends; such a value cannot be written as a cookie.
        if (value_text.find(';') != std::string::npos) continue;
        taken[name_text] = value_text;
    }
    return taken;
}

} // namespace native::browser
