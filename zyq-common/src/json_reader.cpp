#include "zyq/common/json_reader.hpp"

#include "json_syntax.hpp"

#include "zyq/common/text.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace zyq::json {

// ---------------------------------------------------------------------------------------------
// Messages

namespace {

using Code = ErrorCode;

}  // namespace

std::string JsonError::message() const {
    if (line == 0) return text;
    return fmt::format("{} at line {} column {}", text, line, column);
}

std::string invalid_type_text(std::string_view found, std::string_view expecting) {
    return fmt::format("invalid type: {}, expected {}", found, expecting);
}

std::string invalid_value_text(std::string_view found, std::string_view expecting) {
    return fmt::format("invalid value: {}, expected {}", found, expecting);
}

// With names a, b and c the text reads "unknown variant `x`, expected one of `a`, `b`, `c`". One
// or two names use the shorter forms.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
    std::string out = fmt::format("unknown variant `{}`, ", name);
    if (names.empty()) return out + "there are no variants";
    out += "expected ";
    if (names.size() == 1) return out + fmt::format("`{}`", names[0]);
    if (names.size() == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Errors and positions

namespace {

struct CodeInfo {
    const char* text;
    ErrorCategory category;
};

// Maps each syntax code to its message. The four EOF codes get the Eof category and every other
// code gets Syntax.
CodeInfo info(Code code) {
    using C = ErrorCategory;
    switch (code) {
        case Code::EofWhileParsingList: return {"EOF while parsing a list", C::Eof};
        case Code::EofWhileParsingObject: return {"EOF while parsing an object", C::Eof};
        case Code::EofWhileParsingString: return {"EOF while parsing a string", C::Eof};
        case Code::EofWhileParsingValue: return {"EOF while parsing a value", C::Eof};
        case Code::ExpectedColon: return {"expected `:`", C::Syntax};
        case Code::ExpectedListCommaOrEnd: return {"expected `,` or `]`", C::Syntax};
        case Code::ExpectedObjectCommaOrEnd: return {"expected `,` or `}`", C::Syntax};
        case Code::ExpectedSomeIdent: return {"expected ident", C::Syntax};
        case Code::ExpectedSomeValue: return {"expected value", C::Syntax};
        case Code::InvalidEscape: return {"invalid escape", C::Syntax};
        case Code::InvalidNumber: return {"invalid number", C::Syntax};
        case Code::NumberOutOfRange: return {"number out of range", C::Syntax};
        case Code::InvalidUnicodeCodePoint: return {"invalid unicode code point", C::Syntax};
        case Code::ControlCharacterWhileParsingString:
            return {"control character (\\u0000-\\u001F) found while parsing a string", C::Syntax};
        case Code::KeyMustBeAString: return {"key must be a string", C::Syntax};
        case Code::LoneLeadingSurrogateInHexEscape: return {"lone leading surrogate in hex escape", C::Syntax};
        case Code::TrailingComma: return {"trailing comma", C::Syntax};
        case Code::TrailingCharacters: return {"trailing characters", C::Syntax};
        case Code::UnexpectedEndOfHexEscape: return {"unexpected end of hex escape", C::Syntax};
        case Code::RecursionLimitExceeded: return {"recursion limit exceeded", C::Syntax};
    }
    // Reached only for a value outside the enumerators.
    return {"", C::Syntax};
}

void locate(std::string_view in, std::size_t offset, std::size_t& line, std::size_t& column) {
    offset = std::min(offset, in.size());
    const std::size_t nl = in.substr(0, offset).rfind('\n');
    const std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
    line = 1;
    for (std::size_t i = 0; i < start_of_line; ++i)
        if (in[i] == '\n') ++line;
    column = offset - start_of_line;
}

}  // namespace

// Only the first error is kept, and false is always returned so callers can write return
// set_error(...).
bool Reader::set_error(JsonError e) {
    if (!error_) error_ = std::move(e);
    return false;
}

// Returns before computing a location when an error is already stored, so the earlier error and
// its position win.
bool Reader::error_at(std::size_t offset, Code code) {
    if (error_) return false;
    const CodeInfo ci = info(code);
    JsonError e{ci.text, ci.category, 0, 0, {}};
    locate(in_, offset, e.line, e.column);
    return set_error(std::move(e));
}

// Points at pos_, which is usually just past a byte already consumed.
bool Reader::error_here(Code code) { return error_at(pos_, code); }

// Used while the offending byte is still unconsumed at pos_. The +1 makes the column land on that
// byte, clamped to the input size.
bool Reader::error_peek(Code code) { return error_at(std::min(in_.size(), pos_ + 1), code); }

// Data-category failures, for JSON that is well formed but the wrong shape, positioned at pos_.
bool Reader::fail(std::string text) {
    if (error_) return false;
    JsonError e{std::move(text), ErrorCategory::Data, 0, 0, {}};
    locate(in_, pos_, e.line, e.column);
    return set_error(std::move(e));
}

bool Reader::fail_unpositioned(std::string text) {
    return set_error(JsonError{std::move(text), ErrorCategory::Data, 0, 0, {}});
}

// ---------------------------------------------------------------------------------------------
// Basics

Reader::Reader(std::string_view text, ReaderOptions options) : in_(text), options_(options) {}

// Only the four JSON whitespace bytes are skipped.
void Reader::skip_ws() {
    while (!at_end()) {
        const char c = in_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

std::optional<char> Reader::peek() {
    skip_ws();
    if (at_end()) return std::nullopt;
    return in_[pos_];
}

// An end of input where the colon should be is reported as an EOF inside an object.
bool Reader::parse_colon() {
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingObject);
    if (byte() != ':') return error_peek(Code::ExpectedColon);
    ++pos_;
    return true;
}

// Every read of a value starts here: a member's value first needs the colon after its key.
bool Reader::take_colon() {
    // Once an error is stored, every value read stops here.
    if (error_) return false;
    if (!pending_colon_) return true;
    // Cleared before parsing, so a later call does not look for the same colon again.
    pending_colon_ = false;
    return parse_colon();
}

// At 'n', 't' or 'f': the literal null (nullopt), true or false.
bool Reader::parse_literal(std::optional<bool>& value) {
    const char c = in_[pos_++];
    value = c == 'n' ? std::nullopt : std::optional<bool>(c == 't');
    return parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
}

// Each byte is consumed before comparison, so a mismatch is reported just past it.
bool Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) return error_here(Code::EofWhileParsingValue);
        const char c = in_[pos_++];
        if (c != expected) return error_here(Code::ExpectedSomeIdent);
    }
    return true;
}

