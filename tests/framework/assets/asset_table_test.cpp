// The fixture folder, embedded at build time by embed_assets(), served the way pages of the interface ask for it.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fixture_files.h"
#include "framework/assets.h"

namespace {

// Compares the table from fixture_files() with the same files read straight from disk, so the
// folder itself is the reference for content. The first tests cover exact access: list() gives the
// entries, lookup() finds one by its stored path and get() returns its bytes. The later ones cover
// what a page needs, namely the script hashes and resolve(), which turns a loose address into a
// stored file with a media type. A fixture file that is added or renamed must be entered in the
// expected set, and a new script also changes the script count.
const std::filesystem::path kFixtureFolder = ASSET_FIXTURE_DIR;

// Stored paths begin with a slash, which substr(1) removes: joined as it stands, an absolute path
// would replace the folder instead of extending it. An empty path makes substr(1) throw. A file
// that cannot be opened is recorded as a failure without stopping the test, and the result is then
// empty.
std::vector<std::uint8_t> bytes_on_disk(std::string_view path) {
    std::ifstream in(kFixtureFolder / std::filesystem::path(path.substr(1)), std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Builds the quoted form in which a Content-Security-Policy names a script by its hash. The result
// is 53 characters long: 8 for the opening quote and sha256-, 44 for the 32 digest bytes in padded
// base64, and 1 for the closing quote.
std::string script_hash_of(std::span<const std::uint8_t> content) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, content.data(), content.size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + base64 + "'";
}

TEST(EmbeddedFiles, EveryFileOfTheFolderIsThereWithItsExactContentAndNothingElse) {
    // Hidden files are embedded; symbolic links (linked.txt, linked-folder) are not followed.
    const std::set<std::string> expected{
        "/.hidden",    "/100%.txt",   "/LICENSE",          "/Notes.md",         "/about.html",
        "/app.js",     "/app.js.map", "/assets/copy-b.txt", "/blob",             "/café.txt",
        "/copy-a.txt", "/data.json",  "/docs/index.html",  "/empty.txt",        "/guide",
        "/guide.html", "/index.html", "/lib/module.mjs",   "/lib/util.js",      "/logo.svg",
        "/manual.html", "/manual/index.html", "/notes.md", "/style.css",        "/with space.txt",
    };
    const auto table = fixture_files();
    std::set<std::string> listed;
    for (const auto& file : table->list()) listed.emplace(file.path);
    EXPECT_EQ(listed, expected);

    for (const auto& path : expected) {
        const auto content = table->get(path);
        ASSERT_TRUE(content) << path;
        EXPECT_EQ(*content, bytes_on_disk(path)) << path;
    }
    // A stored file without bytes must differ from a missing one: the optional is set and its
    // content is empty.
    const auto empty = table->get("/empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(EmbeddedFiles, EveryPathIsFoundInASlotOfItsOwn) {
    const auto table = fixture_files();
    const auto files = table->list();
    // The loop variable must stay a reference. lookup() is expected to return the address of the
    // very element in list(), and a copy would have another address.
    for (const auto& file : files) {
        const auto* found = table->lookup(file.path);
        ASSERT_NE(found, nullptr) << file.path;
        EXPECT_EQ(found, &file) << file.path;
    }
}

TEST(EmbeddedFiles, PathsThatAreNotStoredAreNotFound) {
    const auto table = fixture_files();
    const fw::AssetTable empty_table;
    // lookup() and get() take the path as it stands, without decoding, completing or folding case.
    // Some of these, such as /docs, index.html and the empty path, do lead to a file through
    // resolve().
    for (std::string_view path : {"/NOTES.md", "/Index.html", "/INDEX.HTML", "/Guide", "index.html", "", "/",
                                  "/docs", "/docs/", "/linked.txt", "/linked-folder/index.html", "/missing.js",
                                  "/with%20space.txt", "/index.html/"}) {
        EXPECT_EQ(table->lookup(path), nullptr) << path;
        EXPECT_FALSE(table->get(path)) << path;
    }
    for (std::string_view path : {"/index.html", "/", ""}) {
        EXPECT_EQ(empty_table.lookup(path), nullptr) << path;
        EXPECT_FALSE(empty_table.get(path)) << path;
        EXPECT_FALSE(empty_table.resolve(path)) << path;
    }
    EXPECT_TRUE(empty_table.list().empty());
    EXPECT_TRUE(empty_table.script_hashes("/index.html").empty());
}

TEST(EmbeddedFiles, NamesDifferingOnlyInCaseAreDifferentFiles) {
    const auto table = fixture_files();
    EXPECT_EQ(table->get("/Notes.md"), bytes_of("# Notes\nCapitalised name.\n"));
    EXPECT_EQ(table->get("/notes.md"), bytes_of("# notes\nlower-case name, other content.\n"));
}

TEST(EmbeddedFiles, IdenticalFilesShareOneStreamAndReturnTheSameBytes) {
    const auto table = fixture_files();
    const auto* first = table->lookup("/copy-a.txt");
    const auto* second = table->lookup("/assets/copy-b.txt");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->brotli.data(), second->brotli.data());
    EXPECT_EQ(first->brotli.size(), second->brotli.size());
    EXPECT_EQ(table->get("/copy-a.txt"), table->get("/assets/copy-b.txt"));

    // Different contents never share.
    std::set<const std::uint8_t*> starts;
    for (const auto& file : table->list()) starts.insert(file.brotli.data());
    // One less than the number of files because copy-a.txt and copy-b.txt count once: 25 entries
    // give 24 starting addresses. Another pair of identical fixture files would lower the count
    // again.
    EXPECT_EQ(starts.size(), table->list().size() - 1);
}

TEST(EmbeddedFiles, ScriptHashesMatchTheScriptsContentAndAreSorted) {
    const auto table = fixture_files();
    std::vector<std::string> recomputed;
    for (const auto& file : table->list()) {
        if (!file.path.ends_with(".js") && !file.path.ends_with(".mjs")) continue;
        // The temporary returned by get() lives until the end of the full expression, so the span
        // stays valid while the hash is computed.
        recomputed.push_back(script_hash_of(table->get(file.path)->span()));
    }
    ASSERT_EQ(recomputed.size(), 3u); // app.js, lib/util.js, lib/module.mjs; app.js.map is no script
    std::ranges::sort(recomputed);

    // The list does not depend on the page: one in a subfolder and one that is not stored get the
    // same hashes as the start page.
    for (std::string_view page : {"/index.html", "/docs/index.html", "/missing.html"}) {
        const auto hashes = table->script_hashes(page);
        EXPECT_TRUE(std::ranges::is_sorted(hashes)) << page;
        EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), recomputed) << page;
        for (auto hash : hashes) EXPECT_EQ(hash.size(), 53u) << hash;
    }
}

