/*
 * Turns values into JSON text appended to a caller's string. write_string and write_u64 each
 * produce one token, and Writer chains calls that open and close containers and emit keys and
 * scalars, putting in the commas itself. Its empty_ stack holds, for each open container, whether
 * nothing has been written into it yet, and after_key_ marks that the next value belongs to the
 * key just written. In Indented layout each item goes on its own line, indented two spaces per
 * open container. Nesting is not checked here: each end_ call must match an earlier begin_, and
 * keys belong only inside objects.
 */
#include "zyq/common/json_writer.hpp"

#include <charconv>

namespace zyq::json {

void write_string(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is. Only quotes,
        // backslashes and bytes below 0x20 break the plain run, which is appended in one piece.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0F]);
        }
    }
    out.append(text.substr(plain_from));
    out.push_back('"');
}

void write_u64(std::uint64_t value, std::string& out) {
    // Twenty bytes hold the largest 64-bit value, 18446744073709551615.
    char buf[20];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::new_line() {
    out_.push_back('\n');
    out_.append(empty_.size() * 2, ' ');
}

// A member's value follows its key directly; any other value inside a container is set apart
// from the one before it.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) return;
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
    if (layout_ == Layout::Indented) new_line();
}

void Writer::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    empty_.push_back(true);
}

void Writer::close(char bracket) {
    // An empty container closes on the same line, giving "{}" or "[]" even when indented.
    const bool was_empty = empty_.back();
    empty_.pop_back();
    if (layout_ == Layout::Indented && !was_empty) new_line();
    out_.push_back(bracket);
}

Writer& Writer::begin_object() {
    open('{');
    return *this;
}

Writer& Writer::end_object() {
    close('}');
    return *this;
}

Writer& Writer::begin_array() {
    open('[');
    return *this;
}

Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    write_string(name, out_);
    out_ += layout_ == Layout::Indented ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    write_string(text, out_);
    return *this;
}

Writer& Writer::number(std::uint64_t value) {
    before_value();
    write_u64(value, out_);
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& value) {
    return value ? string(*value) : null();
}

Writer& Writer::optional_number(const std::optional<std::uint64_t>& value) {
    return value ? number(*value) : null();
}

}  // namespace zyq::json
