/*
 * Tests the resume-state record of a download: its URL, optional total size and validators, its
 * segment table, and the optional identity of the part file. serialize_resume_state appends one
 * compact JSON object to a buffer. deserialize_resume_state parses that object, an equivalent
 * array form and reordered or padded variants, and refuses anything outside a strict grammar with
 * a located message. segments_are_sound checks that a table exactly describes a file of a given
 * size. write_resume_state_file and save_resume_state write the text in place, padding a shorter
 * text with spaces so that no old tail survives and the file still parses.
 */
#include "resume_state.hpp"

#include "zyq/test/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zyq::core {
namespace {

namespace fs = std::filesystem;

// serialize_resume_state appends to its buffer, so the helper starts from an empty string to get
// the text alone.
std::string serialize(const ResumeState& st) {
    std::string out;
    serialize_resume_state(st, out);
    return out;
}

// Segment fields go in the order index, start, end, downloaded, completed. The first half is done
// with 500 of 500 bytes, and the second has 12 of 500.
ResumeState example() {
    ResumeState st;
    st.url = "https://example.com/file.bin";
    st.total_bytes = 1000;
    st.etag = "\"abc\"";
    st.last_modified = std::nullopt;
    st.segments = {{0, 0, 499, 500, true}, {1, 500, 999, 12, false}};
    return st;
}

// The exact bytes the writer must produce for example(). The later tests also use them as the
// older five-key form and as the length that padding must reach.
const char* const kExampleBytes =
    R"({"url":"https://example.com/file.bin","total_bytes":1000,"etag":"\"abc\"","last_modified":null,)"
    R"("segments":[{"index":0,"start":0,"end":499,"downloaded":500,"completed":true},)"
    R"({"index":1,"start":500,"end":999,"downloaded":12,"completed":false}]})";

TEST(SerializeResumeState, WritesTheCompactFormInFieldOrder) {
    EXPECT_EQ(serialize(example()), kExampleBytes);

    // A default state has an empty URL, no optionals and no segments, and absent optionals are
    // written as null rather than left out.
    ResumeState empty;
    EXPECT_EQ(serialize(empty),
              R"({"url":"","total_bytes":null,"etag":null,"last_modified":null,"segments":[]})");

    // Appends to what the buffer already holds.
    std::string buf = "xy";
    serialize_resume_state(empty, buf);
    // The buffer's old content is kept in front of the new text.
    EXPECT_EQ(buf.substr(0, 3), "xy{");

    // The largest values are written in full decimal digits, with no exponent and no loss of
    // precision.
    ResumeState big;
    big.total_bytes = UINT64_MAX;
    big.segments = {{4294967295u, 0, UINT64_MAX - 1, 0, false}};
    EXPECT_EQ(serialize(big),
              R"({"url":"","total_bytes":18446744073709551615,"etag":null,"last_modified":null,)"
              R"("segments":[{"index":4294967295,"start":0,"end":18446744073709551614,"downloaded":0,)"
              R"("completed":false}]})");
}

// The part file's identity comes after the five keys, which keep their order and form, so that
// older builds, which skip unknown keys, read the file as before. Only the object form has it.
TEST(ResumeState, PartFileIdentityFollowsTheFiveKeys) {
    ResumeState st = example();
    st.part_inode = 4242;
    const std::string bytes = serialize(st);
    const std::string five(kExampleBytes);
    // The identity key is spliced in before the closing brace, so the first five keys are byte for
    // byte what they were.
    EXPECT_EQ(bytes, five.substr(0, five.size() - 1) + R"(,"part_inode":4242})");
    auto back = deserialize_resume_state(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, st);

    // The birth time comes after the inode number; either is left out when absent.
    st.part_birth_ns = 1700000000123456789u;
    const std::string both = serialize(st);
    EXPECT_EQ(both, five.substr(0, five.size() - 1) + R"(,"part_inode":4242,"part_birth_ns":1700000000123456789})");
    auto back_both = deserialize_resume_state(both);
    ASSERT_TRUE(back_both.ok()) << back_both.error().message();
    EXPECT_EQ(*back_both, st);
    st.part_inode.reset();
    EXPECT_EQ(serialize(st), five.substr(0, five.size() - 1) + R"(,"part_birth_ns":1700000000123456789})");

    // A file without the identity keys still reads, with both fields left absent.
    auto older = deserialize_resume_state(kExampleBytes);
    ASSERT_TRUE(older.ok());
    EXPECT_EQ(older->part_inode, std::nullopt);
    EXPECT_EQ(older->part_birth_ns, std::nullopt);
    // The array form has exactly five elements, so it cannot carry an identity.
    auto array = deserialize_resume_state(R"(["u",null,null,null,[]])");
    ASSERT_TRUE(array.ok()) << array.error().message();
    EXPECT_EQ(array->part_inode, std::nullopt);

    // An identity that cannot be read leaves the file unread: its table is not resumed.
    for (const char* text : {R"({"url":"u","segments":[],"part_inode":null})",
                             R"({"url":"u","segments":[],"part_inode":"12"})",
                             R"({"url":"u","segments":[],"part_inode":-1})",
                             R"({"url":"u","segments":[],"part_inode":1,"part_inode":1})",
                             R"({"url":"u","segments":[],"part_birth_ns":null})",
                             R"({"url":"u","segments":[],"part_birth_ns":1.5})",
                             R"({"url":"u","segments":[],"part_birth_ns":1,"part_birth_ns":1})"}) {
        // A null, quoted, negative, fractional or repeated identity makes the whole state
        // unreadable, not just absent.
        SCOPED_TRACE(text);
        EXPECT_FALSE(deserialize_resume_state(text).ok());
    }
}

TEST(SerializeResumeState, EscapesOnlyWhatJsonRequires) {
    ResumeState st;
    st.url = std::string("a\"b\\c/d\x7f\xc3\xa9\b\t\n\f\r\x01\x1f", 17) + std::string(1, '\0');
    EXPECT_EQ(serialize(st),
              "{\"url\":\"a\\\"b\\\\c/d\x7f\xc3\xa9\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000\",\"total_bytes\":null,"
              "\"etag\":null,\"last_modified\":null,\"segments\":[]}");
}

TEST(ResumeStateRoundTrip, TextsComeBackUnchanged) {
    ResumeState st = example();
    // Two-, three- and four-byte UTF-8 sequences, control characters and quotes in all three texts
    // must survive a round trip unchanged.
    st.url = "http://h/\"q\"\\\x01\x7f\xe2\x82\xac\xf0\x9f\x98\x80?x=1\n";
    st.etag = "W/\"\t\"";
    st.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT \xc3\xa4";
    auto back = deserialize_resume_state(serialize(st));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, st);

