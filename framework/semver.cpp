/*
 * Reads a version text into three numbers, pre-release identifiers and a build string, writes it
 * back, and ranks two versions. Parsing cuts the text from the right: the build goes first, then
 * the pre-release, and what remains must be the three numbers. The ordering leans on what parsing
 * refused: identifiers without leading zeros can be ranked as numbers without converting them. The
 * build survives into the text form but has no say in the ordering.
 */
#include "framework/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace fw {

namespace {

constexpr std::string_view kInvalidVersion = "Invalid version";
constexpr std::string_view kNeedsThreeParts = "expected major.minor.patch";
constexpr std::string_view kBadNumber = "a version number must be digits without a leading zero";
constexpr std::string_view kNumberTooLarge = "a version number is too large";
constexpr std::string_view kBadPreRelease =
    "a pre-release identifier must be letters, digits or hyphens, and a number without a leading zero";
constexpr std::string_view kBadBuild = "a build identifier must be letters, digits or hyphens";

// Quotes the whole input, so parse passes its original text here and not the shortened rest.
std::unexpected<std::string> invalid(std::string_view text, std::string_view reason) {
    return fail(std::string(kInvalidVersion) + " \"" + std::string(text) + "\": " + std::string(reason));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Also true for an empty part, so parse tests for emptiness separately.
bool all_digits(std::string_view part) {
    return std::all_of(part.begin(), part.end(), is_digit);
}
bool has_leading_zero(std::string_view digits) {
    return digits.size() > 1 && digits.front() == '0';
}

// Splits at every dot; empty pieces are kept so the callers can refuse them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        // Without a dot the whole remainder is the last piece, so there is always at least one: ""
        // gives one empty piece, "1..2" gives "1", "" and "2". The pieces point into the caller's
        // text and must not outlive it.
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

bool valid_identifier(std::string_view identifier) {
    return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_identifier_char);
}

// Identifiers made of digits compare as numbers of any size: without leading zeros a longer one is larger.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    bool a_numeric = all_digits(a), b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // "9" ranks below "10" by length, where comparing characters would put it above.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0; // ASCII order
}

} // namespace

Result<Version> Version::parse(std::string_view text) {
    Version version;
    std::string_view rest = text;

    // The build must go before the search for a hyphen, since it may hold one itself: "1.0.0+a-b"
    // has no pre-release. A second plus stays in the build and is refused there.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto identifier : split_dots(build))
            if (!valid_identifier(identifier)) return invalid(text, kBadBuild);
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }

    // The core holds no hyphen, so the first one starts the pre-release.
    if (auto hyphen = rest.find('-'); hyphen != std::string_view::npos) {
        for (auto identifier : split_dots(rest.substr(hyphen + 1))) {
            // "01" is refused, while "0" and "0a" pass; a build identifier may be "01".
            if (!valid_identifier(identifier) || (all_digits(identifier) && has_leading_zero(identifier)))
                return invalid(text, kBadPreRelease);
            version.pre_release.emplace_back(identifier);
        }
        rest = rest.substr(0, hyphen);
    }

    auto core = split_dots(rest);
    if (core.size() != 3) return invalid(text, kNeedsThreeParts);
    std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        std::string_view part = core[i];
        if (part.empty() || !all_digits(part) || has_leading_zero(part)) return invalid(text, kBadNumber);
        // The digits are already checked, so overflow is what can still fail: 18446744073709551616
        // is one too many for 64 bits.
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), *numbers[i]);
        if (error == std::errc::result_out_of_range) return invalid(text, kNumberTooLarge);
        if (error != std::errc() || end != part.data() + part.size()) return invalid(text, kBadNumber);
    }
    return version;
}

std::string Version::to_string() const {
    std::string text = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        text += i == 0 ? '-' : '.';
        text += pre_release[i];
    }
    if (!build.empty()) text += '+' + build;
    return text;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // A release ranks above every pre-release of the same numbers.
    bool a_release = a.pre_release.empty(), b_release = b.pre_release.empty();
    // False orders before true, so the release is the greater, and two releases are equal.
    if (a_release || b_release) return a_release <=> b_release;
    // For "alpha.2" against "alpha.10.x" two identifiers are shared; 2 against 10 decides, and the
    // counts are not consulted.
    std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < shared; ++i)
        if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    // Equal up to the shorter one: the one with fewer identifiers ranks lower.
    return a.pre_release.size() <=> b.pre_release.size();
}

} // namespace fw
