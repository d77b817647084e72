// Reading the release manifest: what a usable manifest holds and how each kind of fault is named.

#include "framework/updater/manifest.h"

#include <gtest/gtest.h>

namespace {

// Covers a complete manifest: an unknown member is skipped, each platform finds its own entry, and
// a platform without one gives a null pointer.
TEST(ReleaseManifest, ReadsTheVersionAndEachPlatformsArchive) {
    auto manifest = fw::ReleaseManifest::parse(R"({
        "version": "2.1.0-beta.2+build.7",
        "notes": "members the updater does not know are ignored",
        "archives": {
            "linux-x86_64": {"url": "https://releases.example.com/q0rv-x86_64.tar.gz", "signature": "c2ln"},
            "linux-aarch64": {"url": "https://releases.example.com/q0rv-aarch64.tar.gz", "signature": "c2lnMg=="}
        }
    })");
    // Stops the test here on failure, since the lines below read through the result. The error is
    // evaluated only when the check fails, which is when there is one.
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version_text, "2.1.0-beta.2+build.7");
    // Build metadata plays no part in the comparison: the text keeps "+build.7", yet the parsed
    // version equals one made without it.
    EXPECT_EQ(manifest->version, *fw::Version::parse("2.1.0-beta.2"));
    ASSERT_NE(manifest->archive_for("linux-aarch64"), nullptr);
    EXPECT_EQ(manifest->archive_for("linux-aarch64")->url, "https://releases.example.com/q0rv-aarch64.tar.gz");
    EXPECT_EQ(manifest->archive_for("linux-aarch64")->signature, "c2lnMg==");
    EXPECT_EQ(manifest->archive_for("linux-riscv64"), nullptr);
    // Holds where current_platform() gives one of the two names in the manifest above, so the test
    // depends on the machine it runs on.
    EXPECT_NE(manifest->archive_for(fw::current_platform()), nullptr);
}

// Each refused text breaks one thing and keeps what is checked before it in order, so the message
// shows which check refused it. Wording is compared exactly, so a changed message in the parser
// must be changed here too.
TEST(ReleaseManifest, EachFaultIsRefusedWithItsOwnText) {
    struct Case {
        // An empty error means the manifest must be accepted. With error_is_start, only the
        // beginning is compared, which leaves the version parser free to word its own reason.
        std::string text;
        std::string error;
        bool error_is_start = false;
    };
    // The sound entry that the faulty ones vary. It also ends the table as a control, showing that
    // the text built by with_archive is accepted when its entry is good.
    const std::string archive = R"({"url": "https://r.example.com/a.tar.gz", "signature": "c2ln"})";
    auto with_archive = [&](const std::string& entry) {
        return R"({"version": "2.1.0", "archives": {"linux-x86_64": )" + entry + "}}";
    };
    // The nesting case puts 512 arrays inside the outer object, which makes 513 levels, one more
    // than the limit. A missing, a numeric and an empty version share one message, as do a plain
    // http address, a relative one and one without a host.
    const std::vector<Case> cases = {
        {"", "The release manifest is not valid JSON: The text is not valid JSON."},
        {"<html>Not Found</html>", "The release manifest is not valid JSON: The text is not valid JSON."},
        {R"({"version": "2.1.0", "archives": {}} trailing)",
         "The release manifest is not valid JSON: The text is not valid JSON."},
        {R"({"version": "2.1.0", "version": "9.0.0", "archives": {}})",
         "The release manifest is not valid JSON: A JSON object names one member twice."},
        {R"({"version": "2.1.0", "archives": {}, "notes": )" + std::string(512, '[') + std::string(512, ']') + "}",
         "The release manifest is not valid JSON: The JSON text nests arrays and objects more than 512 deep."},
        {R"(["2.1.0"])", "The release manifest is not a JSON object."},
        {R"({"archives": {}})", "The release manifest has no text \"version\"."},
        {R"({"version": 2, "archives": {}})", "The release manifest has no text \"version\"."},
        {R"({"version": "", "archives": {}})", "The release manifest has no text \"version\"."},
        // The version parser's own reason follows.
        {R"({"version": "v2.1.0", "archives": {}})",
         "The release manifest announces an invalid version: Invalid version \"v2.1.0\": ", true},
        {R"({"version": "2.1", "archives": {}})",
         "The release manifest announces an invalid version: Invalid version \"2.1\": ", true},
        {R"({"version": "2.1.0"})", "The release manifest has no object \"archives\"."},
        {R"({"version": "2.1.0", "archives": []})", "The release manifest has no object \"archives\"."},
        {with_archive(R"("https://r.example.com/a.tar.gz")"),
         "The release manifest's archive for \"linux-x86_64\" is not an object."},
        {with_archive(R"({"signature": "c2ln"})"),
         "The release manifest's archive for \"linux-x86_64\" has no text \"url\"."},
        {with_archive(R"({"url": "https://r.example.com/a.tar.gz"})"),
         "The release manifest's archive for \"linux-x86_64\" has no text \"signature\"."},
        {with_archive(R"({"url": "https://r.example.com/a.tar.gz", "signature": null})"),
         "The release manifest's archive for \"linux-x86_64\" has no text \"signature\"."},
        {with_archive(R"({"url": "http://r.example.com/a.tar.gz", "signature": "c2ln"})"),
         "The release manifest's archive for \"linux-x86_64\" is not an https address."},
        {with_archive(R"({"url": "/releases/a.tar.gz", "signature": "c2ln"})"),
         "The release manifest's archive for \"linux-x86_64\" is not an https address."},
        {with_archive(R"({"url": "https:///a.tar.gz", "signature": "c2ln"})"),
         "The release manifest's archive for \"linux-x86_64\" is not an https address."},
        {with_archive(archive), ""},
    };
    for (const Case& test : cases) {
        // Adds the manifest's text to any failure below, as the cases have no names.
        SCOPED_TRACE(test.text);
        auto manifest = fw::ReleaseManifest::parse(test.text);
        // In the last branch a manifest accepted by mistake yields "", which differs from the
        // expected text, so the case fails without asking a successful result for its error.
        if (test.error.empty())
            EXPECT_TRUE(manifest) << manifest.error();
        else if (test.error_is_start)
            EXPECT_TRUE(!manifest && manifest.error().starts_with(test.error)) << (manifest ? "" : manifest.error());
        else
            EXPECT_EQ(manifest ? "" : manifest.error(), test.error);
    }
}

} // namespace