    ResumeState empty;
    auto e = deserialize_resume_state(serialize(empty));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, empty);
}

// Each text must decode to exactly example(), so every relaxation is checked against the same
// fields.
TEST(DeserializeResumeState, AcceptsWhatTheWriterDoesNotProduce) {
    const ResumeState want = example();
    // The whitespace case mixes an array-form segment into the object form, and the array-form
    // case holds an object segment, so both segment forms are accepted in both document forms.
    const std::string accepted[] = {
        // keys reordered, inside segments too
        R"({"segments":[{"completed":true,"downloaded":500,"end":499,"start":0,"index":0},)"
        R"({"index":1,"start":500,"end":999,"downloaded":12,"completed":false}],"etag":"\"abc\"",)"
        R"("total_bytes":1000,"url":"https://example.com/file.bin"})",
        // white space between every token, and around the document
        " \r\n\t{ \"url\" : \"https://example.com/file.bin\" ,\n \"total_bytes\" : 1000 , \"etag\" : \"\\\"abc\\\"\" ,"
        " \"last_modified\" : null , \"segments\" : [ { \"index\" : 0 , \"start\" : 0 , \"end\" : 499 ,"
        " \"downloaded\" : 500 , \"completed\" : true } , [ 1 , 500 , 999 , 12 , false ] ] }\n\n",
        // unknown keys with every kind of value, repeated, nested, at both levels; escaped key names
        R"({"x":{"a":[1,-0,2.5e-3,{"b":[[],{}]},"s",true,false,null]},"url":"https://example.com/file.bin",)"
        R"("x":-0,"\u0074otal_bytes":1000,"etag":"\"abc\"","segments":[{"index":0,"start":0,"end":499,)"
        R"("extra":{"deep":[[[{"k":"v"}]]]},"downloaded":500,"completed":true,"extra":1},)"
        R"({"index":1,"start":500,"end":999,"downloaded":12,"completed":false}],"y":[]})",
        // the array form, with the array form of a segment and an object segment
        R"(["https://example.com/file.bin",1000,"\"abc\"",null,)"
        R"([[0,0,499,500,true],{"index":1,"start":500,"end":999,"downloaded":12,"completed":false}]])",
    };
    for (const auto& text : accepted) {
        SCOPED_TRACE(text);
        auto r = deserialize_resume_state(text);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, want);
    }
}

