#include "zyq/core/resume_state.hpp"

#include "zyq/common/text.hpp"
#include "zyq/platform/fd.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>

namespace zyq::core {

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void append_opt_string(std::string& out, const std::optional<std::string>& s) {
    if (s) append_string(out, *s);
    else out += "null";
}

}  // namespace

void serialize_resume_state(const ResumeState& state, std::string& out) {
    out += "{\"url\":";
    append_string(out, state.url);
    out += ",\"total_bytes\":";
    if (state.total_bytes) append_u64(out, *state.total_bytes);
    else out += "null";
    out += ",\"etag\":";
    append_opt_string(out, state.etag);
    out += ",\"last_modified\":";
    append_opt_string(out, state.last_modified);
    out += ",\"segments\":[";
    bool first = true;
    for (const auto& s : state.segments) {
        if (!first) out.push_back(',');
        first = false;
        out += "{\"index\":";
        append_u64(out, s.index);
        out += ",\"start\":";
        append_u64(out, s.start);
        out += ",\"end\":";
        append_u64(out, s.end);
        out += ",\"downloaded\":";
        append_u64(out, s.downloaded);
        out += ",\"completed\":";
        out += s.completed ? "true" : "false";
        out.push_back('}');
    }
    out += "]}";
}

// ---------------------------------------------------------------------------------------------
// Reader

std::string ResumeStateError::message() const {
    return fmt::format("{} at line {} column {}", text, line, column);
}

namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;
constexpr std::uint64_t kU64Max = 0xFFFFFFFFFFFFFFFFull;

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    Result<ResumeState, ResumeStateError> read() {
        ResumeState st;
        if (!read_document(st)) return make_err(std::move(*err_));
        return st;
    }

