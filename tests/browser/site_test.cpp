// Which addresses count as web sites, read as the parser writes them.

#include "framework/url.h"
#include "src/browser/site.h"

#include <gtest/gtest.h>

namespace {

TEST(Site, OnlyPlainWebSitesPass) {
    struct Case {
        const char* address;
        bool site;
    };
    const Case cases[] = {
        {"https://example.com/", true},
        {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM/Path", true},
        {"ftp://example.com/", false},
        {"mailto:someone@example.com", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"http://localhost:8080/", true},
        {"http://LOCALHOST/", true},
        {"http://127.0.0.1:3000/", true},
        {"http://[::1]:8080/", true},
        {"https://[2001:db8::1]/", true},
        {"http://app.localhost/", false},
        {"http://APP.LocalHost/", false},
        {"http://a.localhost/", false}, // ten characters exactly
        {"http://x.localhostx/", true},
        {"https://user@example.com/", false},
        {"https://:secret@example.com/", false},
        {"https://user:secret@example.com/", false},
        {"https://q0rv/", false}, // the framework's own host
        {"https://Q0RV/", false},
        {"q0rv://localhost/index.html", false},
        {"https://q0rv.example/", true},
        {"https://bücher.example/", true},
        {"https:///path-only", false},
    };
    for (const Case& c : cases) {
        auto url = fw::Url::parse_normalized(c.address);
        const bool site = url && q0rv::browser::site(*url);
        EXPECT_EQ(site, c.site) << c.address;
    }
}

TEST(Site, WebAddressesAreWrittenInTheirUsualForm) {
    struct Case {
        const char* given;
        const char* normalised;
    };
    const Case cases[] = {
        {"https://Example.COM", "https://example.com/"},
        {"HTTP://example.com:80/a?b=c#d", "http://example.com/a?b=c#d"},
        {"https://example.com:443", "https://example.com/"},
        {"https://example.com:8443/x", "https://example.com:8443/x"},
        {"https://bücher.example/straße", "https://xn--bcher-kva.example/stra%C3%9Fe"},
        {"http://[::1]:8080", "http://[::1]:8080/"},
        {"brisel-note://selection?x=1", "brisel-note://selection?x=1"},
    };
    for (const Case& c : cases) {
        auto url = fw::Url::parse_normalized(c.given);
        ASSERT_TRUE(url) << c.given << ": " << url.error();
        EXPECT_EQ(url->text, c.normalised) << c.given;
    }
    auto idn = fw::Url::parse_normalized("https://BÜCHER.example/");
    ASSERT_TRUE(idn);
    EXPECT_EQ(idn->host.value_or(""), "xn--bcher-kva.example");
}

TEST(Site, TextThatIsNoAbsoluteAddressGivesTheParsersText) {
    for (const char* text : {"example.com", "/relative/path", "", "https://exa mple.com/", "http://a<b.example/"}) {
        auto url = fw::Url::parse_normalized(text);
        EXPECT_FALSE(url) << text;
        if (!url) {
            EXPECT_FALSE(url.error().empty());
        }
    }
}

} // namespace