// A missing optional key and an explicit null give the same state.
TEST(DeserializeResumeState, AbsentAndNullOptionalsReadAsAbsent) {
    auto r = deserialize_resume_state(R"({"segments":[],"url":"u"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->total_bytes, std::nullopt);
    EXPECT_EQ(r->etag, std::nullopt);
    EXPECT_EQ(r->last_modified, std::nullopt);
    auto n = deserialize_resume_state(R"({"url":"u","total_bytes":null,"etag":null,"last_modified":null,"segments":[]})");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, *r);
}

// Every case is refused, including duplicate keys, which are caught even through an escaped key
// name. Numbers must be plain non-negative integers within range, with no sign, fraction,
// exponent, leading zero or quotes. Invalid UTF-8 and lone surrogates are refused even inside
// unknown values that are otherwise skipped.
TEST(DeserializeResumeState, RefusesEverythingOutsideTheStrictForm) {
    const std::string seg = R"({"index":0,"start":0,"end":9,"downloaded":0,"completed":false})";
    // Wraps one segment text in an otherwise valid document, so the only fault is in that segment.
    auto with_seg = [&](const std::string& s) { return R"({"url":"u","total_bytes":10,"segments":[)" + s + "]}"; };
    auto with_total = [&](const std::string& t) { return R"({"url":"u","total_bytes":)" + t + R"(,"segments":[]})"; };
    const struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"byte-order mark", "\xEF\xBB\xBF" R"({"url":"u","segments":[]})"},
        {"empty", ""},
        {"blank", " \n\t "},
        {"duplicate url", R"({"url":"u","url":"v","segments":[]})"},
        {"duplicate etag even when null", R"({"url":"u","etag":null,"etag":null,"segments":[]})"},
        {"duplicate through an escape", R"({"url":"u","\u0075rl":"v","segments":[]})"},
        {"missing url", R"({"segments":[]})"},
        {"missing segments", R"({"url":"u"})"},
        {"null url", R"({"url":null,"segments":[]})"},
        {"null segments", R"({"url":"u","segments":null})"},
        {"number as url", R"({"url":5,"segments":[]})"},
        {"segments not an array", R"({"url":"u","segments":{}})"},
        {"completed as 1", with_seg(R"({"index":0,"start":0,"end":9,"downloaded":0,"completed":1})")},
        {"completed as null", with_seg(R"({"index":0,"start":0,"end":9,"downloaded":0,"completed":null})")},
        {"index 2^32", with_seg(R"({"index":4294967296,"start":0,"end":9,"downloaded":0,"completed":false})")},
        {"start -1", with_seg(R"({"index":0,"start":-1,"end":9,"downloaded":0,"completed":false})")},
        {"start -0", with_seg(R"({"index":0,"start":-0,"end":9,"downloaded":0,"completed":false})")},
        {"end 1.0", with_seg(R"({"index":0,"start":0,"end":1.0,"downloaded":0,"completed":false})")},
        {"end 1e2", with_seg(R"({"index":0,"start":0,"end":1e2,"downloaded":0,"completed":false})")},
        {"quoted number", with_seg(R"({"index":0,"start":"0","end":9,"downloaded":0,"completed":false})")},
        {"leading zero", with_seg(R"({"index":0,"start":00,"end":9,"downloaded":0,"completed":false})")},
        {"null field", with_seg(R"({"index":null,"start":0,"end":9,"downloaded":0,"completed":false})")},
        {"missing field", with_seg(R"({"index":0,"start":0,"end":9,"completed":false})")},
        {"duplicate field", with_seg(R"({"index":0,"index":0,"start":0,"end":9,"downloaded":0,"completed":false})")},
        {"segment of 4", with_seg("[0,0,9,0]")},
        {"segment of 6", with_seg("[0,0,9,0,false,1]")},
        {"segment as number", with_seg("7")},
        {"total 2^64", with_total("18446744073709551616")},
        {"total far beyond", with_total("123456789012345678901234567890")},
        {"total -0", with_total("-0")},
        {"total 1.5", with_total("1.5")},
        {"total 1E2", with_total("1E2")},
        {"total as text", with_total("\"10\"")},
        {"trailing object", R"({"url":"u","segments":[]}{})"},
        {"trailing character", R"({"url":"u","segments":[]} x)"},
        {"trailing comma", R"({"url":"u","segments":[],})"},
        {"trailing comma in array", with_seg(seg + ",")},
        {"comment", R"({"url":"u",/* c */"segments":[]})"},
        {"single quotes", R"({'url':'u','segments':[]})"},
        {"unterminated", R"({"url":"u","segments":[])"},
        {"array of 4", R"(["u",null,null,null])"},
        {"array of 6", R"(["u",null,null,null,[],1])"},
        {"empty array", "[]"},
        {"not a container", R"("u")"},
        {"invalid UTF-8", "{\"url\":\"\xC3\x28\",\"segments\":[]}"},
        {"overlong UTF-8", "{\"url\":\"\xC0\xAF\",\"segments\":[]}"},
        {"encoded surrogate", "{\"url\":\"\xED\xA0\x80\",\"segments\":[]}"},
        {"invalid UTF-8 in a skipped value", "{\"x\":\"\xFF\",\"url\":\"u\",\"segments\":[]}"},
        {"lone leading surrogate", R"({"url":"\ud800","segments":[]})"},
        {"lone trailing surrogate", R"({"url":"\udc00x","segments":[]})"},
        {"leading surrogate with a non-surrogate", R"({"url":"\ud800\u0041","segments":[]})"},
        {"raw control character", "{\"url\":\"a\tb\",\"segments\":[]}"},
        {"invalid escape", R"({"url":"\x","segments":[]})"},
        {"bad skipped number", R"({"x":01,"url":"u","segments":[]})"},
        {"bad skipped literal", R"({"x":tru,"url":"u","segments":[]})"},
        {"unclosed skipped value", R"({"x":[1,{"a":2},"url":"u","segments":[]})"},
    };
    // A refusal must always come with some message text.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = deserialize_resume_state(c.text);
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
            EXPECT_FALSE(r.error().message().empty());
        }
    }
}

