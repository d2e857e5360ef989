#include "zyq/common/json_writer.hpp"

#include <charconv>

namespace zyq::json {

void write_string(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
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
    char buf[20];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void write_optional_string(const std::optional<std::string>& value, std::string& out) {
    if (value) write_string(*value, out);
    else out += "null";
}

void write_optional_u64(const std::optional<std::uint64_t>& value, std::string& out) {
    if (value) write_u64(*value, out);
    else out += "null";
}

}  // namespace zyq::json
