#pragma once
// A strict pull reader of JSON text, for the readers whose error texts and positions are fixed.
//
// The reader walks the text in place and copies only decoded strings. Each call that reads a
// value first skips the four JSON white-space characters. A call returns false when it fails;
// the first failure is kept (error()) and every later call fails at once, so a schema reads as
// a chain of `if (!r.read_...(...)) return false;`.
//
// Positions: "at line L column C", L counted from 1, C the bytes from the start of the line up
// to the point of the error. Errors a caller raises for a value just read (`fail`) point just
// past that value.
//
// Unknown values are skipped without recursion, however deep they nest. A recursion limit is
// applied only when the caller sets one (ReaderOptions).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zyq::json {

// What kind of fault: malformed text, text that ends too early, or well-formed text of the
// wrong shape (types, missing or repeated fields, lengths, values out of range).
enum class ErrorCategory { Syntax, Eof, Data };

struct JsonError {
    std::string text;  // the message without its position, e.g. "missing field `url`"
    ErrorCategory category = ErrorCategory::Data;
    std::size_t line = 0;  // 0: the message carries no position
    std::size_t column = 0;
    // Where inside the value the fault lies, for faults inside a record's field or element:
    // the field name, or the element index in brackets, nested ones joined by "." before a
    // name ("url", "[0]", "items[2].id"). Empty for faults of the record itself (missing or
    // repeated field, length, what follows the last element) and outside records.
    std::string path;

    // "{text} at line {line} column {column}", or the text alone when unpositioned.
    std::string message() const;
};

// A JSON number as the reader classifies it: a non-negative integer that fits 64 bits, a
// negative one that fits 64 bits signed, or else a floating-point value (fractions,
// exponents, "-0" and integers beyond 64 bits).
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// The shortest text that reads back as `v`, as the messages show it: 1.5, 1.0, -0.0, 1e300,
// 1.8446744073709552e19, 1e-7.
std::string format_float(double v);

// Any JSON value, for readers that must hold a value before they know its type. Object members
// keep their order and repeats.
struct Value {
    using Array = std::vector<Value>;
    using Object = std::vector<std::pair<std::string, Value>>;
    std::variant<std::monostate, bool, Number, std::string, Array, Object> data;  // monostate: null

    Value() = default;
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    ~Value();  // iterative, however deep the tree
};

// How a value shows in "invalid type: {}, expected {}": "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe(const Number& n);

// "invalid type: {found}, expected {expecting}" and "invalid value: ..." texts.
std::string invalid_type_text(std::string_view found, std::string_view expecting);
std::string invalid_value_text(std::string_view found, std::string_view expecting);
// "unknown variant `{name}`, expected one of `a`, `b`, `c`" (or "`a` or `b`", or "`a`").
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);

// The reader's own syntax faults (defined with their texts in the source).
enum class ErrorCode;

struct ReaderOptions {
    // 0: no limit. Otherwise the container that would be the `recursion_limit`-th open at
    // once is refused with "recursion limit exceeded" (128 allows 127 levels of nesting). It
    // counts every container the reader opens, skipped ones included.
    std::size_t recursion_limit = 0;
};

class Reader {
public:
    explicit Reader(std::string_view text, ReaderOptions options = {});

    bool failed() const { return error_.has_value(); }
    // The first failure; only valid when failed().
    const JsonError& error() const { return *error_; }
    JsonError take_error() { return std::move(*error_); }

    // The next byte after white space, without consuming it; nullopt at the end of the text.
    std::optional<char> peek();
    // Bytes consumed so far.
    std::size_t offset() const { return pos_; }

    // ---- scalars. `expecting` names the wanted type in "invalid type" messages.

    // A string; null and every other type are refused.
    [[nodiscard]] bool read_string(std::string& out, std::string_view expecting = "a string");
    // null (absent) or a string.
    [[nodiscard]] bool read_optional_string(std::optional<std::string>& out,
                                            std::string_view expecting = "a string");
    // A non-negative integer literal within range: a negative integer or one above the range is
    // "invalid value: integer `N`, expected u32"; fractions, exponents, "-0" and integers
    // beyond 64 bits are "invalid type: floating point `F`, expected u32".
    [[nodiscard]] bool read_u32(std::uint32_t& out);
    [[nodiscard]] bool read_u64(std::uint64_t& out);
    [[nodiscard]] bool read_optional_u64(std::optional<std::uint64_t>& out);  // null or a u64
    // Any number, as classified above.
    [[nodiscard]] bool read_number(Number& out, std::string_view expecting);
    [[nodiscard]] bool read_bool(bool& out);
    // null, the content of a unit ("invalid type: map, expected unit" otherwise).
    [[nodiscard]] bool read_null(std::string_view expecting = "unit");
    // Any value, walked without recursion; `raw`, when given, receives its text.
    [[nodiscard]] bool skip_value(std::string_view* raw = nullptr);
    // Any value as a tree. Without a recursion limit in the options this one applies 128.
    [[nodiscard]] bool read_value(Value& out);
    // Any value, refused exactly where read_value would refuse it (numbers out of range
    // included, which skip_value lets pass), but with nothing built; `raw`, when given,
    // receives its text. Only the options' recursion limit applies.
    [[nodiscard]] bool check_value(std::string_view* raw = nullptr);

