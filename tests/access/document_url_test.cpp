// Document addresses as applications report them, turned into local paths for the folder rules.

#include "src/access/document_url.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// Each address goes through file_url_path, and the optional it returns must equal the row's path.
// An empty host, exactly localhost or no host at all is accepted, and escapes are decoded to
// bytes, so %2F becomes a real separator.
TEST(DocumentUrl, OnlyLocalFileAddressesGiveAPath) {
    struct Case {
        std::string url;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///home/ann/report.txt", "/home/ann/report.txt"},
        {"file://localhost/home/ann/a%20b.txt", "/home/ann/a b.txt"},
        {"file:/home/ann/x", "/home/ann/x"},
        {"file:///home/ann/x?query#fragment", "/home/ann/x"},
        {"file:///%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9"},
        {"file:///a%2Fb", "/a/b"},
        {"file://elsewhere/home/ann/x", std::nullopt},
        {"file://LOCALHOST/x", std::nullopt},
        {"file:relative/x", std::nullopt},
        {"file://", std::nullopt},
        {"file://localhost", std::nullopt},
        {"file:///a%zz", std::nullopt},
        {"file:///a%2", std::nullopt},
        {"file:///a%00b", std::nullopt},
        {std::string("file:///a\0b", 11), std::nullopt},
        {"FILE:///x", std::nullopt},
        {"https://example.com/x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(q0rv::file_url_path(c.url), c.path);
    }
}

} // namespace
