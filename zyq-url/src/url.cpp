/*
 * Implements URL parsing as a state machine. Parser::parse trims the input and turns a base Url
 * back into a Record with record_of. run then walks the input one code unit at a time, filling
 * url_, and serialize writes the Record into a single href_ string. While writing, serialize
 * records the 32-bit offsets (scheme_end_, username_end_, host_start_, host_end_, path_start_,
 * query_start_, fragment_start_) that every Url accessor slices from. Because everything lives in
 * that one string with uint32 offsets, any URL longer than the 32-bit range is refused.
 * without_password edits href_ and shifts the later offsets to match.
 */
#include "zyq/url/url.hpp"

#include "host.hpp"
#include "zyq/common/text.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zyq::url {

std::string ParseError::message() const {
    switch (kind_) {
        case Kind::EmptyHost: return "empty host";
        case Kind::IdnaError: return "invalid international domain name";
        case Kind::InvalidPort: return "invalid port number";
        case Kind::InvalidIpv4Address: return "invalid IPv4 address";
        case Kind::InvalidIpv6Address: return "invalid IPv6 address";
        case Kind::InvalidDomainCharacter: return "invalid domain character";
        case Kind::RelativeUrlWithoutBase: return "relative URL without a base";
        case Kind::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
        case Kind::Overflow: return "URLs more than 4 GB are not supported";
    }
    // Returned for any kind not listed in the switch.
    return "invalid URL";
}

namespace {

using Kind = ParseError::Kind;

// Which bytes a component encodes. Bytes of 0x80 and above are always encoded.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Encode sets nest: Query is inside SpecialQuery and Path, and Path is inside Userinfo. Fragment
// stands apart; it adds '`' but not '#'. So '\'' is encoded only in special queries, and '/' only
// in userinfo.
bool in_set(unsigned char c, EncodeSet set) {
    if (c <= 0x1F || c > 0x7E) return true;
    if (set == EncodeSet::C0) return false;
    if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == EncodeSet::Query) return query;
    if (set == EncodeSet::SpecialQuery) return query || c == '\'';
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    if (set == EncodeSet::Path) return path;
    // The range '[' to '^' covers '[', '\\', ']' and '^'.
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

void percent_encode_byte(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set)) {
        text::append_percent_encoded(out, c);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); }

// "file" and non-special schemes have no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Accepts "C:" and "C|"; only the ':' form counts as normalised.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter starts the text only when it is all of it or is followed by '/', '\\', '?' or
// '#': "C:/x" does, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only a is lower-cased, so b must already be lower case.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}
// Dot segments may be written with "%2e" in either case, as in ".%2E".
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

}  // namespace

// The URL record the parser builds; serialised into a Url at the end.
class Parser {
public:
    // Mutable form of a URL: the path as a segment list, with host already serialised.
    struct Record {
        std::string scheme;
        std::string username;
        std::string password;
        // An empty string means an empty host; nullopt means the URL has no authority at all.
        std::optional<std::string> host;  // serialised
        std::optional<std::uint16_t> port;
        bool opaque = false;
        std::string opaque_path;
        std::vector<std::string> path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;

        bool special() const { return is_special_scheme(scheme); }
    };

    // Rebuilds a Record from a parsed Url so it can serve as a base. The path is split on '/'
    // after its leading slash: "/a/b" gives {"a", "b"}, and "/" gives {""}.
    static Record record_of(const Url& u) {
        Record r;
        r.scheme = std::string(u.scheme());
        r.username = std::string(u.username());
        r.password = std::string(u.password().value_or(""));
        // host_str is set whenever has_authority_ is, so the dereference holds.
        if (u.has_authority_) r.host = std::string(*u.host_str());
        r.port = u.port_;
        r.opaque = u.opaque_path_;
        const std::string_view p = u.path();
        if (r.opaque) {
            r.opaque_path = std::string(p);
        } else if (!p.empty()) {
            std::size_t start = 1;
            for (;;) {
                const std::size_t slash = p.find('/', start);
                if (slash == std::string_view::npos) {
                    r.path.emplace_back(p.substr(start));
                    break;
                }
                r.path.emplace_back(p.substr(start, slash - start));
                start = slash + 1;
            }
        }
        if (auto q = u.query()) r.query = std::string(*q);
        if (auto f = u.fragment()) r.fragment = std::string(*f);
        return r;
    }

