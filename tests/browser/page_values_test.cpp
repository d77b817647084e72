// The readers behind the page command and its events: each value is checked or read the same way every time.

#include "framework/downloads.h"
#include "src/browser/page_arguments.h"
#include "src/browser/page_events.h"
#include "src/browser/profiles.h"
#include "support/scratch.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace q0rv::browser;

// Both ends of the range are accepted, and 0.49 and 2.01 fall just outside. NaN needs a row of its
// own because comparisons such as "below 0.5" and "above 2" are both false for it, so a check
// built from those two alone would let it through.
TEST(PageValues, ZoomAcceptsOnlyPlainFactorsFromHalfToDouble) {
    struct Case {
        const char* value;
        std::optional<double> zoom;
    };
    // An empty optional marks a value that must be refused. A leading plus is allowed, but
    // surrounding spaces and a decimal comma are not.
    const Case cases[] = {
        {"0.5", 0.5}, {"2", 2.0},  {"1.25", 1.25}, {"+1.5", 1.5}, {"0.49", {}}, {"2.01", {}}, {"abc", {}}, {"NaN", {}},
        {"nan", {}},  {"inf", {}}, {"", {}},       {" 1.0", {}},  {"1.0 ", {}}, {"1,5", {}},  {"-1", {}},
    };
    for (const Case& c : cases) {
        auto zoom = parse_zoom(c.value);
        if (c.zoom) {
            ASSERT_TRUE(zoom) << c.value;
            EXPECT_DOUBLE_EQ(*zoom, *c.zoom) << c.value;
        } else {
            ASSERT_FALSE(zoom) << c.value;
            EXPECT_EQ(zoom.error(), kInvalidZoom) << c.value;
        }
    }
}

// Numbers out of range are corrected while a wrong shape is refused: [2,-1] becomes [1,0], but one
// number, three numbers, strings or an object give an error.
TEST(PageValues, AnnotationPointIsTwoNumbersClampedIntoTheViewport) {
    struct Case {
        const char* value;
        std::optional<std::array<double, 2>> point;
    };
    const Case cases[] = {
        {"[0.25,0.75]", std::array<double, 2>{0.25, 0.75}},
        {"[2,-1]", std::array<double, 2>{1, 0}},
        {"[1]", {}},
        {"[1,2,3]", {}},
        {"x", {}},
        {"[\"0.5\",0.5]", {}},
        {"{\"x\":1,\"y\":1}", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        auto point = parse_annotation_point(c.value);
        EXPECT_EQ(point.has_value(), c.point.has_value()) << c.value;
        if (point && c.point) EXPECT_EQ(*point, *c.point) << c.value;
        if (!point) {
            EXPECT_EQ(point.error(), kInvalidAnnotationPoint);
        }
    }
}

// The position passes through unchanged, even when negative, while width and height are raised to
// at least 1: 0, -5 and 0.5 all become 1. NaN must become 1 as well, which depends on how the
// limit is written: std::max(1.0, nan) gives 1, but std::max(nan, 1.0) gives NaN.
TEST(PageValues, FrameKeepsItsPlaceAndIsNeverSmallerThanOnePoint) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::array<double, 4> bounds;
        double x, y, width, height;
    };
    const Case cases[] = {
        {{10, 20, 0, -5}, 10, 20, 1, 1},
        {{-3.5, 0, 640.5, 480}, -3.5, 0, 640.5, 480},
        {{0, 0, nan, 0.5}, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        Frame frame = frame_from(c.bounds);
        EXPECT_EQ(frame.x, c.x);
        EXPECT_EQ(frame.y, c.y);
        EXPECT_EQ(frame.width, c.width);
        EXPECT_EQ(frame.height, c.height);
    }
    EXPECT_EQ(page_label(0), "brisel-page-0");
    // The largest unsigned 32-bit id; passing it through a signed 32-bit type would print -1.
    EXPECT_EQ(page_label(4294967295u), "brisel-page-4294967295");
}

