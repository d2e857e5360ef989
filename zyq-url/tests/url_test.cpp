#include "zyq/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using zyq::url::ParseError;
using zyq::url::Url;
using Kind = ParseError::Kind;

Url parse_ok(const std::string& text, const Url* base = nullptr) {
    auto r = Url::parse(text, base);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : Url();
}

TEST(UrlParseError, TextsOfTheFailuresACommandLineCanReach) {
    const struct {
        const char* input;
        Kind kind;
        const char* text;
    } cases[] = {
        {"example.com/file.zip", Kind::RelativeUrlWithoutBase, "relative URL without a base"},
        {"/just/a/path", Kind::RelativeUrlWithoutBase, "relative URL without a base"},
        {"", Kind::RelativeUrlWithoutBase, "relative URL without a base"},
        {"http://", Kind::EmptyHost, "empty host"},
        {"http://?x", Kind::EmptyHost, "empty host"},
        {"https:#x", Kind::EmptyHost, "empty host"},
        {"https://user:pw@/x", Kind::EmptyHost, "empty host"},
        {"http://:80/", Kind::EmptyHost, "empty host"},
        {"http://h:65536/", Kind::InvalidPort, "invalid port number"},
        {"http://h:99999999999999999999/", Kind::InvalidPort, "invalid port number"},
        {"http://h:8o/", Kind::InvalidPort, "invalid port number"},
        {"ftp://h:-1/", Kind::InvalidPort, "invalid port number"},
        {"http://1.2.3.256/", Kind::InvalidIpv4Address, "invalid IPv4 address"},
        {"http://1.2.3.4.5/", Kind::InvalidIpv4Address, "invalid IPv4 address"},
        {"http://0x100000000/", Kind::InvalidIpv4Address, "invalid IPv4 address"},
        {"http://example.09/", Kind::InvalidIpv4Address, "invalid IPv4 address"},
        {"http://[::1/", Kind::InvalidIpv6Address, "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", Kind::InvalidIpv6Address, "invalid IPv6 address"},
        {"http://[::1::2]/", Kind::InvalidIpv6Address, "invalid IPv6 address"},
        {"http://[1.2.3.4]/", Kind::InvalidIpv6Address, "invalid IPv6 address"},
        {"http://a b/", Kind::InvalidDomainCharacter, "invalid domain character"},
        {"http://a%25b/", Kind::InvalidDomainCharacter, "invalid domain character"},
        {"http://a<b/", Kind::InvalidDomainCharacter, "invalid domain character"},
        {"http://a<b\xc3\xa9/", Kind::InvalidDomainCharacter, "invalid domain character"},
        {"http://\xc3\xa9%20x/", Kind::InvalidDomainCharacter, "invalid domain character"},
        {"sc://a^b/", Kind::InvalidDomainCharacter, "invalid domain character"},
        {"http://\xef\xb7\x90zyx.com/", Kind::IdnaError, "invalid international domain name"},
        {"http://xn--a/", Kind::IdnaError, "invalid international domain name"},
        {"http://xn--abc.de/", Kind::IdnaError, "invalid international domain name"},  // decodes to ASCII
        {"http://\xc2\xad/", Kind::IdnaError, "invalid international domain name"},
    };
    for (const auto& c : cases) {
        auto r = Url::parse(c.input);
        ASSERT_FALSE(r.ok()) << c.input << " parsed as " << r->as_str();
        EXPECT_EQ(r.error().kind(), c.kind) << c.input;
        EXPECT_EQ(r.error().message(), c.text) << c.input;
    }
}

TEST(UrlParseError, RelativeTextAgainstAnOpaqueBase) {
    const Url base = parse_ok("mailto:a@b");
    auto r = Url::parse("other", &base);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "relative URL with a cannot-be-a-base base");
    // A bare fragment is still fine against such a base.
    EXPECT_EQ(parse_ok("#frag", &base).as_str(), "mailto:a@b#frag");
}

TEST(UrlParse, AccessorsOfAFullUrl) {
    const Url u = parse_ok("  HTTPS://Us%65r:p%40ss@EXAMPLE.com:8443/a/./b/../c%20d?q=1 2#Frag \x01");
    EXPECT_EQ(u.as_str(), "https://Us%65r:p%40ss@example.com:8443/a/c%20d?q=1%202#Frag");
    EXPECT_EQ(u.scheme(), "https");
    EXPECT_EQ(u.username(), "Us%65r");
    EXPECT_EQ(u.password(), "p%40ss");
    EXPECT_TRUE(u.has_host());
    EXPECT_EQ(u.host_str(), "example.com");
    EXPECT_EQ(u.port(), 8443);
    EXPECT_EQ(u.port_or_known_default(), 8443);
    EXPECT_EQ(u.path(), "/a/c%20d");
    EXPECT_FALSE(u.cannot_be_a_base());
    EXPECT_EQ(u.query(), "q=1%202");
    EXPECT_EQ(u.fragment(), "Frag");
}

