/*
 * Maps a profile name to the folder that holds its website data. The name is first checked and
 * lower-cased as a UUID, then appended to the data folder found from the environment. Paths are
 * only computed here; no folder is created.
 */
#include "src/browser/profiles.h"

#include <array>
#include <cstdlib>

namespace q0rv::browser {

namespace {
constexpr std::string_view kProfilesFolder = "browser-profiles";
constexpr std::array<std::size_t, 5> kGroupDigits{8, 4, 4, 4, 12};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A relative or empty XDG_DATA_HOME is passed over in favour of HOME, which must be absolute too.
std::optional<std::filesystem::path> data_home() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}
} // namespace

// Lower-casing makes "AB..." and "ab..." name the same folder.
std::optional<std::string> canonical_uuid(std::string_view profile) {
    std::string canonical;
    std::size_t at = 0;
    for (std::size_t group = 0; group < kGroupDigits.size(); ++group) {
        if (group > 0) {
            if (at >= profile.size() || profile[at] != '-') return std::nullopt;
            canonical.push_back('-');
            ++at;
        }
        for (std::size_t digit = 0; digit < kGroupDigits[group]; ++digit, ++at) {
            if (at >= profile.size() || !is_hex(profile[at])) return std::nullopt;
            canonical.push_back(lower(profile[at]));
        }
    }
    // Refuses trailing text: a match uses exactly 36 characters, 32 digits and 4 hyphens.
    if (at != profile.size()) return std::nullopt;
    return canonical;
}

// The UUID test comes first, so a profile that is no UUID succeeds with an empty value even when
// no data folder can be found.
fw::Result<std::optional<std::filesystem::path>> profile_folder(std::string_view identifier, std::string_view profile) {
    auto uuid = canonical_uuid(profile);
    if (!uuid) return std::optional<std::filesystem::path>();
    auto base = data_home();
    if (!base || identifier.empty()) return fw::fail(std::string(kCouldNotCreateProfile));
    return std::optional<std::filesystem::path>(*base / std::string(identifier) / kProfilesFolder / *uuid);
}

} // namespace q0rv::browser
