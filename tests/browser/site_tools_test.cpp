// The site tools' readers without a display: site origins, the password CSV export and its logins for one site.

#include "framework/json.h"
#include "native/browser/cookies.h"
#include "native/browser/extensions.h"
#include "native/browser/logins.h"
#include "support/scratch.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace native::browser;
using Rows = std::vector<std::vector<std::string>>;

TEST(SiteOrigin, OnlyPlainHttpsAddressesHaveOne) {
    struct Case {
        const char* address;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"https://example.com/path?q=1#top", "https://example.com"},
        {"https://example.com:443/", "https://example.com"},
        {"https://example.com:8443/login", "https://example.com:8443"},
        {"HTTPS://Login.Example.COM/", "https://login.example.com"},
        {"https://example.com", "https://example.com"},
        {"http://example.com/", std::nullopt},
        {"https://user@example.com/", std::nullopt},
        {"https://user:secret@example.com/", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"https:///path", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(site_origin(c.address), c.origin) << c.address;
}

TEST(PasswordCsv, QuotesLineEndsAndRejections) {
    struct Case {
        std::string text;
        std::optional<Rows> rows;
    };
    const Case cases[] = {
        {"a,b\nc,d\n", Rows{{"a", "b"}, {"c", "d"}}},
        {"a,b\r\nc,d\re,f", Rows{{"a", "b"}, {"c", "d"}, {"e", "f"}}},
        {"\"x,\"\"y\"\"\nz\",b\n", Rows{{"x,\"y\"\nz", "b"}}},
        {"a\n\nb\n", Rows{{"a"}, {""}, {"b"}}},
        {"a,\n", Rows{{"a", ""}}},
        {"\"\"", Rows{{""}}},
        {"a,\"\"", Rows{{"a", ""}}},
        {"\xEF\xBB\xBF"
         "url\n",
         Rows{{"url"}}},
        {"", Rows{}},
        {"\n", Rows{{""}}},
        {"ab\"c\n", std::nullopt},     // a quote inside an unquoted field
        {"\"ab\"c\n", std::nullopt},   // text after a closing quote
        {"\"ab\"\"c\n", std::nullopt}, // an open quote at the end
        {"\"ab\"\"", std::nullopt},
        {"a,\xC3\n", std::nullopt}, // not UTF-8
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_csv(c.text), c.rows) << c.text;
}

TEST(PasswordCsv, LoginsOfOneSite) {
    const std::string origin = "https://example.com";
    struct Case {
        const char* name;
        std::string text;
        std::vector<Login> logins;
    };
    const Case cases[] = {
        {"header in any case", "URL,Username,Password\nhttps://example.com/,ann,one\n", {{"ann", "one"}}},
        {"columns in any order",
         "name,password,url,username\nx,one,https://example.com/login/deeper?x=1,ann\n",
         {{"ann", "one"}}},
        {"host in capitals, port 443", "url,username,password\nhttps://EXAMPLE.com:443/,ann,one\n", {{"ann", "one"}}},
        {"sub-domain, other port, http",
         "url,username,password\nhttps://www.example.com/,a,1\nhttps://example.com:8443/,b,2\n"
         "http://example.com/,c,3\n",
         {}},
        {"header cell with a space", "url, username,password\nhttps://example.com/,ann,one\n", {}},
        {"short row and empty password",
         "url,username,password\nhttps://example.com/,ann\nhttps://example.com/,bob,\nhttps://example.com/,,two\n",
         {{"", "two"}}},
        {"duplicates stay in order",
         "url,username,password\nhttps://example.com/,ann,one\nhttps://example.com/,ann,two\n",
         {{"ann", "one"}, {"ann", "two"}}},
        {"first matching header cell wins",
         "url,username,password,url\nhttps://other.com/,ann,one,https://example.com/\n",
         {}},
        {"a rejected file has none", "url,username,password\nhttps://example.com/,a\"b,one\n", {}},
        {"no rows", "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matching_logins(c.text, origin), c.logins) << c.name;
}

TEST(SavedLogin, StoredFormRoundTripsAndRefusesOtherShapes) {
    const Login login{"ann \"quoted\"", "p\\w,1"};
    EXPECT_EQ(login_from_json(login_json(login)), login);
    for (const char* text : {"", "[]", "{\"username\":\"a\"}", "{\"username\":1,\"password\":\"b\"}", "not json"})
        EXPECT_EQ(login_from_json(text), std::nullopt) << text;
}

TEST(PreferenceCookies, OnlyPreferencesOfThePagesOwnHost) {
    using Taken = std::map<std::string, std::string>;
    const std::string host = "shop.example.com";
    auto entry = [](std::string name, std::string value, std::string domain = "shop.example.com") {
        return fw::json{{"name", name}, {"value", value}, {"domain", domain}};
    };
    auto with = [](fw::json object, const char* member, fw::json value) {
        object[member] = value;
        return object;
    };
    const std::string units128(128, 'a');
    // U+1F600 is two UTF-16 units.
    const std::string units129 = std::string(127, 'a') + "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        fw::json entries;
        Taken taken;
    };
    const Case cases[] = {
        {"every preference name",
         fw::json::array({entry("theme", "dark"), entry("locale", "de"), entry("language", "en"),
                          entry("color_scheme", "light"), entry("timezone", "UTC"), entry("session", "x")}),
         {{"theme", "dark"}, {"locale", "de"}, {"language", "en"}, {"color_scheme", "light"}, {"timezone", "UTC"}}},
        {"leading dot and capitals",
         fw::json::array({entry("theme", "dark", ".SHOP.example.com")}),
         {{"theme", "dark"}}},
        {"parent domain, sub-domain, two dots",
         fw::json::array({entry("theme", "a", "example.com"), entry("theme", "b", "x.shop.example.com"),
                          entry("theme", "c", "..shop.example.com")}),
         {}},
        {"httpOnly as the flag reads",
         fw::json::array({with(entry("theme", "a"), "httpOnly", true), with(entry("locale", "b"), "httpOnly", 1),
                          with(entry("language", "c"), "httpOnly", "yes"),
                          with(entry("timezone", "d"), "httpOnly", "0"),
                          with(entry("color_scheme", "e"), "httpOnly", false)}),
         {{"timezone", "d"}, {"color_scheme", "e"}}},
        {"httpOnly that reads as nothing",
         fw::json::array({with(entry("theme", "a"), "httpOnly", nullptr)}),
         {{"theme", "a"}}},
        {"128 units taken, 129 not",
         fw::json::array({entry("theme", units128), entry("locale", units129)}),
         {{"theme", units128}}},
        {"control and format characters",
         fw::json::array({entry("theme", "a\tb"), entry("locale", "a\u200Bb"), entry("language", "a\x7F"),
                          entry("timezone", "Europe/Zürich")}),
         {{"timezone", "Europe/Zürich"}}},
        {"the last of one name",
         fw::json::array({entry("theme", "dark"), entry("theme", "light")}),
         {{"theme", "light"}}},
        {"members of the wrong kind",
         fw::json::array({fw::json{{"name", "theme"}, {"value", 1}, {"domain", host}},
                          fw::json{{"name", "theme"}, {"value", "a"}}, fw::json::array({"theme"}), "theme"}),
         {}},
        {"not an array", fw::json{{"cookies", fw::json::array({entry("theme", "dark")})}}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preference_cookies(c.entries.dump(), host), c.taken) << c.name;
    EXPECT_EQ(preference_cookies("[{\"name\":", host), Taken{});
}

TEST(ExtensionManifest, MatchPatternsCoverTheHostOrNot) {
    struct Case {
        const char* pattern;
        bool covers;
    };
    const Case cases[] = {
        {"<all_urls>", true},
        {"*://*/*", true},
        {"https://*/*", true},
        {"https://shop.example.com/*", true},
        {"https://SHOP.example.com/cart/*", true},
        {"https://*.example.com/*", true},
        {"https://*.shop.example.com/*", true},
        {"http://shop.example.com/*", false},
        {"https://example.com/*", false},
        {"https://*.hop.example.com/*", false},
        {"https://shop.example.com", false},
        {"file:///*", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pattern_covers_host(c.pattern, "shop.example.com"), c.covers) << c.pattern;
}

TEST(ExtensionManifest, ReadsContentScriptsInsideTheFolderOnly) {
    const testing_support::ScratchFolder scratch;
    const auto& root = scratch.path();
    const auto folder = root / "ext";
    std::filesystem::create_directories(folder / "lib");
    std::ofstream(root / "outside.js") << "outside";
    std::ofstream(folder / "lib" / "a.js") << "a";
    std::ofstream(folder / "b.css") << "b";
    std::ofstream(folder / "big.js") << std::string(kMaxExtensionFileBytes + 1, ' ');
    std::filesystem::create_symlink(root / "outside.js", folder / "link.js");
    auto manifest = [&](const fw::json& js, const fw::json& extra = fw::json::object()) {
        fw::json text = {{"manifest_version", 3},
                         {"name", "Named"},
                         {"permissions", {"storage", "tabs"}},
                         {"content_scripts",
                          {{{"matches", {"https://shop.example.com/*"}},
                            {"js", js},
                            {"css", {"b.css"}},
                            {"run_at", "document_start"}},
                           {{"matches", {"https://elsewhere.example/*"}}, {"js", {"lib/a.js"}}}}}};
        text.update(extra);
        std::ofstream(folder / "manifest.json") << text.dump();
    };

    manifest({"lib/a.js", "./lib/a.js"});
    auto read = read_extension(folder, "shop.example.com");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->name, "Named");
    EXPECT_TRUE(read->wants_storage);
    ASSERT_EQ(read->content_scripts.size(), 1u);
    EXPECT_EQ(read->content_scripts[0].scripts, (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(read->content_scripts[0].style_sheets, (std::vector<std::string>{"b"}));
    EXPECT_TRUE(read->content_scripts[0].at_document_start);

    for (const fw::json& refused :
         {fw::json{"../outside.js"}, fw::json{"lib/../lib/a.js"}, fw::json{(root / "outside.js").string()},
          fw::json{"link.js"}, fw::json{"big.js"}, fw::json{"missing.js"}, fw::json{1}}) {
        manifest(refused);
        EXPECT_FALSE(read_extension(folder, "shop.example.com")) << refused.dump();
    }
    for (const fw::json& extra :
         {fw::json{{"manifest_version", 1}}, fw::json{{"name", 5}}, fw::json{{"content_scripts", "x"}}}) {
        manifest({"lib/a.js"}, extra);
        EXPECT_FALSE(read_extension(folder, "shop.example.com")) << extra.dump();
    }
    std::ofstream(folder / "manifest.json") << std::string(kMaxManifestBytes + 1, ' ');
    EXPECT_FALSE(read_extension(folder, "shop.example.com"));
}

} // namespace
