#pragma once
// Semantic versions (https://semver.org): parsing and precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace fw {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers
    std::string build;                    // ignored by precedence

    static Result<Version> parse(std::string_view text);
    std::string to_string() const;
    // Precedence: build metadata is ignored; a pre-release sorts before its release.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

} // namespace fw