TEST(UrlParse, AbsentAndEmptyComponentsDiffer) {
    const Url plain = parse_ok("http://h/p");
    EXPECT_EQ(plain.username(), "");
    EXPECT_EQ(plain.password(), std::nullopt);
    EXPECT_EQ(plain.query(), std::nullopt);
    EXPECT_EQ(plain.fragment(), std::nullopt);

    const Url empties = parse_ok("http://h/p?#");
    EXPECT_EQ(empties.query(), "");
    EXPECT_EQ(empties.fragment(), "");
    EXPECT_EQ(empties.path(), "/p");

    const Url user_only = parse_ok("ftp://joe@h/");
    EXPECT_EQ(user_only.username(), "joe");
    EXPECT_EQ(user_only.password(), std::nullopt);
    EXPECT_EQ(user_only.host_str(), "h");
}

TEST(UrlParse, DefaultPortsAreDropped) {
    const struct {
        const char* input;
        const char* href;
        std::optional<std::uint16_t> port;
        std::optional<std::uint16_t> port_or_default;
    } cases[] = {
        {"http://h:80/", "http://h/", std::nullopt, 80},
        {"https://h:443/", "https://h/", std::nullopt, 443},
        {"ws://h:80/", "ws://h/", std::nullopt, 80},
        {"wss://h:443/", "wss://h/", std::nullopt, 443},
        {"ftp://h:21/", "ftp://h/", std::nullopt, 21},
        {"http://h:443/", "http://h:443/", 443, 443},
        {"http://h:0080/", "http://h/", std::nullopt, 80},
        {"http://h:/", "http://h/", std::nullopt, 80},
        {"ftps://h/", "ftps://h/", std::nullopt, std::nullopt},  // not a special scheme
        {"ftps://h:990/", "ftps://h:990/", 990, 990},
        {"file:///x", "file:///x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Url u = parse_ok(c.input);
        EXPECT_EQ(u.as_str(), c.href) << c.input;
        EXPECT_EQ(u.port(), c.port) << c.input;
        EXPECT_EQ(u.port_or_known_default(), c.port_or_default) << c.input;
    }
}

TEST(UrlParse, HostForms) {
    const struct {
        const char* input;
        const char* host;
    } cases[] = {
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://0177.0.0.1/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://127.1./", "127.0.0.1"},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
        {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
        {"http://B%C3%BCcher.example/", "xn--bcher-kva.example"},
        {"http://faß.de/", "xn--fa-hia.de"},  // non-transitional: ß stays
        {"http://FA\xe1\xba\x9e.de/", "xn--fa-hia.de"},  // capital sharp s
        {"http://xn--fa-hia.de/", "xn--fa-hia.de"},
        {"http://XN--ZCA.de/", "xn--zca.de"},
        {"http://%E2%89%A0.x/", "xn--1ch.x"},
        {"http://1234567890\xc3\xa4" "123456789012345678901234567890123456789012345678901234/",
         "xn--1234567890123456789012345678901234567890123456789012345678901234-9kf"},
        {"http://www.foo\xe3\x80\x82" "bar.com/", "www.foo.bar.com"},
        {"http://EXAMPLE.com./", "example.com."},
        {"http://a_b-.c/", "a_b-.c"},
        // Hyphen rules are off: labels with hyphens at the ends or in places three and four.
        {"http://ab--\xc3\xa9/", "xn--ab---epa"},
        {"http://-\xc3\xa9/", "xn----bga"},
        {"http://\xc3\xa9-/", "xn----9fa"},
        {"sc://Ex%41mple/", "Ex%41mple"},  // opaque hosts keep case and escapes
        {"file://localhost/etc", ""},
    };
    for (const auto& c : cases) {
        const Url u = parse_ok(c.input);
        EXPECT_EQ(u.host_str(), c.host) << c.input;
    }
}

TEST(UrlParse, RelativeReferencesAgainstABase) {
    const Url base = parse_ok("http://user:pw@h:8080/a/b/c?q#f");
    const struct {
        const char* input;
        const char* href;
    } cases[] = {
        {"d", "http://user:pw@h:8080/a/b/d"},
        {"../d", "http://user:pw@h:8080/a/d"},
        {"../../../../d", "http://user:pw@h:8080/d"},
        {"/d", "http://user:pw@h:8080/d"},
        {"?x", "http://user:pw@h:8080/a/b/c?x"},
        {"#g", "http://user:pw@h:8080/a/b/c?q#g"},
        {"", "http://user:pw@h:8080/a/b/c?q"},
        {"//other/x", "http://other/x"},
        {"\\\\other\\x", "http://other/x"},
        {"https://x/", "https://x/"},
        {"http:d", "http://user:pw@h:8080/a/b/d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ok(c.input, &base).as_str(), c.href) << c.input;
    }
}

TEST(UrlParse, PathsAndOpaquePaths) {
    const struct {
        const char* input;
        const char* href;
        const char* path;
        bool opaque;
    } cases[] = {
        {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c", "/a/c", false},
        {"http://h/x/...", "http://h/x/...", "/x/...", false},
        {"http://h/a b\"<>`{}^", "http://h/a%20b%22%3C%3E%60%7B%7D%5E", "/a%20b%22%3C%3E%60%7B%7D%5E", false},
        {"http://h\\a\\b", "http://h/a/b", "/a/b", false},
        {"sc://h/a\\b", "sc://h/a\\b", "/a\\b", false},
        {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/", "//not-a-host/", false},
        {"file:///C|/x", "file:///C:/x", "/C:/x", false},
        {"mailto:a@b", "mailto:a@b", "a@b", true},
        {"data:text/plain,a b\x01" "c", "data:text/plain,a b%01c", "text/plain,a b%01c", true},
        {"sc:x  ?q", "sc:x?q", "x", true},
        {"http://h/\xc3\xa9\xff", "http://h/%C3%A9%EF%BF%BD", "/%C3%A9%EF%BF%BD", false},
        {"http://h/a\tb\nc\r", "http://h/abc", "/abc", false},
    };
    for (const auto& c : cases) {
        const Url u = parse_ok(c.input);
        EXPECT_EQ(u.as_str(), c.href) << c.input;
        EXPECT_EQ(u.path(), c.path) << c.input;
        EXPECT_EQ(u.cannot_be_a_base(), c.opaque) << c.input;
    }
}

TEST(UrlParse, QueryEncodingDependsOnTheScheme) {
    EXPECT_EQ(parse_ok("http://h/?a'b c").query(), "a%27b%20c");
    EXPECT_EQ(parse_ok("sc://h/?a'b c").query(), "a'b%20c");
    EXPECT_EQ(parse_ok("http://h/#a`b c").fragment(), "a%60b%20c");
}

TEST(UrlParse, WindowsPathIsAOneLetterScheme) {
    const Url u = parse_ok("C:\\file.zip");
    EXPECT_EQ(u.scheme(), "c");
    EXPECT_TRUE(u.cannot_be_a_base());
}

TEST(UrlRedaction, PasswordNeverShows) {
    const struct {
        const char* input;
        const char* redacted;
    } cases[] = {
        {"http://user:secret@h/p?q#f", "http://user@h/p?q#f"},
        {"ftp://:secret@h:2121/file", "ftp://h:2121/file"},
        {"https://user:secret@[::1]:8443/", "https://user@[::1]:8443/"},
        {"http://user@h/", "http://user@h/"},
        {"http://h/p", "http://h/p"},
        {"sc://u:secret@opaque/x", "sc://u@opaque/x"},
        {"mailto:user:secret@h", "mailto:user:secret@h"},  // no credentials, only an opaque path
    };
    for (const auto& c : cases) {
        const Url u = parse_ok(c.input);
        EXPECT_EQ(u.redacted(), c.redacted) << c.input;
        const Url stripped = u.without_password();
        EXPECT_EQ(stripped.as_str(), c.redacted) << c.input;
        // The copy stays a consistent URL: same parts apart from the password.
        EXPECT_EQ(stripped.password(), std::nullopt) << c.input;
        EXPECT_EQ(stripped.username(), u.username()) << c.input;
        EXPECT_EQ(stripped.host_str(), u.host_str()) << c.input;
        EXPECT_EQ(stripped.port(), u.port()) << c.input;
        EXPECT_EQ(stripped.path(), u.path()) << c.input;
        EXPECT_EQ(stripped.query(), u.query()) << c.input;
        EXPECT_EQ(stripped.fragment(), u.fragment()) << c.input;
        EXPECT_EQ(parse_ok(stripped.as_str()), stripped) << c.input;
    }
}

TEST(UrlParse, ParsedUrlServesAsABaseWithItsCredentials) {
    // The base is rebuilt from the serialised form, credentials and all.
    const Url base = parse_ok("ftp://u:p@h:2121/dir/file");
    const Url u = parse_ok("other", &base);
    EXPECT_EQ(u.as_str(), "ftp://u:p@h:2121/dir/other");
    EXPECT_EQ(u.password(), "p");
}

TEST(UrlParse, DefaultUrlIsEmpty) {
    const Url u;
    EXPECT_EQ(u.as_str(), "");
    EXPECT_EQ(u.scheme(), "");
    EXPECT_FALSE(u.has_host());
    EXPECT_EQ(u.path(), "");
}

}  // namespace