// A recursion_limit of 0 turns the check off. With limit L, at most L - 1 containers can be open:
// for limit 2 the second enter fails because 1 + 1 >= 2.
bool Reader::enter() {
    if (options_.recursion_limit != 0 && depth_ + 1 >= options_.recursion_limit)
        return error_peek(Code::RecursionLimitExceeded);
    ++depth_;
    return true;
}

void Reader::leave() {
    if (depth_ > 0) --depth_;
}

// Before a record-level failure: the closing bracket, when it is next, counts as read.
void Reader::close_quietly(char closing) {
    skip_ws();
    if (!at_end() && in_[pos_] == closing) ++pos_;
}

// ---------------------------------------------------------------------------------------------
// Strings

bool Reader::decode_hex4(std::uint32_t& out) {
    if (in_.size() < pos_ + 4) {
        pos_ = in_.size();
        return error_here(Code::EofWhileParsingString);
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = text::hex_digit_value(static_cast<char>(byte()));
        ++pos_;
        if (v < 0) return error_here(Code::InvalidEscape);
        out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
}

// Called just after the backslash. A null out only validates.
bool Reader::parse_escape(std::string* out) {
    if (at_end()) return error_here(Code::EofWhileParsingString);
    const char ch = in_[pos_++];
    char plain = 0;
    switch (ch) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            std::uint32_t n = 0;
            if (!decode_hex4(n)) return false;
            // A trailing surrogate with no leading one before it is refused.
            if (n >= 0xDC00 && n <= 0xDFFF) return error_here(Code::LoneLeadingSurrogateInHexEscape);
            if (n < 0xD800 || n > 0xDBFF) {
                if (out) text::append_utf8(*out, static_cast<char32_t>(n));
                return true;
            }
            // A leading surrogate: its trailing half must follow as a second escape.
            for (char want : {'\\', 'u'}) {
                if (at_end()) return error_here(Code::EofWhileParsingString);
                if (in_[pos_++] != want) return error_here(Code::UnexpectedEndOfHexEscape);
            }
            std::uint32_t n2 = 0;
            if (!decode_hex4(n2)) return false;
            if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here(Code::LoneLeadingSurrogateInHexEscape);
            if (out) text::append_utf8(*out, static_cast<char32_t>((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
            return true;
        }
        default: return error_here(Code::InvalidEscape);
    }
    if (out) out->push_back(plain);
    return true;
}

// Called after the opening quote. Plain bytes are copied in whole runs that stop at a quote, a
// backslash or a control byte. Invalid UTF-8 is only noted and reported at the closing quote, so a
// later escape, control-byte or EOF error takes precedence.
bool Reader::parse_str(std::string* out) {
    if (out) out->clear();
    bool invalid_utf8 = false;
    for (;;) {
        const std::size_t start = pos_;
        bool non_ascii = false;
        while (!at_end()) {
            const unsigned char c = byte();
            if (c == '"' || c == '\\' || c < 0x20) break;
            non_ascii |= c >= 0x80;
            ++pos_;
        }
        const std::string_view run = in_.substr(start, pos_ - start);
        // A run ends at an ASCII byte, so no valid sequence is ever split between two runs.
        if (non_ascii && !invalid_utf8 && !text::is_valid_utf8(run)) invalid_utf8 = true;
        if (out) out->append(run);
        if (at_end()) return error_here(Code::EofWhileParsingString);
        const unsigned char c = byte();
        ++pos_;
        if (c == '"') return invalid_utf8 ? error_here(Code::InvalidUnicodeCodePoint) : true;
        if (c == '\\') {
            if (!parse_escape(out)) return false;
            continue;
        }
        return error_here(Code::ControlCharacterWhileParsingString);
    }
}

// ---------------------------------------------------------------------------------------------
// Scalars

bool Reader::read_scalar(Value* out) {
    const unsigned char c = peek_or_null();
    switch (c) {
        case 'n':
        case 't':
        case 'f': {
            std::optional<bool> literal;
            if (!parse_literal(literal)) return false;
            if (!out) return true;
            if (literal) out->data = *literal;
            else out->data = std::monostate{};
            return true;
        }
        case '"': {
            ++pos_;
            if (!out) return parse_str(nullptr);
            std::string s;
            if (!parse_str(&s)) return false;
            out->data = std::move(s);
            return true;
        }
        default: {
            // Containers also land here, because this reads scalars only.
            if (c != '-' && !is_digit(c)) return error_peek(Code::ExpectedSomeValue);
            if (c == '-') ++pos_;
            // Parsed even when not kept: a number out of range is refused either way.
            Number n;
            if (!parse_integer(c != '-', n)) return false;
            if (out) out->data = n;
            return true;
        }
    }
}

// Names what actually stands at pos_. A scalar is read in full to describe it, so the error
// position lands after it. A malformed scalar reports its own syntax error instead.
bool Reader::fail_invalid_type(std::string_view expecting) {
    if (error_) return false;
    skip_ws();
    const unsigned char c = peek_or_null();
    std::string found;
    if (c == '[') {
        found = "sequence";
    } else if (c == '{') {
        found = "map";
    } else {
        Value v;
        if (!read_scalar(&v)) return false;
        found = describe(v);
    }
    return fail(invalid_type_text(found, expecting));
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
    if (!take_colon()) return false;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingValue);
    if (byte() != '"') return fail_invalid_type(expecting);
    ++pos_;
    return parse_str(&out);
}

// null where an optional value stands; `is_null` tells whether it was there.
bool Reader::take_null(bool& is_null) {
    if (!take_colon()) return false;
    skip_ws();
    is_null = peek_or_null() == 'n';
    if (!is_null) return true;
    ++pos_;
    return parse_ident("ull");
}

bool Reader::read_optional_string(std::optional<std::string>& out, std::string_view expecting) {
    bool is_null = false;
    if (!take_null(is_null)) return false;
    if (is_null) {
        out.reset();
        return true;
    }
    std::string s;
    // read_string calls take_colon again, but take_null already cleared pending_colon_, so no
    // second colon is expected.
    if (!read_string(s, expecting)) return false;
    out = std::move(s);
    return true;
}

// parse_integer reads the byte right after '-', so "- 1" is an invalid number.
bool Reader::read_number(Number& out, std::string_view expecting) {
    if (!take_colon()) return false;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingValue);
    const unsigned char c = byte();
    if (c == '-') {
        ++pos_;
        return parse_integer(false, out);
    }
    if (is_digit(c)) return parse_integer(true, out);
    return fail_invalid_type(expecting);
}

