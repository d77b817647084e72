/*
 * Checks fw::Version through tables of texts: what parse accepts and how it splits the parts, what
 * it refuses and how the message begins, and how parsed versions compare. Accepted texts must also
 * come back unchanged from to_string. The ordering tests build their versions with parse, so a
 * parsing fault can make them fail too.
 */
#include "framework/semver.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(Version, ValidVersionsReadBackUnchanged) {
    struct Case {
        std::string text;
        std::uint64_t major, minor, patch;
        std::vector<std::string> pre_release;
        std::string build;
    };
    // Only the first hyphen after the patch number is a separator: "1.2.3----RC-SNAPSHOT" leaves
    // "---RC-SNAPSHOT" as the first identifier. After a plus, hyphens and leading zeros belong to
    // the build text. The last row is the largest 64-bit number.
    const Case cases[] = {
        {"0.0.4", 0, 0, 4, {}, ""},
        {"1.2.3", 1, 2, 3, {}, ""},
        {"10.20.30", 10, 20, 30, {}, ""},
        {"2.0.11", 2, 0, 11, {}, ""},
        {"1.1.2-prerelease+meta", 1, 1, 2, {"prerelease"}, "meta"},
        {"1.1.2+meta-valid", 1, 1, 2, {}, "meta-valid"},
        {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, ""},
        {"1.0.0-0", 1, 0, 0, {"0"}, ""},
        {"1.0.0-0a.00b", 1, 0, 0, {"0a", "00b"}, ""},
        {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, ""},
        {"1.0.0+0.build.1-rc.10000aaa-kk-0.1", 1, 0, 0, {}, "0.build.1-rc.10000aaa-kk-0.1"},
        {"1.0.0+007", 1, 0, 0, {}, "007"},
        {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", 1, 2, 3, {"---RC-SNAPSHOT", "12", "9", "1--", "12"}, "788"},
        {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, ""},
    };
    for (const auto& c : cases) {
        auto version = fw::Version::parse(c.text);
        ASSERT_TRUE(version) << c.text << ": " << version.error();
        EXPECT_EQ(version->major, c.major) << c.text;
        EXPECT_EQ(version->minor, c.minor) << c.text;
        EXPECT_EQ(version->patch, c.patch) << c.text;
        EXPECT_EQ(version->pre_release, c.pre_release) << c.text;
        EXPECT_EQ(version->build, c.build) << c.text;
        EXPECT_EQ(version->to_string(), c.text);
    }
}

// The near misses mark the limits of the accepted table: "0123" is refused as a pre-release
// identifier where "0a" is read, and 18446744073709551616 is one more than 64 bits can hold.
TEST(Version, MalformedVersionsAreRefusedWithTheText) {
    const char* cases[] = {
        "",
        "1",
        "1.2",
        "1.2.3.4",
        "v1.2.3",
        " 1.2.3",
        "1.2.3 ",
        "01.1.1",
        "1.01.1",
        "1.1.01",
        "1..3",
        "1.2.-3",
        "1.2.3-",
        "1.2.3-0123",
        "1.2.3-alpha.01",
        "1.2.3-alpha..1",
        "1.2.3-alpha.",
        "1.2.3-alpha_beta",
        "1.2.3+",
        "1.2.3+build..1",
        "1.2.3+build_1",
        "1.2.3-+build",
        "+invalid",
        "-invalid",
        "1.2.3-ä",
        "18446744073709551616.0.0",
        "1.2.3\n",
    };
    for (const char* text : cases) {
        auto version = fw::Version::parse(text);
        ASSERT_FALSE(version) << "accepted \"" << text << "\"";
        // Finding the text at position 0 makes this a prefix check, so the reason after the colon
        // may be worded freely.
        EXPECT_EQ(version.error().rfind("Invalid version \"" + std::string(text) + "\": ", 0), 0u) << version.error();
    }
}

// Numeric identifiers rank by value, 2 below 10, even when they exceed 64 bits, and below those
// with letters. A pre-release ranks below its release.
TEST(Version, PrecedenceFollowsNumbersThenPreReleaseIdentifiers) {
    // Each version ranks strictly below the next one.
    const char* chain[] = {
        "0.9.9",
        "1.0.0-0.3.7",
        "1.0.0-1",
        "1.0.0-2",
        "1.0.0-10",
        "1.0.0-99999999999999999999999",
        "1.0.0-100000000000000000000000",
        "1.0.0-A",
        "1.0.0-Z",
        "1.0.0-a",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",
        "1.0.1",
        "1.1.0",
        "1.10.0",
        "2.0.0-rc.1",
        "2.0.0",
        "10.0.0",
    };
    std::vector<fw::Version> versions;
    for (const char* text : chain)
        versions.push_back(fw::Version::parse(text).value());
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // Every pair is compared in both directions, and each version with itself, so the order of
        // the indexes is the expected answer.
        for (std::size_t j = 0; j < versions.size(); ++j) {
            auto expected = i <=> j;
            EXPECT_EQ(versions[i] <=> versions[j], expected) << chain[i] << " vs " << chain[j];
        }
    }
}

TEST(Version, BuildMetadataDoesNotChangePrecedence) {
    struct Case {
        const char* a;
        const char* b;
    };
    const Case cases[] = {
        {"1.0.0+build.1", "1.0.0+build.2"},
        {"1.0.0", "1.0.0+20130313144700"},
        {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta"},
    };
    for (const auto& c : cases) {
        auto a = fw::Version::parse(c.a).value(), b = fw::Version::parse(c.b).value();
        // Equality follows precedence, not the text: versions that differ only in build metadata
        // are equal.
        EXPECT_TRUE(a == b) << c.a << " vs " << c.b;
        EXPECT_FALSE(a < b || b < a) << c.a << " vs " << c.b;
    }
}

} // namespace