// Quotes, backslashes, line feeds and NUL are escaped, while U+2028 and "</script>" come back as
// they were. Text with a NUL is passed with an explicit length, since a plain C string would end
// at it.
TEST(PageValues, ScriptLiteralsKeepTheTextExactly) {
    EXPECT_EQ(script_literal("plain"), "\"plain\"");
    EXPECT_EQ(script_literal("say \"hi\"\\n\nnext\u2028"), "\"say \\\"hi\\\"\\\\n\\nnext\u2028\"");
    EXPECT_EQ(script_literal(std::string_view("a\0b", 3)), "\"a\\u0000b\"");
    EXPECT_EQ(script_literal("</script>"), "\"</script>\"");
    EXPECT_TRUE(has_nul(std::string_view("a\0", 2)));
    EXPECT_FALSE(has_nul("abc"));
}

// Numbers out of range are clamped, so x=2 gives 1 and y=-3 gives 0, but text, inf and nan fall
// back to the middle, 0.5. When a key is repeated the first value wins. A missing target stays
// empty, which differs from "target=", whose value is an empty string.
TEST(PageValues, SelectionAddressesAreReadLikeForms) {
    struct Case {
        std::optional<std::string> query;
        std::optional<std::string> target;
        double x, y;
    };
    const std::string long_target(250, 'a');
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0.5, 0.5},
        {"x=2&y=-3", std::nullopt, 1, 0},
        {"x=abc&y=inf", std::nullopt, 0.5, 0.5},
        {"x=1e-3&y=nan", std::nullopt, 0.001, 0.5},
        {"target=a+b%20c&x=0.25&y=0.75", "a b c", 0.25, 0.75},
        {"target=" + long_target, std::string(200, 'a'), 0.5, 0.5},
        {"target=%C3%A9t%C3%A9&target=second", "été", 0.5, 0.5},
        {"target=%FF", "\uFFFD", 0.5, 0.5},
        {"x=0.1&x=0.9", std::nullopt, 0.1, 0.5},
        {"target=", "", 0.5, 0.5},
    };
    for (const Case& c : cases) {
        Selection selection = read_selection(c.query);
        EXPECT_EQ(selection.target, c.target) << c.query.value_or("(none)");
        EXPECT_DOUBLE_EQ(selection.x, c.x) << c.query.value_or("(none)");
        EXPECT_DOUBLE_EQ(selection.y, c.y) << c.query.value_or("(none)");
    }
    // Two hundred characters, not bytes.
    std::string wide;
    for (int i = 0; i < 201; ++i)
        wide += "%C3%A9";
    // Each é takes two bytes, so 201 of them are 402 bytes and the cut to 200 characters leaves
    // 400. A cut at 200 bytes would keep just 100 characters.
    auto cut = read_selection("target=" + wide).target.value_or("");
    EXPECT_EQ(cut.size(), 400u);
}