// A negative integer or one above max is an invalid value, while a fraction or exponent form is an
// invalid type. 4294967296 read as u32 fails with invalid value.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
    Number n;
    if (!read_number(n, expecting)) return false;
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u > max) return fail(invalid_value_text(describe(n), expecting));
            out = n.u;
            return true;
        case Number::Kind::Signed: return fail(invalid_value_text(describe(n), expecting));
        case Number::Kind::Float: break;
    }
    return fail(invalid_type_text(describe(n), expecting));
}

bool Reader::read_u64(std::uint64_t& out) {
    return read_unsigned(out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

bool Reader::read_u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
    // v is at most the u32 maximum here, so the cast keeps its value.
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool Reader::read_optional_u64(std::optional<std::uint64_t>& out) {
    bool is_null = false;
    if (!take_null(is_null)) return false;
    if (is_null) {
        out.reset();
        return true;
    }
    std::uint64_t v = 0;
    if (!read_u64(v)) return false;
    out = v;
    return true;
}

bool Reader::read_bool(bool& out) {
    if (!take_colon()) return false;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingValue);
    // Checked before parse_literal, which would also accept 'n' and leave literal empty.
    if (byte() != 't' && byte() != 'f') return fail_invalid_type("a boolean");
    std::optional<bool> literal;
    if (!parse_literal(literal)) return false;
    out = *literal;
    return true;
}

bool Reader::read_null(std::string_view expecting) {
    if (!take_colon()) return false;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingValue);
    if (byte() != 'n') return fail_invalid_type(expecting);
    std::optional<bool> literal;
    return parse_literal(literal);
}