private:
    // ---- basics

    bool fail(std::string text) {
        if (!err_) {
            std::size_t line = 1, column = 0;
            for (std::size_t i = 0; i < pos_ && i < in_.size(); ++i) {
                if (in_[i] == '\n') { ++line; column = 0; }
                else ++column;
            }
            err_ = ResumeStateError{std::move(text), line, column + 1};
        }
        return false;
    }

    bool at_end() const { return pos_ >= in_.size(); }
    char peek() const { return at_end() ? '\0' : in_[pos_]; }

    void skip_ws() {
        while (!at_end()) {
            char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // Skips white space, then requires a value to start here.
    bool value_start() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        return true;
    }

    bool consume_literal(std::string_view lit) {
        if (in_.substr(pos_, lit.size()) == lit) {
            pos_ += lit.size();
            return true;
        }
        return false;
    }

    bool is_null_here() {
        return consume_literal("null");
    }

    // ---- strings

    bool read_hex4(std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail("EOF while parsing a string");
            char c = in_[pos_++];
            std::uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail("invalid escape");
            v = (v << 4) | d;
        }
        return true;
    }

    // Length of the valid UTF-8 sequence at pos_ (a non-ASCII lead byte), or 0.
    std::size_t utf8_sequence_len() const {
        auto b = [&](std::size_t k) -> unsigned {
            return pos_ + k < in_.size() ? static_cast<unsigned char>(in_[pos_ + k]) : 0x100u;
        };
        auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
            unsigned c = b(k);
            return c >= lo && c <= hi;
        };
        unsigned c = b(0);
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
        if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
        if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        return 0;
    }

    // pos_ is at the opening quote. Decodes into `out`.
    bool parse_string(std::string& out) {
        out.clear();
        ++pos_;
        for (;;) {
            if (at_end()) return fail("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++pos_;
                if (at_end()) return fail("EOF while parsing a string");
                char e = in_[pos_++];
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        std::uint32_t cp;
                        if (!read_hex4(cp)) return false;
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (!consume_literal("\\u")) return fail("lone leading surrogate in hex escape");
                            std::uint32_t lo;
                            if (!read_hex4(lo)) return false;
                            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        text::append_utf8(out, static_cast<char32_t>(cp));
                        break;
                    }
                    default:
                        --pos_;
                        return fail("invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            std::size_t n = utf8_sequence_len();
            if (n == 0) return fail("invalid unicode code point");
            out.append(in_.substr(pos_, n));
            pos_ += n;
        }
    }

    // ---- numbers

    // Any JSON number (for skipped values).
    bool skip_number() {
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++pos_;
        } else {
            return fail("invalid number");
        }
        if (peek() == '.') {
            ++pos_;
            if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (peek() >= '0' && peek() <= '9') ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (peek() >= '0' && peek() <= '9') ++pos_;
        }
        return true;
    }

    // An unsigned JSON integer no greater than `max`.
    bool parse_uint(std::uint64_t& out, std::uint64_t max, const char* expected) {
        if (!value_start()) return false;
        const char c = peek();
        if (c == '-') return fail(fmt::format("invalid value: negative number, expected {}", expected));
        if (!(c >= '0' && c <= '9')) return fail(fmt::format("invalid type, expected {}", expected));
        const std::size_t start = pos_;
        if (c == '0') {
            ++pos_;
            if (peek() >= '0' && peek() <= '9') return fail("invalid number");
        }
        bool overflow = false;
        std::uint64_t v = 0;
        pos_ = start;
        while (peek() >= '0' && peek() <= '9') {
            const auto d = static_cast<std::uint64_t>(peek() - '0');
            if (v > (kU64Max - d) / 10) overflow = true;
            else v = v * 10 + d;
            ++pos_;
        }
        if (peek() == '.' || peek() == 'e' || peek() == 'E') {
            pos_ = start;
            return fail(fmt::format("invalid type: floating point number, expected {}", expected));
        }
        if (overflow || v > max) {
            pos_ = start;
            return fail(fmt::format("number out of range, expected {}", expected));
        }
        out = v;
        return true;
    }

    // ---- typed values

    bool expect_string(std::string& out) {
        if (!value_start()) return false;
        if (peek() != '"') return fail("invalid type, expected a string");
        return parse_string(out);
    }

    bool expect_opt_string(std::optional<std::string>& out) {
        if (!value_start()) return false;
        if (is_null_here()) {
            out.reset();
            return true;
        }
        std::string s;
        if (!expect_string(s)) return false;
        out = std::move(s);
        return true;
    }

    bool expect_opt_u64(std::optional<std::uint64_t>& out) {
        if (!value_start()) return false;
        if (is_null_here()) {
            out.reset();
            return true;
        }
        std::uint64_t v;
        if (!parse_uint(v, kU64Max, "u64")) return false;
        out = v;
        return true;
    }

    bool expect_bool(bool& out) {
        if (!value_start()) return false;
        if (consume_literal("true")) { out = true; return true; }
        if (consume_literal("false")) { out = false; return true; }
        return fail("invalid type, expected a boolean");
    }

    // ---- skipping unknown values, iteratively (no recursion however deep the nesting)

    bool skip_value() {
        std::vector<char> stack;  // '{' or '[' for each open container
        for (;;) {
            // A value starts here.
            if (!value_start()) return false;
            const char c = peek();
            bool value_done = true;
            if (c == '{') {
                ++pos_;
                skip_ws();
                if (peek() == '}') {
                    ++pos_;
                } else {
                    stack.push_back('{');
                    if (!skip_member_key()) return false;
                    value_done = false;
                }
            } else if (c == '[') {
                ++pos_;
                skip_ws();
                if (peek() == ']') {
                    ++pos_;
                } else {
                    stack.push_back('[');
                    value_done = false;
                }
            } else if (c == '"') {
                std::string ignored;
                if (!parse_string(ignored)) return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!skip_number()) return false;
            } else if (!consume_literal("true") && !consume_literal("false") && !consume_literal("null")) {
                return fail("expected value");
            }
            if (!value_done) continue;
            // Close containers whose last value this was, until one continues.
            for (;;) {
                if (stack.empty()) return true;
                skip_ws();
                if (at_end()) return fail("EOF while parsing a value");
                const char d = in_[pos_++];
                if (d == ',') {
                    if (stack.back() == '{' && !skip_member_key()) return false;
                    break;  // the next value follows
                }
                if ((d == '}' && stack.back() == '{') || (d == ']' && stack.back() == '[')) {
                    stack.pop_back();
                    continue;
                }
                --pos_;
                return fail(stack.back() == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
    }

    // A member's key and colon; the value follows.
    bool skip_member_key() {
        std::string key;
        return read_key(key);
    }

    bool read_key(std::string& key) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail(peek() == '}' ? "trailing comma" : "key must be a string");
        if (!parse_string(key)) return false;
        skip_ws();
        if (peek() != ':') return fail("expected `:`");
        ++pos_;
        return true;
    }

    // After a member's value: true with `more` set when a comma follows, false on error.
    bool object_next(bool& more) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        const char c = in_[pos_];
        if (c == ',') { ++pos_; more = true; return true; }
        if (c == '}') { ++pos_; more = false; return true; }
        return fail("expected `,` or `}`");
    }

    bool array_next(bool& more) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        const char c = in_[pos_];
        if (c == ',') { ++pos_; more = true; return true; }
        if (c == ']') { ++pos_; more = false; return true; }
        return fail("expected `,` or `]`");
    }

    // Consumes '{' or '[' after white space; `is_array` tells which.
    bool open_container(bool& is_array, const char* expected) {
        if (!value_start()) return false;
        if (peek() == '{') is_array = false;
        else if (peek() == '[') is_array = true;
        else return fail(fmt::format("invalid type, expected {}", expected));
        ++pos_;
        return true;
    }

    // In an array form: before element `i` (0-based) of `n`, requires that one follows.
    bool array_element(std::size_t i, std::size_t n) {
        if (i == 0) {
            skip_ws();
            if (peek() == ']') return fail(fmt::format("invalid length 0, expected {} elements", n));
            return true;
        }
        bool more;
        if (!array_next(more)) return false;
        if (!more) {
            --pos_;
            return fail(fmt::format("invalid length {}, expected {} elements", i, n));
        }
        return true;
    }

    bool array_end(std::size_t n) {
        bool more;
        if (!array_next(more)) return false;
        if (more) {
            --pos_;
            return fail(fmt::format("trailing elements, expected {} elements", n));
        }
        return true;
    }

    // The members of an object whose `{` has been read, up to its `}`. Each of `keys` may come
    // once and is marked in `seen` and handed to `field` by its position; other keys are skipped.
    template <std::size_t N, class Field>
    bool read_members(const char* const (&keys)[N], bool (&seen)[N], Field&& field) {
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            std::string key;
            if (!read_key(key)) return false;
            int which = -1;
            for (std::size_t k = 0; k < N; ++k)
                if (key == keys[k]) which = static_cast<int>(k);
            if (which >= 0 && seen[which]) return fail(fmt::format("duplicate field `{}`", key));
            if (which >= 0) seen[which] = true;
            if (!(which >= 0 ? field(which) : skip_value())) return false;
            bool more;
            if (!object_next(more)) return false;
            if (!more) return true;
        }
    }

    // ---- segments

    bool parse_segment(SegmentState& seg) {
        bool is_array;
        if (!open_container(is_array, "a segment")) return false;
        std::uint64_t index = 0;
        if (is_array) {
            if (!array_element(0, 5) || !parse_uint(index, kU32Max, "u32")) return false;
            if (!array_element(1, 5) || !parse_uint(seg.start, kU64Max, "u64")) return false;
            if (!array_element(2, 5) || !parse_uint(seg.end, kU64Max, "u64")) return false;
            if (!array_element(3, 5) || !parse_uint(seg.downloaded, kU64Max, "u64")) return false;
            if (!array_element(4, 5) || !expect_bool(seg.completed)) return false;
            if (!array_end(5)) return false;
            seg.index = static_cast<std::uint32_t>(index);
            return true;
        }
        bool seen[5] = {false, false, false, false, false};
        static constexpr const char* kKeys[5] = {"index", "start", "end", "downloaded", "completed"};
        const bool read = read_members(kKeys, seen, [&](int which) {
            switch (which) {
                case 0: return parse_uint(index, kU32Max, "u32");
                case 1: return parse_uint(seg.start, kU64Max, "u64");
                case 2: return parse_uint(seg.end, kU64Max, "u64");
                case 3: return parse_uint(seg.downloaded, kU64Max, "u64");
                default: return expect_bool(seg.completed);
            }
        });
        if (!read) return false;
        for (int k = 0; k < 5; ++k)
            if (!seen[k]) {
                --pos_;
                return fail(fmt::format("missing field `{}`", kKeys[k]));
            }
        seg.index = static_cast<std::uint32_t>(index);
        return true;
    }

    bool parse_segments(std::vector<SegmentState>& out) {
        if (!value_start()) return false;
        if (peek() != '[') return fail("invalid type, expected a sequence of segments");
        ++pos_;
        skip_ws();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            SegmentState seg;
            if (!parse_segment(seg)) return false;
            out.push_back(seg);
            bool more;
            if (!array_next(more)) return false;
            if (!more) return true;
        }
    }

    // ---- the document

    bool read_document(ResumeState& st) {
        bool is_array;
        if (!value_start()) return false;
        if (peek() != '{' && peek() != '[') return fail("expected value");
        if (!open_container(is_array, "a resume state")) return false;
        if (is_array) {
            if (!array_element(0, 5) || !expect_string(st.url)) return false;
            if (!array_element(1, 5) || !expect_opt_u64(st.total_bytes)) return false;
            if (!array_element(2, 5) || !expect_opt_string(st.etag)) return false;
            if (!array_element(3, 5) || !expect_opt_string(st.last_modified)) return false;
            if (!array_element(4, 5) || !parse_segments(st.segments)) return false;
            if (!array_end(5)) return false;
        } else if (!read_state_members(st)) {
            return false;
        }
        skip_ws();
        if (!at_end()) return fail("trailing characters");
        return true;
    }

    bool read_state_members(ResumeState& st) {
        static constexpr const char* kKeys[5] = {"url", "total_bytes", "etag", "last_modified", "segments"};
        bool seen[5] = {false, false, false, false, false};
        const bool read = read_members(kKeys, seen, [&](int which) {
            switch (which) {
                case 0: return expect_string(st.url);
                case 1: return expect_opt_u64(st.total_bytes);
                case 2: return expect_opt_string(st.etag);
                case 3: return expect_opt_string(st.last_modified);
                default: return parse_segments(st.segments);
            }
        });
        if (!read) return false;
        if (!seen[0]) return fail("missing field `url`");
        if (!seen[4]) return fail("missing field `segments`");
        return true;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::optional<ResumeStateError> err_;
};

}  // namespace

Result<ResumeState, ResumeStateError> deserialize_resume_state(std::string_view bytes) {
    return Reader(bytes).read();
}

// ---------------------------------------------------------------------------------------------
// Soundness of a stored table and the file write

bool segments_are_sound(const std::vector<SegmentState>& segments, std::uint64_t total) {
    if (segments.empty() || total == 0) return false;
    std::uint64_t next_start = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const SegmentState& s = segments[i];
        if (s.index != i) return false;
        // `end` below `total` also keeps `end + 1` from wrapping.
        if (s.start != next_start || s.start > s.end || s.end >= total) return false;
        const std::uint64_t len = s.end - s.start + 1;
        if (s.downloaded > len) return false;
        if (s.completed && s.downloaded != len) return false;
        next_start = s.end + 1;
    }
    return next_start == total;
}

Result<void, platform::IoError> write_resume_state_file(const std::filesystem::path& path, std::string_view bytes) {
    auto fd = platform::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return make_err(std::move(fd).error());
    if (auto w = platform::write_all(fd->get(), bytes); !w) return w;
    return fd->close();
}

}  // namespace zyq::core
