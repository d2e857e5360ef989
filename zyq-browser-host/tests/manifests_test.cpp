/*
 * Checks the exact bytes of both manifests: two-space indent, keys in alphabetical order and no
 * trailing newline. It also checks the JSON escaping of the path and extension id. Finally it
 * checks how manifest_dir picks its folder from XDG_DATA_HOME, then HOME, accepting only absolute
 * paths.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zyq/browser_host/manifests.hpp"
#include "zyq/test/files.hpp"

namespace zyq::browser_host {
namespace {

TEST(Manifests, ChromiumManifestBytes) {
    EXPECT_EQ(chromium_manifest("abcdefghijklmnopabcdefghijklmnop", "/opt/zyq/zyq_browser_host"),
              "{\n"
              "  \"allowed_origins\": [\n"
              "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
              "  ],\n"
              "  \"description\": \"Zyqora Native Messaging Host\",\n"
              "  \"name\": \"com.zyq.download_manager\",\n"
              "  \"path\": \"/opt/zyq/zyq_browser_host\",\n"
              "  \"type\": \"stdio\"\n"
              "}");
}

TEST(Manifests, FirefoxManifestBytes) {
    EXPECT_EQ(firefox_manifest("/opt/zyq/zyq_browser_host"),
              "{\n"
              "  \"allowed_extensions\": [\n"
              "    \"browser-extension@zyqora.example\"\n"
              "  ],\n"
              "  \"description\": \"Zyqora Native Messaging Host\",\n"
              "  \"name\": \"com.zyq.download_manager\",\n"
              "  \"path\": \"/opt/zyq/zyq_browser_host\",\n"
              "  \"type\": \"stdio\"\n"
              "}");
}

TEST(Manifests, ValuesAreJsonEscapedAndOtherwiseVerbatim) {
    // Backslashes double, quotes and controls are escaped; spaces and non-ASCII letters stay.
    const std::string path = "C:\\Program Files\\Zyq \"h\xC3\xA9te\"\x01\\host.exe";
    const std::string escaped = "C:\\\\Program Files\\\\Zyq \\\"h\xC3\xA9te\\\"\\u0001\\\\host.exe";
    EXPECT_NE(chromium_manifest("x", path).find("  \"path\": \"" + escaped + "\",\n"), std::string::npos);
    EXPECT_NE(firefox_manifest(path).find("  \"path\": \"" + escaped + "\",\n"), std::string::npos);
    // The extension id is not checked: an empty or odd one is put in as given.
    EXPECT_NE(chromium_manifest("", "/h").find("\"chrome-extension:///\""), std::string::npos);
    EXPECT_NE(chromium_manifest("a\"b", "/h").find("\"chrome-extension://a\\\"b/\""), std::string::npos);
}

// Changes the process environment and restores the two variables at the end.
TEST(Manifests, FolderUnderLocalAppDataOrNone) {
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const char* old_home = std::getenv("HOME");
    // The values are copied first because a later setenv or unsetenv may invalidate the pointers
    // getenv returned.
    const std::string saved_data = old_data ? old_data : "", saved_home = old_home ? old_home : "";

    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    // An absolute XDG_DATA_HOME is used directly, with zyq/native-messaging appended.
    EXPECT_EQ(manifest_dir().value(), "/srv/data/zyq/native-messaging");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/u", 1);
    // With XDG_DATA_HOME unset, an absolute HOME gives HOME/.local/share/zyq/native-messaging.
    EXPECT_EQ(manifest_dir().value(), "/home/u/.local/share/zyq/native-messaging");
    // A relative value names no folder: never one below the current folder.
    ::setenv("XDG_DATA_HOME", "data", 1);
    ::setenv("HOME", "home", 1);
    auto none = manifest_dir();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "no folder for the manifests: neither XDG_DATA_HOME nor HOME is an absolute path");

    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // A variable that was unset before the test is left unset.
    if (old_data) ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace zyq::browser_host
