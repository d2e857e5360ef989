/*
 * Tests the path text helpers on plain strings without touching the filesystem: join, and the last
 * component and parent with trailing slashes.
 */
#include "zyq/platform/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zyq::platform {
namespace {

TEST(Join, AddsOneSlashOnly) {
    // join adds a slash only when the base does not already end in one.
    EXPECT_EQ(join(".", "zyq").string(), "./zyq");
    EXPECT_EQ(join("/data/", "zyq").string(), "/data/zyq");
    EXPECT_EQ(join("/data", "zyq").string(), "/data/zyq");
}

TEST(PathComponents, LastAndParentIgnoreTrailingSlashes) {
    struct Case {
        std::string path;
        std::optional<std::string> last, parent;
    };
    // last is empty when the text ends in "." or "..", or when there is no name at all ("/" or
    // ""). A bare name has the parent "".
    const Case cases[] = {
        {"a/b", "b", "a"},
        {"a/b/", "b", "a"},
        {"a/b/.", "b", "a/b"},  // the parent of the text "a/b/." is "a/b" itself
        {"a//b//", "b", "a"},
        {"/b", "b", "/"},
        {"b", "b", ""},
        {"/", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {".", std::nullopt, ""},
        {"a/..", std::nullopt, "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_last_component(c.path), c.last) << c.path;
        EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
    }
}

}  // namespace
}  // namespace zyq::platform