// ---------------------------------------------------------------------------------------------
// Containers

bool Reader::begin_container(Container& kind, std::string_view expecting) {
    if (!take_colon()) return false;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingValue);
    const char c = in_[pos_];
    if (c != '[' && c != '{') return fail_invalid_type(expecting);
    if (!enter()) return false;
    ++pos_;
    first_.push_back(true);
    kind = c == '[' ? Container::Array : Container::Object;
    return true;
}

bool Reader::begin_array(std::string_view expecting) {
    if (!take_colon()) return false;
    skip_ws();
    // A bracket of the wrong kind is a type error here. End of input falls through to
    // begin_container's EOF error, and its second take_colon is a no-op.
    if (!at_end() && byte() != '[') return fail_invalid_type(expecting);
    Container kind;
    return begin_container(kind, expecting);
}

bool Reader::begin_object(std::string_view expecting) {
    if (!take_colon()) return false;
    skip_ws();
    if (!at_end() && byte() != '{') return fail_invalid_type(expecting);
    Container kind;
    return begin_container(kind, expecting);
}

// The first call returns Item without consuming anything; later calls require and consume a comma.
// End leaves ']' for end_array. The caller must read each item before asking for the next.
Reader::Step Reader::next_element() {
    if (error_) return Step::Failed;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingList), Step::Failed;
    const char c = in_[pos_];
    if (c == ']') return Step::End;
    if (first_.back()) {
        first_.back() = false;
        return Step::Item;
    }
    if (c != ',') return error_peek(Code::ExpectedListCommaOrEnd), Step::Failed;
    ++pos_;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingValue), Step::Failed;
    if (in_[pos_] == ']') return error_peek(Code::TrailingComma), Step::Failed;
    return Step::Item;
}

// A comma before the first key reaches the first-key branch and fails as KeyMustBeAString. A
// successful key sets pending_colon_ for the value read that follows.
Reader::Step Reader::next_key(std::string& key) {
    if (error_) return Step::Failed;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingObject), Step::Failed;
    char c = in_[pos_];
    if (c == '}') return Step::End;
    if (c == ',' && !first_.back()) {
        ++pos_;
        skip_ws();
    } else if (first_.back()) {
        first_.back() = false;
    } else {
        return error_peek(Code::ExpectedObjectCommaOrEnd), Step::Failed;
    }
    if (at_end()) return error_peek(Code::EofWhileParsingValue), Step::Failed;
    c = in_[pos_];
    if (c == '}') return error_peek(Code::TrailingComma), Step::Failed;
    if (c != '"') return error_peek(Code::KeyMustBeAString), Step::Failed;
    ++pos_;
    if (!parse_str(&key)) return Step::Failed;
    pending_colon_ = true;
    return Step::Item;
}

// The closing bracket of the innermost open array or object, when it is next.
bool Reader::close(char closing) {
    if (error_ || at_end() || in_[pos_] != closing) return false;
    ++pos_;
    leave();
    first_.pop_back();
    return true;
}

