// JSON values of any type: how they show in messages, skipping one, and reading one as a tree.
#include "zyq/common/json_reader.hpp"

#include "json_syntax.hpp"

#include "zyq/common/text.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace zyq::json {

// ---------------------------------------------------------------------------------------------
// How values show in messages

std::string format_float(double v) {
    // NaN and the infinities have no digits to place, so they get fixed words; zero keeps its sign
    // through signbit, so negative zero shows as "-0.0".
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out = std::signbit(v) ? "-" : "";
    if (v == 0) return out + "0.0";
    // Shortest round-trip digits and their decimal exponent.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits.push_back(c);
    int sci_exp = 0;
    // std::from_chars takes no leading '+', so it is stepped over; for "1.2345e+03" the exponent
    // read is 3.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), sci_exp);
    const int length = static_cast<int>(digits.size());
    const int kk = sci_exp + 1;  // 10^(kk-1) <= v < 10^kk
    const int k = kk - length;
    // kk picks plain or exponent notation. For 1234.5 the digits are "12345", kk is 4 and k is -1,
    // so the second branch gives "1234.5". For 100 the digits are "1", kk is 3 and k is 2, so this
    // branch pads to "100.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// A float always goes through format_float, so a whole float still shows a ".0" part, and
// "floating point `100.0`" reads apart from "integer `100`".
std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Kind::Signed: return fmt::format("integer `{}`", n.i);
        case Number::Kind::Float: break;
    }
    return fmt::format("floating point `{}`", format_float(n.f));
}

// Arrays and objects show only their kind, never their contents; strings are quoted through
// text::debug_quote.
std::string describe(const Value& v) {
    struct Describe {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(const Number& n) const { return describe(n); }
        std::string operator()(const std::string& s) const { return "string " + text::debug_quote(s); }
        std::string operator()(const Value::Array&) const { return "sequence"; }
        std::string operator()(const Value::Object&) const { return "map"; }
    };
    return std::visit(Describe{}, v.data);
}

Value::~Value() {
    // Children are moved out into a flat list first, so a deep tree never recurses deeply.
    std::vector<Value> pending;
    auto take_children = [&pending](Value& v) {
        if (auto* a = std::get_if<Array>(&v.data)) {
            for (auto& c : *a) pending.push_back(std::move(c));
            a->clear();
        } else if (auto* o = std::get_if<Object>(&v.data)) {
            for (auto& m : *o) pending.push_back(std::move(m.second));
            o->clear();
        }
    };
    take_children(*this);
    while (!pending.empty()) {
        // Each popped value has its own children moved onto `pending` before it goes out of scope
        // at the end of the iteration, so its destructor finds empty containers and returns at
        // once.
        Value v = std::move(pending.back());
        pending.pop_back();
        take_children(v);
    }
}

// ---------------------------------------------------------------------------------------------
// Any value

bool Reader::skip_value(std::string_view* raw) {
    // `raw`, when given, receives the exact input slice of the value, from after the leading
    // whitespace to its last byte; it is left untouched when skipping fails.
    if (!take_colon()) return false;
    skip_ws();
    const std::size_t start = pos_;
    if (!skip_value_impl()) return false;
    if (raw) *raw = in_.substr(start, pos_ - start);
    return true;
}

// Walks one value with an explicit stack of the open containers ('[' or '{'), so nesting
// costs one byte of memory a level and no stack.
bool Reader::skip_value_impl() {
    std::string outer;           // the containers around the current one
    char enclosing = 0;          // the container whose next member or element comes, if any
    for (;;) {
        skip_ws();
        if (at_end()) return error_peek(Code::EofWhileParsingValue);
        const unsigned char c = byte();
        char frame = 0;
        switch (c) {
            case '[':
            case '{':
                // A nested container saves the one around it on `outer`; an outermost container
                // saves nothing, which is how the close loop knows it has shut the last level.
                if (enclosing) outer.push_back(enclosing);
                enclosing = 0;
                if (!enter()) return false;
                ++pos_;
                frame = static_cast<char>(c);
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    if (!skip_number()) return false;
                } else if (!read_scalar(nullptr)) {
                    return false;
                }
        }
        bool accept_comma = false;
        // Right after an opening bracket only a close or a first element or key may come, so a
        // comma is refused; after any finished value the container around it takes a comma or its
        // close.
        if (frame) {
            accept_comma = false;
        } else if (enclosing) {
            frame = enclosing;
            enclosing = 0;
            accept_comma = true;
        } else if (!outer.empty()) {
            frame = outer.back();
            outer.pop_back();
            accept_comma = true;
        } else {
            return true;
        }
        // Close every container that ends here.
        for (;;) {
            skip_ws();
            if (at_end())
                return error_peek(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
            const char d = in_[pos_];
            if (d == ',' && accept_comma) {
                ++pos_;
                break;
            }
            // Each close takes the parent back from `outer`. In "[[1]]", after 1 the inner list
            // closes, then the outer one, and the walk returns.
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                ++pos_;
                leave();
                if (outer.empty()) return true;
                frame = outer.back();
                outer.pop_back();
                accept_comma = true;
                continue;
            }
            // Reached with accept_comma false only just after an opening bracket, where the loop
            // is left to read the first element or key.
            if (accept_comma)
                return error_peek(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
            break;
        }
        // Every member, first or after a comma, needs a string key and a colon before its value is
        // walked.
        if (frame == '{') {
            skip_ws();
            if (at_end()) return error_peek(Code::EofWhileParsingObject);
            if (byte() != '"') return error_peek(Code::KeyMustBeAString);
            ++pos_;
            if (!parse_str(nullptr)) return false;
            if (!parse_colon()) return false;
        }
        enclosing = frame;
    }
}

