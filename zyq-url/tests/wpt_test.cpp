// Runs the web-platform-tests URL data through the parser.
#include "zyq/url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using zyq::url::Url;
using json = nlohmann::json;

json load(const std::string& name) {
    std::ifstream f(std::string(ZYQ_WPT_URL_DIR) + "/" + name);
    if (!f) return json();
    return json::parse(f);
}

// The attribute values a browser's URL object reports, built from our accessors.
struct Attributes {
    std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
};

Attributes attributes_of(const Url& u) {
    Attributes a;
    a.href = u.as_str();
    a.protocol = std::string(u.scheme()) + ":";
    a.username = std::string(u.username());
    a.password = std::string(u.password().value_or(""));
    a.hostname = std::string(u.host_str().value_or(""));
    a.port = u.port() ? std::to_string(*u.port()) : "";
    a.host = a.port.empty() ? a.hostname : a.hostname + ":" + a.port;
    a.pathname = std::string(u.path());
    const auto q = u.query();
    a.search = (q && !q->empty()) ? "?" + std::string(*q) : "";
    const auto f = u.fragment();
    a.hash = (f && !f->empty()) ? "#" + std::string(*f) : "";
    return a;
}

// Hosts that UTS 46 accepts but libidn2 refuses: libidn2 tests every non-ASCII label
// against the IDNA2008 code point table, which disallows symbols (U+2603 SNOWMAN, U+2020
// DAGGER) that UTS 46 lists as valid. No libidn2 flag turns that test off, so these
// entries fail with "invalid international domain name".
bool libidn2_refuses(const std::string& input) {
    for (const char* symbol : {"\xe2\x98\x83", "%e2%98%83", "\xe2\x80\xa0"}) {
        if (input.find(symbol) != std::string::npos) return true;
    }
    return false;
}

std::string describe(const json& entry) {
    std::ostringstream out;
    out << "input " << json(entry["input"]).dump() << " base " << entry["base"].dump();
    return out.str();
}

TEST(WptUrlTestData, EveryEntryParsesAsExpected) {
    const json data = load("urltestdata.json");
    ASSERT_TRUE(data.is_array()) << "urltestdata.json not found under " << ZYQ_WPT_URL_DIR;
    int total = 0, passed = 0, refused = 0;
    for (const auto& entry : data) {
        if (!entry.is_object()) continue;
        ++total;
        const std::string input = entry["input"].get<std::string>();
        if (libidn2_refuses(input) && !entry.value("failure", false)) {
            auto r = Url::parse(input);
            ASSERT_FALSE(r.ok()) << describe(entry) << " now parses: take it off the list";
            EXPECT_EQ(r.error().kind(), zyq::url::ParseError::Kind::IdnaError);
            ++refused;
            continue;
        }
        std::optional<Url> base;
        if (entry["base"].is_string()) {
            auto b = Url::parse(entry["base"].get<std::string>());
            if (!b) {
                ADD_FAILURE() << describe(entry) << ": base does not parse: " << b.error().message();
                continue;
            }
            base = *b;
        }
        auto r = Url::parse(input, base ? &*base : nullptr);
        if (entry.value("failure", false)) {
            if (r) {
                ADD_FAILURE() << describe(entry) << ": expected failure, got " << r->as_str();
            } else {
                ++passed;
            }
            continue;
        }
        if (!r) {
            ADD_FAILURE() << describe(entry) << ": failed with " << r.error().message() << ", expected "
                          << entry["href"];
            continue;
        }
        const Attributes a = attributes_of(*r);
        const std::pair<const char*, const std::string*> fields[] = {
            {"href", &a.href},         {"protocol", &a.protocol}, {"username", &a.username},
            {"password", &a.password}, {"host", &a.host},         {"hostname", &a.hostname},
            {"port", &a.port},         {"pathname", &a.pathname}, {"search", &a.search},
            {"hash", &a.hash},
        };
        bool ok = true;
        for (const auto& [name, value] : fields) {
            if (!entry.contains(name)) continue;
            const std::string expected = entry[name].get<std::string>();
            if (*value != expected) {
                ADD_FAILURE() << describe(entry) << ": " << name << " is " << json(*value).dump()
                              << ", expected " << json(expected).dump();
                ok = false;
            }
        }
        // Parsing the serialisation again gives the same URL.
        if (ok) {
            auto again = Url::parse(a.href);
            if (!again || again->as_str() != a.href) {
                ADD_FAILURE() << describe(entry) << ": serialisation does not parse back to itself";
                ok = false;
            }
        }
        if (ok) ++passed;
    }
    std::cout << "urltestdata.json: " << passed << " of " << total << " entries pass, " << refused
              << " refused by libidn2\n";
    EXPECT_EQ(passed + refused, total);
    EXPECT_LE(refused, 2);
}

TEST(WptUrlTestData, ToAsciiHostsThroughTheParser) {
    const json data = load("toascii.json");
    ASSERT_TRUE(data.is_array()) << "toascii.json not found under " << ZYQ_WPT_URL_DIR;
    int total = 0, passed = 0, refused = 0;
    for (const auto& entry : data) {
        if (!entry.is_object()) continue;
        ++total;
        const std::string input = entry["input"].get<std::string>();
        auto r = Url::parse("https://" + input + "/x");
        if (libidn2_refuses(input) && !entry["output"].is_null()) {
            EXPECT_FALSE(r.ok()) << json(input).dump() << " now parses: take it off the list";
            ++refused;
            continue;
        }
        if (entry["output"].is_null()) {
            if (r) {
                ADD_FAILURE() << json(input).dump() << ": expected failure, got host " << *r->host_str();
            } else {
                ++passed;
            }
            continue;
        }
        const std::string expected = entry["output"].get<std::string>();
        if (!r) {
            ADD_FAILURE() << json(input).dump() << ": failed with " << r.error().message();
        } else if (r->host_str() != expected) {
            ADD_FAILURE() << json(input).dump() << ": host " << *r->host_str() << ", expected " << expected;
        } else {
            ++passed;
        }
    }
    std::cout << "toascii.json: " << passed << " of " << total << " entries pass, " << refused
              << " refused by libidn2\n";
    EXPECT_EQ(passed + refused, total);
    EXPECT_LE(refused, 3);
}

}  // namespace