    // Each offset is stored right after its part is appended, so the calls must keep this order.
    static Result<Url, ParseError> serialize(const Record& r) {
        Url u;
        std::string& s = u.href_;
        s = r.scheme;
        u.scheme_end_ = static_cast<std::uint32_t>(s.size());
        s.push_back(':');
        if (r.host) {
            u.has_authority_ = true;
            s += "//";
            s += r.username;
            u.username_end_ = static_cast<std::uint32_t>(s.size());
            // An empty password writes no ':'; '@' is written whenever either credential is
            // non-empty.
            if (!r.password.empty()) {
                s.push_back(':');
                s += r.password;
            }
            if (!r.username.empty() || !r.password.empty()) s.push_back('@');
            u.host_start_ = static_cast<std::uint32_t>(s.size());
            s += *r.host;
            u.host_end_ = static_cast<std::uint32_t>(s.size());
            if (r.port) {
                s.push_back(':');
                s += std::to_string(*r.port);
            }
        } else {
            // Without an authority, the username and host offsets all point just past the ':',
            // making those accessors yield empty views.
            u.username_end_ = u.host_start_ = u.host_end_ = static_cast<std::uint32_t>(s.size());
            // Path {"", "x"} would print as "//x" and read back as an authority. The "/." prefix
            // makes it "/.//x", and path_start_ is placed after the prefix so path() still returns
            // "//x".
            if (!r.opaque && r.path.size() > 1 && r.path[0].empty()) s += "/.";
        }
        u.port_ = r.port;
        u.opaque_path_ = r.opaque;
        u.path_start_ = static_cast<std::uint32_t>(s.size());
        if (r.opaque) {
            s += r.opaque_path;
        } else {
            for (const auto& seg : r.path) {
                s.push_back('/');
                s += seg;
            }
        }
        if (r.query) {
            u.query_start_ = static_cast<std::uint32_t>(s.size());
            s.push_back('?');
            s += *r.query;
        }
        if (r.fragment) {
            u.fragment_start_ = static_cast<std::uint32_t>(s.size());
            s.push_back('#');
            s += *r.fragment;
        }
        // Checked after building because every offset is a uint32.
        if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
            return make_err(ParseError(Kind::Overflow));
        }
        return u;
    }

    static Result<Url, ParseError> parse(std::string_view raw, const Url* base_url) {
        if (raw.size() > std::numeric_limits<std::uint32_t>::max()) {
            return make_err(ParseError(Kind::Overflow));
        }
        // Leading and trailing C0 controls and spaces go, then every tab and newline.
        std::size_t b = 0, e = raw.size();
        while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
        while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
        std::string in;
        in.reserve(e - b);
        for (std::size_t i = b; i < e; ++i) {
            const char c = raw[i];
            if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
        }
        // Bytes that are not valid UTF-8 are replaced, not refused.
        if (!text::is_ascii(in)) in = text::from_utf8_lossy(in);

        std::optional<Record> base_rec;
        // A placeholder Url (no scheme) is no base.
        if (base_url && !base_url->scheme().empty()) base_rec = record_of(*base_url);
        Parser p(std::move(in), base_rec ? &*base_rec : nullptr);
        if (auto err = p.run()) return make_err(*err);
        return serialize(p.url_);
    }

private:
    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
        RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
        File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
    };

    Parser(std::string in, const Record* base) : in_(std::move(in)), base_(base) {}

    // Yields kEof both past the end and at -1, the position a restart leaves the pointer on.
    int at(std::ptrdiff_t i) const {
        return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
                                                                      : kEof;
    }
    // Text after the current character; remaining().starts_with('/') peeks one character ahead.
    std::string_view remaining() const {
        const auto next = static_cast<std::size_t>(ptr_ + 1);
        return next <= in_.size() ? std::string_view(in_).substr(next) : std::string_view();
    }
    std::string_view from_pointer() const {
        const auto cur = static_cast<std::size_t>(ptr_);
        return cur <= in_.size() ? std::string_view(in_).substr(cur) : std::string_view();
    }

    void shorten_path() {
        auto& path = url_.path;
        // A file path holding only a normalised drive letter such as "C:" keeps it: ".." cannot
        // climb above the drive.
        if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    std::optional<ParseError> run();

    static constexpr int kEof = -1;
    std::string in_;
    const Record* base_;
    Record url_;
    // Signed, because states step it back below 0 or to before the current character so that the
    // loop's ++ lands where they want.
    std::ptrdiff_t ptr_ = 0;
};