bool Reader::read_value(Value& out) {
    if (!take_colon()) return false;
    // The caller's options come back after the read whether it succeeds or fails, so the 128
    // default holds for this one read only.
    const ReaderOptions saved = options_;
    // A tree is built only under a limit.
    if (options_.recursion_limit == 0) options_.recursion_limit = 128;
    const bool ok = read_value_impl(&out);
    options_ = saved;
    return ok;
}

bool Reader::check_value(std::string_view* raw) {
    if (!take_colon()) return false;
    skip_ws();
    const std::size_t start = pos_;
    // The full reader checks the value and keeps nothing, under the caller's own limit, unlike
    // read_value.
    if (!read_value_impl(nullptr)) return false;
    if (raw) *raw = in_.substr(start, pos_ - start);
    return true;
}

// Any number syntax; its value does not matter.
bool Reader::skip_number() {
    if (byte() == '-') ++pos_;
    if (at_end()) return error_here(Code::InvalidNumber);
    const unsigned char d = byte();
    ++pos_;
    // A leading zero must stand alone: "01" fails at its second digit, while "0.5" and "0e1" pass.
    if (d == '0') {
        if (is_digit(peek_or_null())) return error_peek(Code::InvalidNumber);
    } else if (d >= '1' && d <= '9') {
        while (is_digit(peek_or_null())) ++pos_;
    } else {
        return error_here(Code::InvalidNumber);
    }
    if (peek_or_null() == '.') {
        ++pos_;
        // A fraction needs at least one digit, so "1." fails.
        if (!is_digit(peek_or_null())) return error_peek(Code::InvalidNumber);
        while (is_digit(peek_or_null())) ++pos_;
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        ++pos_;
        if (peek_or_null() == '+' || peek_or_null() == '-') ++pos_;
        // An exponent needs a digit after its optional sign: "1e" and "1e+" fail at the end, and
        // in "1ex" the bad byte is taken before the error is raised.
        if (at_end()) return error_here(Code::InvalidNumber);
        if (!is_digit(byte())) {
            ++pos_;
            return error_here(Code::InvalidNumber);
        }
        while (is_digit(peek_or_null())) ++pos_;
    }
    return true;
}

// `root` null: the same walk and checks, with nothing kept.
bool Reader::read_value_impl(Value* root) {
    std::string kinds;         // the open containers ('[' or '{'), innermost last
    std::vector<Value*> open;  // when building: the containers being filled, as in `kinds`
    // `target` is the slot the next value fills; it stays null when only checking.
    Value* target = root;
    std::string key;
    for (;;) {
        if (!take_colon()) return false;
        skip_ws();
        if (at_end()) return error_peek(Code::EofWhileParsingValue);
        const unsigned char c = byte();
        switch (c) {
            case '[':
            case '{':
                if (!enter()) return false;
                ++pos_;
                first_.push_back(true);
                kinds.push_back(static_cast<char>(c));
                // When checking, only the bracket, depth and `kinds` bookkeeping happen; no tree
                // node is made.
                if (!target) break;
                if (c == '[') target->data = Value::Array{};
                else target->data = Value::Object{};
                open.push_back(target);
                break;
            default:
                if (!read_scalar(target)) return false;
        }
        // The next slot to fill, closing the containers that end here.
        for (;;) {
            // An empty `kinds` means the value is complete. A top-level scalar returns right after
            // it is read, and a container returns after its last close.
            if (kinds.empty()) return true;
            if (kinds.back() == '[') {
                const Step s = next_element();
                if (s == Step::Failed) return false;
                if (s == Step::Item) {
                    if (root) {
                        // Pointers in `open` stay valid because a container gets no new entries
                        // while one of its children is open, so its storage never moves under
                        // them.
                        auto& a = std::get<Value::Array>(open.back()->data);
                        target = &a.emplace_back();
                    }
                    break;
                }
                if (!end_array()) return false;
            } else {
                const Step s = next_key(key);
                if (s == Step::Failed) return false;
                if (s == Step::Item) {
                    if (root) {
                        // Members are appended in input order; nothing here merges repeated keys.
                        auto& member = std::get<Value::Object>(open.back()->data).emplace_back();
                        member.first = std::move(key);
                        target = &member.second;
                    }
                    break;
                }
                if (!end_object()) return false;
            }
            // The container just closed leaves both stacks, and the loop goes on to find the next
            // slot in its parent.
            kinds.pop_back();
            if (root) open.pop_back();
        }
    }
}

}  // namespace zyq::json