// The parser checks only each field's range: an end of UINT64_MAX reads back here, even though
// segments_are_sound refuses it.
TEST(DeserializeResumeState, TakesNumbersAtTheEdgesOfTheirRange) {
    auto r = deserialize_resume_state(
        R"({"url":"u","total_bytes":18446744073709551615,"segments":[)"
        R"({"index":4294967295,"start":0,"end":18446744073709551615,"downloaded":18446744073709551615,"completed":true}]})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->total_bytes, UINT64_MAX);
    EXPECT_EQ(r->segments.at(0), (SegmentState{4294967295u, 0, UINT64_MAX, UINT64_MAX, true}));
}

// A million nested arrays and a hundred thousand nested objects must be skipped as an unknown
// value.
TEST(DeserializeResumeState, SkipsDeeplyNestedUnknownValuesWithoutRecursion) {
    // Deep enough to overflow the stack of a recursive walk.
    const std::size_t depth = 1'000'000;
    std::string text = R"({"x":)";
    text.append(depth, '[');
    text.append(depth, ']');
    text += R"(,"y":)";
    for (std::size_t i = 0; i < 100000; ++i) text += R"({"a":)";
    text += "1";
    text.append(100000, '}');
    text += R"(,"url":"u","segments":[]})";
    auto r = deserialize_resume_state(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->url, "u");
}

TEST(DeserializeResumeState, ErrorTellsWhere) {
    // Lines and columns count from 1. On the second line, "segments" fills columns 1 to 10, then
    // colon, brackets and brace take 11 to 14, so the stray x is at column 15.
    auto r = deserialize_resume_state("{\"url\":\"u\",\n\"segments\":[]}x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "trailing characters at line 2 column 15");
}

// Builds a segment in field order, which keeps the table rows short.
SegmentState seg(std::uint32_t i, std::uint64_t s, std::uint64_t e, std::uint64_t d, bool c) {
    return SegmentState{i, s, e, d, c};
}

// A table is sound when its indices run 0, 1, 2 in order and its ranges start at 0, follow one
// another without gap or overlap, and end at total minus 1. Each downloaded count may not exceed
// its segment's length, and a completed segment must be full. A full segment need not be marked
// completed, and an empty table or a total of 0 is never sound.
TEST(SegmentsAreSound, AcceptsOnlyTablesThatDescribeTheFile) {
    using T = std::vector<SegmentState>;
    const struct {
        const char* what;
        T table;
        std::uint64_t total;
        bool sound;
    } cases[] = {
        {"fresh plan", {seg(0, 0, 4, 0, false), seg(1, 5, 9, 0, false)}, 10, true},
        {"progress and done", {seg(0, 0, 4, 5, true), seg(1, 5, 9, 3, false)}, 10, true},
        {"full but not marked", {seg(0, 0, 9, 10, false)}, 10, true},
        {"one-byte segments", {seg(0, 0, 0, 1, true), seg(1, 1, 1, 0, false)}, 2, true},
        {"largest size", {seg(0, 0, UINT64_MAX - 1, UINT64_MAX, true)}, UINT64_MAX, true},
        {"empty", {}, 10, false},
        {"zero total", {seg(0, 0, 0, 0, false)}, 0, false},
        {"does not start at 0", {seg(0, 1, 9, 0, false)}, 10, false},
        {"gap", {seg(0, 0, 3, 0, false), seg(1, 5, 9, 0, false)}, 10, false},
        {"overlap", {seg(0, 0, 5, 0, false), seg(1, 5, 9, 0, false)}, 10, false},
        {"short of the end", {seg(0, 0, 8, 0, false)}, 10, false},
        {"past the end", {seg(0, 0, 10, 0, false)}, 10, false},
        {"end at the largest offset", {seg(0, 0, UINT64_MAX, 0, false)}, UINT64_MAX, false},
        {"start after end", {seg(0, 0, 4, 0, false), seg(1, 6, 5, 0, false)}, 10, false},
        {"index out of order", {seg(1, 0, 4, 0, false), seg(0, 5, 9, 0, false)}, 10, false},
        {"index repeated", {seg(0, 0, 4, 0, false), seg(0, 5, 9, 0, false)}, 10, false},
        {"index not from 0", {seg(1, 0, 9, 0, false)}, 10, false},
        {"downloaded beyond length", {seg(0, 0, 4, 6, false), seg(1, 5, 9, 0, false)}, 10, false},
        {"completed but short", {seg(0, 0, 4, 4, true), seg(1, 5, 9, 0, false)}, 10, false},
        {"segments in reverse order", {seg(0, 5, 9, 0, false), seg(1, 0, 4, 0, false)}, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(segments_are_sound(c.table, c.total), c.sound);
    }
}

// With the umask cleared, the 0600 mode seen must be the mode the function asks for, not one
// narrowed by the mask, and the old mask is restored right after.
TEST(WriteResumeStateFile, CreatesWithOwnerOnlyModeAndReplacesContent) {
    const zyq::test::TempDir tmp("zyq-state");
    const fs::path dir = tmp.path();
    const fs::path p = dir / "f.zyq.state";
    const mode_t old_mask = umask(0);
    auto r = write_resume_state_file(p, "first, longer content");
    umask(old_mask);
    ASSERT_TRUE(r.ok());
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A shorter text covers the old one with spaces and is never cut: the file is never left
    // ending in the tail of the old text.
    ASSERT_TRUE(write_resume_state_file(p, "second").ok());
    // "second" plus 15 spaces is 21 bytes, the length of the first text.
    EXPECT_EQ(zyq::test::read_file(p), "second               ");
    ASSERT_TRUE(write_resume_state_file(p, "third, longer content, again").ok());
    EXPECT_EQ(zyq::test::read_file(p), "third, longer content, again");

    // A file from before that others may read is made owner-only, and its content goes.
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    ASSERT_TRUE(write_resume_state_file(p, "4th").ok());
    // "4th" plus 25 spaces fills the 28 bytes of the longest text written so far.
    EXPECT_EQ(zyq::test::read_file(p), "4th" + std::string(25, ' '));
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A missing parent folder is reported with the system's error number.
    auto missing = write_resume_state_file(dir / "no-such-dir" / "f", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), ENOENT);
}

// Saving the one-segment table after the two-segment one keeps the file at the old length, and the
// padded text still parses because white space after the document is accepted.
TEST(SaveResumeState, AShorterTableIsPaddedToTheOldLengthAndReadsBack) {
    const zyq::test::TempDir tmp("zyq-state");
    const fs::path p = tmp.path() / "f.zyq.state";
    save_resume_state(p, example());
    EXPECT_EQ(zyq::test::read_file(p), kExampleBytes);

    ResumeState shorter = example();
    shorter.segments.pop_back();
    save_resume_state(p, shorter);
    const std::string saved = zyq::test::read_file(p);
    const std::string bytes = serialize(shorter);
    EXPECT_EQ(saved, bytes + std::string(std::string_view(kExampleBytes).size() - bytes.size(), ' '));
    auto back = deserialize_resume_state(saved);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, shorter);

    // A folder that is gone is no error of the caller's: the next save tries again.
    save_resume_state(tmp.path() / "no-such-dir" / "f", example());
}

}  // namespace
}  // namespace zyq::core
