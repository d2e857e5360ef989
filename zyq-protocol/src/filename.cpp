#include "zyq/protocol/filename.hpp"

#include "zyq/common/text.hpp"

namespace zyq::protocol {

namespace {

bool is_forbidden_ascii(unsigned char c) {
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            return c <= 0x1F || c == 0x7F;
    }
}

}  // namespace

std::string sanitize_filename(std::string_view input) {
    // Work on valid UTF-8 so that the character rules and the trimming see characters.
    std::string valid;
    if (!text::is_valid_utf8(input)) {
        valid = text::from_utf8_lossy(input);
        input = valid;
    }
    const std::size_t sep = input.find_last_of("/\\");
    const std::string_view last = sep == std::string_view::npos ? input : input.substr(sep + 1);

    std::string replaced;
    replaced.reserve(last.size());
    for (std::size_t i = 0; i < last.size(); ++i) {
        const auto c = static_cast<unsigned char>(last[i]);
        if (c < 0x80) {
            replaced.push_back(is_forbidden_ascii(c) ? '_' : static_cast<char>(c));
        } else if (c == 0xC2 && i + 1 < last.size() && static_cast<unsigned char>(last[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: the C1 controls.
            replaced.push_back('_');
            ++i;
        } else {
            replaced.push_back(static_cast<char>(c));
        }
    }

    std::string_view out = text::trim(replaced);
    while (!out.empty() && out.front() == '.') out.remove_prefix(1);
    while (!out.empty() && out.back() == '.') out.remove_suffix(1);
    return std::string(out);
}

namespace {

// Where a name's extension begins: its last '.', unless that is the first character.
std::size_t extension_start(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

// The longest prefix of valid UTF-8 `s` of at most `max` bytes that ends on a character boundary.
std::string_view cut_at_character(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace

std::string shorten_file_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    const std::string_view ext = name.substr(extension_start(name));
    if (ext.size() < max_bytes) {
        const std::string_view stem = cut_at_character(name.substr(0, name.size() - ext.size()), max_bytes - ext.size());
        if (!stem.empty()) return std::string(stem) + std::string(ext);
    }
    // No room for a stem beside the extension: the name is cut like any text.
    return std::string(cut_at_character(name, max_bytes));
}

std::string numbered_file_name(std::string_view name, unsigned n) {
    const std::size_t ext = extension_start(name);
    return std::string(name.substr(0, ext)) + " (" + std::to_string(n) + ")" + std::string(name.substr(ext));
}

std::string percent_decode_lossy(std::string_view input) {
    return text::from_utf8_lossy(text::percent_decode(input));
}

std::optional<std::string> filename_from_url(const zyq::url::Url& url) {
    const std::string_view path = url.path();
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string_view rest = path.substr(1);
    // The last non-empty segment, going backwards over empty ones.
    while (!rest.empty()) {
        const std::size_t slash = rest.rfind('/');
        const std::string_view segment = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (!segment.empty()) {
            std::string name = sanitize_filename(percent_decode_lossy(segment));
            if (name.empty()) return std::nullopt;
            return name;
        }
        rest = rest.substr(0, slash);
    }
    return std::nullopt;
}

}  // namespace zyq::protocol