bool Reader::end_array() {
    if (error_) return false;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingList);
    if (close(']')) return true;
    if (in_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // "[1,]" is a trailing comma. A comma followed by another value means more elements than
        // the reader wanted.
        return error_peek(!at_end() && in_[pos_] == ']' ? Code::TrailingComma : Code::TrailingCharacters);
    }
    return error_peek(Code::TrailingCharacters);
}

bool Reader::end_object() {
    if (error_) return false;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingObject);
    if (close('}')) return true;
    return error_peek(in_[pos_] == ',' ? Code::TrailingComma : Code::TrailingCharacters);
}

// ---------------------------------------------------------------------------------------------
// Records

bool Reader::read_record(std::string_view expecting, std::span<const Field> fields,
                         const std::function<bool(std::size_t)>& read_field) {
    Container kind;
    if (!begin_container(kind, expecting)) return false;
    // A failure inside a field's value records where it happened.
    auto inside = [this](std::string_view segment) {
        if (error_) {
            std::string& path = error_->path;
            path = path.empty() ? std::string(segment)
                                : fmt::format("{}{}{}", segment, path.front() == '[' ? "" : ".", path);
        }
        return false;
    };
    if (kind == Container::Array) {
        std::size_t elements = 0;
        while (elements < fields.size() && fields[elements].in_array_form) ++elements;
        for (std::size_t i = 0; i < elements; ++i) {
            const Step s = next_element();
            if (s == Step::Failed) return false;
            // Too few elements: "[1]" where two are wanted gives "invalid length 1, expected …
            // with 2 elements". Too many elements are caught by end_array.
            if (s == Step::End) {
                close_quietly(']');
                return fail(fmt::format("invalid length {}, expected {} with {} element{}", i, expecting, elements,
                                        elements == 1 ? "" : "s"));
            }
            if (!read_field(i)) return inside(fmt::format("[{}]", i));
        }
        return end_array();
    }
    std::vector<bool> seen(fields.size(), false);
    std::string key;
    for (;;) {
        const Step s = next_key(key);
        if (s == Step::Failed) return false;
        if (s == Step::End) break;
        std::size_t which = fields.size();
        // Linear search; if two fields share a name, the later one matches.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name == key) which = i;
        if (which == fields.size()) {
            if (!skip_value()) return inside(key);
            continue;
        }
        // A key repeated in the input fails, even for an optional field.
        if (seen[which]) return fail(fmt::format("duplicate field `{}`", fields[which].name));
        seen[which] = true;
        if (!read_field(which)) return inside(fields[which].name);
    }
    // Required fields are checked only once the closing '}' is next, and it is consumed first so
    // the error points after the object.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            close_quietly('}');
            return fail(fmt::format("missing field `{}`", fields[i].name));
        }
    }
    return end_object();
}

// ---------------------------------------------------------------------------------------------
// Externally tagged enums

bool Reader::begin_enum(TagForm& form) {
    if (!take_colon()) return false;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingValue);
    const char c = in_[pos_];
    if (c == '"') {
        form = TagForm::Unit;
        return true;
    }
    if (c != '{') return error_peek(Code::ExpectedSomeValue);
    if (!enter()) return false;
    ++pos_;
    form = TagForm::Content;
    return true;
}

// The name is parsed into the reused scratch_ buffer. For content form the colon after it is
// consumed here, so the caller reads the payload next and then calls end_enum.
bool Reader::read_variant(TagForm form, std::span<const std::string_view> names, std::size_t& index) {
    if (!take_colon()) return false;
    skip_ws();
    if (at_end()) return error_peek(Code::EofWhileParsingValue);
    if (byte() != '"') return fail_invalid_type("variant identifier");
    ++pos_;
    if (!parse_str(&scratch_)) return false;
    index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == scratch_) index = i;
    if (index == names.size()) return fail(unknown_variant_text(scratch_, names));
    // Unit form ends at the name.
    return form == TagForm::Unit || parse_colon();
}

bool Reader::end_enum() {
    if (error_) return false;
    skip_ws();
    if (at_end()) return error_here(Code::EofWhileParsingObject);
    if (in_[pos_] != '}') return error_here(Code::ExpectedSomeValue);
    ++pos_;
    leave();
    return true;
}

// Call after the top-level value; any non-whitespace left over is an error.
bool Reader::finish() {
    if (error_) return false;
    skip_ws();
    if (!at_end()) return error_peek(Code::TrailingCharacters);
    return true;
}

}  // namespace zyq::json