std::optional<ParseError> Parser::run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const Record* base = base_;

    // Each pass handles one position. A state that wants the same character handled again in a new
    // state does --ptr_ first, and one that consumes two characters does ++ptr_.
    for (;; ++ptr_) {
        const int c = at(ptr_);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer.push_back(lower(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    // Restarts at the same character in NoScheme.
                    --ptr_;
                }
                break;

            case State::Scheme:
                // Scheme characters are stored lower-cased, so "HTTP:" gives "http".
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(lower(c));
                } else if (c == ':') {
                    url_.scheme = std::move(buffer);
                    buffer.clear();
                    if (url_.scheme == "file") {
                        state = State::File;
                    } else if (url_.special() && base && base->scheme == url_.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url_.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining().starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++ptr_;
                    } else {
                        url_.opaque = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // No ':' ended the scheme (a space, say, or the end of input), so parsing
                    // starts over from index 0 as scheme-less; the loop's ++ takes -1 to 0.
                    ptr_ = -1;
                }
                break;

            case State::NoScheme:
                if (!base) return ParseError(Kind::RelativeUrlWithoutBase);
                // A base with an opaque path, such as "mailto:x", accepts only input of the form
                // "#frag".
                if (base->opaque && c != '#') return ParseError(Kind::RelativeUrlWithCannotBeABaseBase);
                if (base->opaque) {
                    url_.scheme = base->scheme;
                    url_.opaque = true;
                    url_.opaque_path = base->opaque_path;
                    url_.query = base->query;
                    url_.fragment = "";
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --ptr_;
                } else {
                    state = State::File;
                    --ptr_;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                // "//" after a scheme equal to the base's scheme starts an authority; anything
                // else is relative to the base.
                if (c == '/' && remaining().starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++ptr_;
                } else {
                    state = State::Relative;
                    --ptr_;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --ptr_;
                }
                break;

            case State::Relative:
                url_.scheme = base->scheme;
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (url_.special() && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    // Without a leading slash, the URL inherits the base's authority, path and
                    // query. Empty input keeps all of these and drops only the fragment.
                    url_.username = base->username;
                    url_.password = base->password;
                    url_.host = base->host;
                    url_.port = base->port;
                    url_.path = base->path;
                    url_.query = base->query;
                    if (c == '?') {
                        url_.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url_.query.reset();
                        // Relative text replaces the last base segment: base "/a/b" with input "c"
                        // gives "/a/c".
                        shorten_path();
                        state = State::Path;
                        --ptr_;
                    }
                }
                break;

            case State::RelativeSlash:
                if (url_.special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // A single slash keeps the base's authority but not its path.
                    url_.username = base->username;
                    url_.password = base->password;
                    url_.host = base->host;
                    url_.port = base->port;
                    state = State::Path;
                    --ptr_;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining().starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++ptr_;
                } else {
                    // Special schemes tolerate missing slashes, so "http:h" still reads "h" as the
                    // host.
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --ptr_;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --ptr_;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // A later '@' means the earlier one belonged to the userinfo; it is re-added
                    // as "%40", so "a@b@c" gives username "a%40b" and host "c".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char ch : buffer) {
                        // Only the first ':' across the whole userinfo splits username from
                        // password; later ones are encoded into the password.
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_byte(password_token_seen ? url_.password : url_.username, ch,
                                            EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return ParseError(Kind::EmptyHost);
                    // Steps back over the buffered host text and the terminator. With "u@h/", the
                    // pointer at '/' goes back two places, so the next pass reads 'h' in Host.
                    ptr_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Host:
                // Colons inside brackets belong to an IPv6 address, so "[::1]:80" splits only at
                // the last colon.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return ParseError(Kind::EmptyHost);
                    auto host = detail::parse_host(buffer, !url_.special());
                    if (!host) return host.error();
                    url_.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
                    --ptr_;
                    if (url_.special() && buffer.empty()) return ParseError(Kind::EmptyHost);
                    auto host = detail::parse_host(buffer, !url_.special());
                    if (!host) return host.error();
                    url_.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            // Checked at each digit so no overflow can happen; leading zeros are
                            // fine, and "00080" is 80.
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return ParseError(Kind::InvalidPort);
                        }
                        const auto def = default_port(url_.scheme);
                        if (def && *def == port) {
                            url_.port.reset();
                        } else {
                            url_.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --ptr_;
                } else {
                    // Any other character, as in "h:8a", makes the port invalid.
                    return ParseError(Kind::InvalidPort);
                }
                break;

            case State::File:
                url_.scheme = "file";
                url_.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url_.host = base->host;
                    url_.path = base->path;
                    url_.query = base->query;
                    if (c == '?') {
                        url_.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url_.query.reset();
                        if (!starts_with_windows_drive_letter(from_pointer())) {
                            shorten_path();
                        } else {
                            url_.path.clear();
                        }
                        state = State::Path;
                        --ptr_;
                    }
                } else {
                    state = State::Path;
                    --ptr_;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url_.host = base->host;
                        if (!starts_with_windows_drive_letter(from_pointer()) && !base->path.empty() &&
                            is_normalized_windows_drive_letter(base->path[0])) {
                            url_.path.push_back(base->path[0]);
                        }
                    }
                    state = State::Path;
                    --ptr_;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --ptr_;
                    if (is_windows_drive_letter(buffer)) {
                        // The buffer is kept: it becomes the path's first segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url_.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = detail::parse_host(buffer, false);
                        if (!host) return host.error();
                        // A localhost file host serialises as an empty host.
                        url_.host = (*host == "localhost") ? std::string() : std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::PathStart:
                if (url_.special()) {
                    state = State::Path;
                    // A special path always begins with a segment; one leading '/' or '\\' is
                    // consumed here.
                    if (c != '/' && c != '\\') --ptr_;
                } else if (c == '?') {
                    url_.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --ptr_;
                }
                break;

            case State::Path: {
                const bool slash = c == '/' || (url_.special() && c == '\\');
                if (c == kEof || slash || c == '?' || c == '#') {
                    // The buffer is already percent-encoded, which is why encoded dots must be
                    // recognised. ".." not followed by a slash leaves an empty last segment, so
                    // "/a/b/.." gives "/a/" and ".." followed by a slash adds nothing.
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash) url_.path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) url_.path.emplace_back();
                    } else {
                        // The first segment of a file path has "C|" rewritten as "C:".
                        if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        url_.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url_.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    percent_encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            }

            case State::OpaquePath:
                if (c == '?' || c == '#' || c == kEof) {
                    // Spaces that end an opaque path are not kept.
                    while (!url_.opaque_path.empty() && url_.opaque_path.back() == ' ') {
                        url_.opaque_path.pop_back();
                    }
                    if (c == '?') {
                        url_.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    percent_encode_byte(url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0);
                }
                break;

            case State::Query:
                // The query is buffered and encoded at its end, using the special set for special
                // schemes: "'" becomes "%27" only there.
                if (c == '#' || c == kEof) {
                    const EncodeSet set = url_.special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                    for (unsigned char ch : buffer) percent_encode_byte(*url_.query, ch, set);
                    buffer.clear();
                    if (c == '#') {
                        url_.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Fragment:
                if (c != kEof) percent_encode_byte(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        // The machine stops once a step leaves the pointer on the end of the input.
        if (ptr_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    return std::nullopt;
}

Result<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
    return Parser::parse(input, base);
}

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::username() const {
    if (!has_authority_) return {};
    const std::uint32_t start = scheme_end_ + 3;
    return std::string_view(href_).substr(start, username_end_ - start);
}

std::optional<std::string_view> Url::password() const {
    // A password exists only when a ':' directly follows the username inside the userinfo; the
    // view stops before the '@'.
    if (!has_authority_ || username_end_ >= host_start_ || href_[username_end_] != ':') return std::nullopt;
    const std::uint32_t start = username_end_ + 1;
    return std::string_view(href_).substr(start, host_start_ - 1 - start);
}

bool Url::has_host() const { return has_authority_; }

std::optional<std::string_view> Url::host_str() const {
    if (!has_authority_) return std::nullopt;
    return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::optional<std::uint16_t> Url::port() const { return port_; }

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (port_) return port_;
    return default_port(scheme());
}

std::string_view Url::path() const {
    // The path runs to the query, else to the fragment, else to the end of href_.
    const std::size_t end = query_start_ ? *query_start_ : fragment_start_ ? *fragment_start_ : href_.size();
    return std::string_view(href_).substr(path_start_, end - path_start_);
}

bool Url::cannot_be_a_base() const { return opaque_path_; }

std::optional<std::string_view> Url::query() const {
    if (!query_start_) return std::nullopt;
    const std::size_t end = fragment_start_ ? *fragment_start_ : href_.size();
    return std::string_view(href_).substr(*query_start_ + 1, end - *query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_start_) return std::nullopt;
    return std::string_view(href_).substr(*fragment_start_ + 1);
}

Url Url::without_password() const {
    if (!password()) return *this;
    Url u = *this;
    // Drop ":password", and the '@' too when no username is left before it.
    const std::uint32_t cut_from = username_end_;
    const std::uint32_t cut_to = username().empty() ? host_start_ : host_start_ - 1;
    const std::uint32_t removed = cut_to - cut_from;
    u.href_.erase(cut_from, removed);
    u.host_start_ -= removed;
    u.host_end_ -= removed;
    u.path_start_ -= removed;
    if (u.query_start_) *u.query_start_ -= removed;
    if (u.fragment_start_) *u.fragment_start_ -= removed;
    return u;
}

std::string Url::redacted() const { return without_password().href_; }

}  // namespace zyq::url