// The file's own name comes first. Without a path, or with a name that is not valid UTF-8, the
// last part of the address is used without its query, and "Download" stands in when that is empty
// or the address cannot be read.
TEST(PageValues, DownloadsAreNamedFromTheirFileThenTheirAddress) {
    struct Case {
        std::optional<std::string> path;
        const char* address;
        const char* name;
    };
    const Case cases[] = {
        {"/home/u/Downloads/report (2).pdf", "https://example.com/report.pdf", "report (2).pdf"},
        {std::nullopt, "https://example.com/files/data.csv?x=1", "data.csv"},
        {std::nullopt, "https://example.com/files/", "Download"},
        {std::nullopt, "https://example.com", "Download"},
        {std::string("/tmp/\xff\xfe"), "https://example.com/a.bin", "a.bin"},
        {std::nullopt, "not an address", "Download"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(download_file_name(c.path, c.address), c.name) << c.address;
}

// Requests for the same address wait in a queue: the first finish for "a" takes "/d/a" and the
// next takes "/d/a (2)", whatever happens to "b" between them. Each finish uses up its entry, so a
// third one finds nothing.
TEST(PageValues, DownloadDestinationsMatchFinishesToRequestsInOrder) {
    DownloadDestinations destinations;
    destinations.requested("https://example.com/a", "/d/a");
    destinations.requested("https://example.com/a", "/d/a (2)");
    destinations.requested("https://example.com/b", "/d/b");
    EXPECT_EQ(destinations.finished("https://example.com/a"), "/d/a");
    EXPECT_EQ(destinations.finished("https://example.com/b"), "/d/b");
    EXPECT_EQ(destinations.finished("https://example.com/a"), "/d/a (2)");
    EXPECT_EQ(destinations.finished("https://example.com/a"), std::nullopt);
    EXPECT_EQ(destinations.finished("https://example.com/c"), std::nullopt);
}

TEST(PageValues, DownloadNamesNeverLeaveTheFolderOrOverwrite) {
    struct Case {
        const char* suggested;
        const char* base;
    };
    // What follows the last slash or backslash is kept, control characters are dropped and
    // trailing dots and spaces are cut. If nothing usable remains, as with "..", "dir/" or invalid
    // UTF-8, the name is "Download". A leading dot stays.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"/abs/path/x.txt", "x.txt"},
        {"..", "Download"},
        {".", "Download"},
        {"", "Download"},
        {"dir/", "Download"},
        {"a\nb\tc.txt", "abc.txt"},
        {"name. . ", "name"},
        {"\xff\xfe.bin", "Download"},
        {".hidden", ".hidden"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fw::download_base_name(c.suggested), c.base) << c.suggested;

    const testing_support::ScratchFolder scratch;
    const auto& folder = scratch.path();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the first name is reserved.
    std::ofstream(folder / "report.pdf") << "earlier";
    auto first = fw::reserve_download_path(folder, "report.pdf");
    // The name "report (2).pdf" already counts as taken although the test has written nothing to
    // it, so this call moves on to 3. The reservation itself holds the name.
    auto second = fw::reserve_download_path(folder, "../report.pdf");
    auto hidden = fw::reserve_download_path(folder, ".profile");
    ASSERT_TRUE(first && second && hidden);
    EXPECT_EQ(first->filename(), "report (2).pdf");
    EXPECT_EQ(second->filename(), "report (3).pdf");
    EXPECT_EQ(hidden->filename(), ".profile");
    std::ifstream earlier(folder / "report.pdf");
    std::string kept;
    earlier >> kept;
    EXPECT_EQ(kept, "earlier");

    // Reserving a name in a folder that does not exist is reported as a failure.
    auto missing = fw::reserve_download_path(folder / "absent", "x.txt");
    EXPECT_FALSE(missing);
}

// The accepted text becomes a folder name, so the strict form of hex digits and hyphens in groups
// of 8, 4, 4, 4 and 12 keeps path separators out. Lower case makes two spellings of one profile
// share a folder.
TEST(PageValues, OnlyUuidProfilesGetAFolder) {
    struct Case {
        const char* profile;
        std::optional<std::string> uuid;
    };
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"},
        {"123E4567-E89B-12D3-A456-426614174ABC", "123e4567-e89b-12d3-a456-426614174abc"},
        {"", {}},
        {"default", {}},
        {"123e4567e89b12d3a456426614174000", {}},
        {"{123e4567-e89b-12d3-a456-426614174000}", {}},
        {"123e4567-e89b-12d3-a456-42661417400", {}},
        {"123e4567-e89b-12d3-a456-4266141740000", {}},
        {"../../../../etc-e89b-12d3-a456-426614174000", {}},
        {"123e4567-e89b-12d3-a456-42661417400g", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(canonical_uuid(c.profile), c.uuid) << c.profile;

    // The result has two layers: the outer one tells whether the lookup worked, the inner one
    // whether the profile has a folder. A name such as "work" therefore succeeds with an empty
    // inner value and is not an error.
    auto folder = profile_folder("net.example.app", "123E4567-E89B-12D3-A456-426614174000");
    ASSERT_TRUE(folder && *folder);
    EXPECT_EQ((*folder)->filename(), "123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ((*folder)->parent_path().filename(), "browser-profiles");
    EXPECT_EQ((*folder)->parent_path().parent_path().filename(), "net.example.app");
    auto none = profile_folder("net.example.app", "work");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

} // namespace
