#pragma once
// Writing JSON text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyq::json {

// Appends `text` to `out` as one JSON string literal. Only the double quote, the backslash and
// the characters below U+0020 are escaped (\b \t \n \f \r, the others as \u00xx in lower case);
// everything else, "/", U+007F and non-ASCII included, is copied unchanged. So a written
// value never holds a raw line feed.
void write_string(std::string_view text, std::string& out);

// Plain decimal digits.
void write_u64(std::uint64_t value, std::string& out);

// Appends one JSON value to a string, placing the commas, and in the indented layout the line
// breaks and indentation, itself. A type writes itself once, as calls on a Writer, and is
// written compact or indented by the layout the caller chose.
//
//   Compact:  {"id":"1","sizes":[1,2],"more":{}}
//   Indented: two spaces a level, `"key": value`, one member or element a line, and an empty
//             array or object as [] or {}:
//             {
//               "id": "1",
//               "sizes": [
//                 1,
//                 2
//               ],
//               "more": {}
//             }
//
// Neither layout ends with a line feed. The caller keeps the calls balanced: a key only inside
// an object and followed by its value, every begin closed by its end.
class Writer {
public:
    enum class Layout { Compact, Indented };

    explicit Writer(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // The next member's name; the value written next is its value.
    Writer& key(std::string_view name);

    Writer& string(std::string_view text);
    Writer& number(std::uint64_t value);
    Writer& boolean(bool value);
    Writer& null();
    // The value, or null when absent.
    Writer& optional_string(const std::optional<std::string>& value);
    Writer& optional_number(const std::optional<std::uint64_t>& value);

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void new_line();

    std::string& out_;
    Layout layout_;
    std::vector<bool> empty_;  // per open array or object: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace zyq::json
