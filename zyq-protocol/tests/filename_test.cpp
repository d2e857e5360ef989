#include "zyq/protocol/filename.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using zyq::protocol::filename_from_url;
using zyq::protocol::percent_decode_lossy;
using zyq::protocol::sanitize_filename;

struct Case {
    const char* input;
    const char* expected;
};

TEST(SanitizeFilename, Table) {
    const Case cases[] = {
        // Only the last component survives, whichever separator comes later.
        {"dir/sub/file.txt", "file.txt"},
        {"a/b\\c.txt", "c.txt"},
        {"a\\b/c.txt", "c.txt"},
        {"name/", ""},
        // Reserved characters become underscores; the rest stays.
        {"a:b?c.txt", "a_b_c.txt"},
        {"\"*<>|x", "_____x"},
        {"it's 100% a+b;c.txt", "it's 100% a+b;c.txt"},
        {"a\tb", "a_b"},
        {"a\x7f" "b", "a_b"},
        {"a\xc2\x85" "b", "a_b"},        // U+0085, a C1 control
        {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},  // U+00A0 is past the C1 range
        {"na\xc3\xafve.txt", "na\xc3\xafve.txt"},
        // White space is trimmed before dots: dots shield the spaces inside them.
        {"  report.pdf.  ", "report.pdf"},
        {"  report.pdf  .", "report.pdf  "},
        {". a .", " a "},
        {"...", ""},
        {".hidden", "hidden"},
        {"\xe2\x80\x83name\xe3\x80\x80", "name"},  // Unicode white space (em space, ideographic space)
        {"CON", "CON"},
        // Invalid UTF-8 does not survive as raw bytes.
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_filename(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(PercentDecodeLossy, Table) {
    const Case cases[] = {
        {"%41", "A"},
        {"%c3%a9t%C3%A9", "\xc3\xa9t\xc3\xa9"},
        {"%FF", "\xef\xbf\xbd"},
        {"a%zzb", "a%zzb"},
        {"50%", "50%"},
        {"50%4", "50%4"},
        {"%+4", "%+4"},
        {"a+b", "a+b"},
        {"%2541", "%41"},  // decoded once only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode_lossy(c.input), c.expected) << "input: " << c.input;
    }
    EXPECT_EQ(percent_decode_lossy("%00"), std::string("\0", 1));
}

TEST(FilenameFromUrl, Table) {
    const struct {
        const char* url;
        std::optional<std::string> expected;
    } cases[] = {
        {"http://h/dir/my%20file.zip?x=1#frag", "my file.zip"},
        {"http://h/", std::nullopt},
        {"http://h", std::nullopt},
        {"http://h///", std::nullopt},
        {"http://h/folder//", "folder"},
        {"http://h/a%2Fb", "b"},
        {"http://h/a%5Cb", "b"},
        {"http://h/x/...", std::nullopt},
        {"http://h/x/%2E%2E%2E", std::nullopt},
        {"http://h/a/b%3F.txt", "b_.txt"},
        {"http://h/%C3%A9t%C3%A9.txt", "\xc3\xa9t\xc3\xa9.txt"},
        {"http://h/%FF.bin", "\xef\xbf\xbd.bin"},
        {"http://h/CON", "CON"},
        {"ftp://h/pub/file.iso", "file.iso"},
        {"mailto:a@b", std::nullopt},
        {"data:text/plain,abc", std::nullopt},
        {"sc://host", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = zyq::url::Url::parse(c.url);
        ASSERT_TRUE(url.ok()) << c.url;
        EXPECT_EQ(filename_from_url(*url), c.expected) << "url: " << c.url;
    }
}

}  // namespace

TEST(FileNameFitting, ShortenedAtACharacterKeepingTheExtension) {
    using zyq::protocol::numbered_file_name;
    using zyq::protocol::shorten_file_name;
    struct Case { std::string name; std::size_t max; std::string out; };
    const Case cases[] = {
        {"short.txt", 20, "short.txt"},
        {"abcdefghij.txt", 10, "abcdef.txt"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9.txt", 8, "\xC3\xA9\xC3\xA9.txt"},  // never half a character
        {"\xC3\xA9\xC3\xA9\xC3\xA9.txt", 7, "\xC3\xA9.txt"},
        {"noextension", 5, "noext"},
        {".hidden-name", 4, ".hid"},                           // a leading dot starts no extension
        {"a.verylongextension", 10, "a.verylong"},             // an extension that leaves no room is cut too
    };
    for (const auto& c : cases) EXPECT_EQ(shorten_file_name(c.name, c.max), c.out) << c.name;

    EXPECT_EQ(numbered_file_name("a.zip", 1), "a (1).zip");
    EXPECT_EQ(numbered_file_name("a.tar.gz", 2), "a.tar (2).gz");
    EXPECT_EQ(numbered_file_name("notes", 3), "notes (3)");
    EXPECT_EQ(numbered_file_name(".profile", 1), ".profile (1)");
}