    // ---- containers

    enum class Container { Array, Object };
    enum class Step { Item, End, Failed };

    // Opens an array or an object (a record in either form); anything else is
    // "invalid type: {found}, expected {expecting}".
    [[nodiscard]] bool begin_container(Container& kind, std::string_view expecting);
    [[nodiscard]] bool begin_array(std::string_view expecting);
    [[nodiscard]] bool begin_object(std::string_view expecting);
    // Whether another element follows (End: the closing bracket is next, not yet consumed).
    Step next_element();
    // The next member's key (End: the closing brace is next). The colon is read by the call
    // that reads the member's value.
    Step next_key(std::string& key);
    // Closes the container: "trailing characters" / "trailing comma" when more follows.
    [[nodiscard]] bool end_array();
    [[nodiscard]] bool end_object();

    // ---- records

    struct Field {
        std::string_view name;
        bool required = true;  // a missing optional field is left as the caller set it
        // false: a key of the object form only, added after the array form was fixed; such
        // fields come last and the array form has no element for them.
        bool in_array_form = true;
    };
    // One record, in object form (the fields by name in any order, unknown keys skipped, a
    // known key twice "duplicate field `x`", a missing required one "missing field `x`") or in
    // array form (the fields in declaration order, those in the array form only; fewer elements
    // "invalid length N, expected {expecting} with K elements", more "trailing characters").
    // `read_field(i)` reads the value of field i where the reader stands. `expecting`: e.g.
    // "struct DownloadSummary".
    [[nodiscard]] bool read_record(std::string_view expecting, std::span<const Field> fields,
                                   const std::function<bool(std::size_t)>& read_field);

    // ---- externally tagged enums: "Name" (a unit variant) or {"Name": content}

    enum class TagForm { Unit, Content };
    // The string form is left for read_variant; the object form is opened.
    [[nodiscard]] bool begin_enum(TagForm& form);
    // The variant's name, one of `names` ("unknown variant" otherwise); in the object form also
    // the colon after it.
    [[nodiscard]] bool read_variant(TagForm form, std::span<const std::string_view> names, std::size_t& index);
    // After the content of the object form: its closing brace ("expected value" otherwise).
    [[nodiscard]] bool end_enum();

    // ---- the end of the text: only white space may follow ("trailing characters").
    [[nodiscard]] bool finish();

    // ---- failures found by the caller (category Data)

    // Positioned just past what was read.
    bool fail(std::string text);
    // Without a position.
    bool fail_unpositioned(std::string text);
    // "invalid type: {what stands here}, expected {expecting}", reading the value to describe
    // it; malformed text gives its syntax message instead.
    bool fail_invalid_type(std::string_view expecting);

private:
    using Code = ErrorCode;
    bool error_at(std::size_t offset, Code code);
    bool error_here(Code code);   // at the bytes consumed
    bool error_peek(Code code);   // at the byte about to be read
    bool set_error(JsonError e);

    void skip_ws();
    bool at_end() const { return pos_ >= in_.size(); }
    unsigned char byte() const { return static_cast<unsigned char>(in_[pos_]); }
    unsigned char peek_or_null() const { return at_end() ? 0 : byte(); }

    bool take_colon();
    bool parse_colon();
    bool parse_ident(std::string_view rest);
    bool parse_literal(std::optional<bool>& value);
    bool take_null(bool& is_null);
    bool close(char closing);
    bool enter();  // a container opens, at the byte about to be read
    void leave();
    void close_quietly(char closing);

    bool parse_str(std::string* out);  // after the opening quote
    bool parse_escape(std::string* out);
    bool decode_hex4(std::uint32_t& out);
    bool parse_integer(bool positive, Number& out);
    bool parse_number(bool positive, std::uint64_t significand, Number& out);
    bool parse_long_integer(bool positive, std::uint64_t significand, Number& out);
    bool parse_decimal(bool positive, std::uint64_t significand, int exponent, Number& out);
    bool parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent, Number& out);
    bool parse_exponent(bool positive, std::uint64_t significand, int starting_exp, Number& out);
    bool f64_from_parts(bool positive, std::uint64_t significand, int exponent, Number& out);
    bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting);
    // A null, boolean, string or number where the reader stands (no container opens here);
    // `out` null: read and checked, nothing kept.
    bool read_scalar(Value* out);
    bool skip_value_impl();
    bool skip_number();  // at '-' or a digit
    bool read_value_impl(Value* root);  // null: check only

    std::string_view in_;
    std::size_t pos_ = 0;
    ReaderOptions options_;
    std::size_t depth_ = 0;
    std::vector<bool> first_;  // per open array/object: no element or member read yet
    bool pending_colon_ = false;
    std::string scratch_;
    std::optional<JsonError> error_;
};

}  // namespace zyq::json
