#include "zyq/url/url.hpp"

#include <gtest/gtest.h>

namespace {
using zyq::url::Url;
TEST(UrlParse, Placeholder) { EXPECT_TRUE(Url::parse("http://a/").ok()); }
}  // namespace