TEST(EmbeddedFiles, PageAddressesLoadTheFileTheyName) {
    struct Case {
        std::string_view address; // what follows the scheme and the host
        std::string_view file;
        std::string_view media_type;
    };
    // Query and fragment do not count as part of the path, so /about?x=/docs/ is not taken for a
    // name ending in a slash. /with%2520space.txt decodes to /with%20space.txt, which is not
    // stored, and ends at the start page; a second decoding would have found the file with a
    // space. A percent sign without two hex digits after it stays as it is, as in /100%.txt.
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"index.html?preview=1&panel=tandrel-os", "/index.html", "text/html"},
        {"/about.html#team", "/about.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/about?x=/docs/", "/about.html", "text/html"},
        // A name followed by a slash: the file, else the page, else the folder's index, else the start page.
        {"/guide/", "/guide", "text/plain"},
        {"/manual/", "/manual.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/nothing/", "/index.html", "text/html"},
        {"/NOTES.md", "/index.html", "text/html"},
        {"/linked.txt", "/index.html", "text/html"},
        {"/app.js", "/app.js", "text/javascript"},
        {"/lib/module.mjs?v=2", "/lib/module.mjs", "text/javascript"},
        {"/style.css", "/style.css", "text/css"},
        {"/data.json", "/data.json", "application/json"},
        {"/logo.svg", "/logo.svg", "image/svg+xml"},
        {"/notes.md", "/notes.md", "text/markdown"},
        {"/with%20space.txt", "/with space.txt", "text/plain"},
        {"/with%2520space.txt", "/index.html", "text/html"}, // decoded once only
        {"/caf%C3%A9.txt", "/café.txt", "text/plain"},
        {"/caf%c3%a9.txt", "/café.txt", "text/plain"},
        {"/100%25.txt", "/100%.txt", "text/plain"},
        {"/100%.txt", "/100%.txt", "text/plain"},
        {"/assets/copy-b.txt", "/assets/copy-b.txt", "text/plain"},
        // Without an ending the content decides.
        {"/LICENSE", "/LICENSE", "text/plain"},
        {"/blob", "/blob", "application/octet-stream"},
    };
    const auto table = fixture_files();
    for (const auto& c : cases) {
        const auto served = table->resolve(c.address);
        ASSERT_TRUE(served) << c.address;
        EXPECT_EQ(served->path, c.file) << c.address;
        EXPECT_EQ(served->media_type, c.media_type) << c.address;
        EXPECT_EQ(served->bytes, bytes_on_disk(c.file)) << c.address;
    }
}

} // namespace
