/*
 * Parses a command line against a tree of Command descriptions into Matches, or into an Exit that
 * holds the text, the stream choice and the status the process should end with. Parser walks argv
 * from index 1: parse_command scans one command's words through a Scan, sends long options, short
 * clusters and operands to their handlers, and recurses into a subcommand whose Matches it
 * attaches to the parent's. Help and version answers use status 0 on standard output; every usage
 * error uses status 2 on standard error, with tips and a usage line. parse_or_exit prints the Exit
 * and ends the process.
 */
#include "zyq/common/args.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "args_help.hpp"
#include "zyq/common/log.hpp"
#include "zyq/common/text.hpp"

namespace zyq::args {

// ---- Matches ----

const Matches::Value* Matches::find(std::string_view id) const {
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
}
bool Matches::contains(std::string_view id) const { return find(id) != nullptr; }
std::optional<std::string> Matches::text(std::string_view id) const {
    if (auto v = find(id)) return v->raw;
    return std::nullopt;
}
std::optional<std::filesystem::path> Matches::path(std::string_view id) const {
    if (auto v = find(id)) return std::filesystem::path(v->raw);
    return std::nullopt;
}
std::optional<std::uint32_t> Matches::u32(std::string_view id) const {
    // Given values were checked against 0..=4294967295 by parse_u32_in_range in assign.
    if (auto v = find(id)) return static_cast<std::uint32_t>(v->number);
    return std::nullopt;
}
std::optional<std::uint64_t> Matches::u64(std::string_view id) const {
    if (auto v = find(id)) return v->number;
    return std::nullopt;
}
// Presence alone decides; take_flag stores the text "true" for a given flag.
bool Matches::flag(std::string_view id) const { return find(id) != nullptr; }
std::optional<SocketAddress> Matches::socket_addr(std::string_view id) const {
    // The stored text is parsed again on each call, so text that does not parse also gives
    // nullopt.
    if (auto v = find(id)) return parse_socket_address(v->raw);
    return std::nullopt;
}

namespace {

using detail::command_optional;
using detail::display;
using detail::needs_command;
using detail::positionals;
using detail::Style;

// options() appends this to every command's option list; take_flag answers it with help only when
// the command declares no argument of its own with id "help".
Arg help_arg() {
    Arg a;
    a.id = "help";
    a.short_name = 'h';
    a.long_name = "help";
    a.help = "Print help";
    a.type = ValueType::Flag;
    return a;
}

// options() offers this only on the root command and only when the root has a version text.
Arg version_arg() {
    Arg a;
    a.id = "version";
    a.short_name = 'V';
    a.long_name = "version";
    a.help = "Print version";
    a.type = ValueType::Flag;
    return a;
}

// Matches by id alone, so a command's own argument with id "help" or "version" also passes;
// take_flag tells them apart with find_arg.
bool is_builtin(const Arg& a) { return a.id == "help" || a.id == "version"; }

// Jaro similarity of two strings, 0.0 to 1.0.
double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // The match window is half the longer length minus one, floored at zero: for lengths 7 and 5
    // it is 7/2 - 1 = 2, so a[i] may pair with b[j] only when |i - j| <= 2.
    const std::size_t window = std::max(a.size(), b.size()) / 2 > 0 ? std::max(a.size(), b.size()) / 2 - 1 : 0;
    std::vector<bool> a_match(a.size()), b_match(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > window ? i - window : 0;
        const std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // Each character of b is matched at most once, to the first equal unmatched character
            // inside the window.
            if (!b_match[j] && a[i] == b[j]) {
                a_match[i] = b_match[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0, j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_match[i]) continue;
        while (!b_match[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    const double m = static_cast<double>(matches);
    const double t = static_cast<double>(transpositions);
    // Example "verison" against "version": all 7 characters match, the orders differ at i/s and
    // s/i, so t = 2 and the score is (1 + 1 + (7 - 1)/7) / 3, about 0.95.
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t / 2.0) / m) / 3.0;
}

// Candidates similar enough to `input`, least similar first.
std::vector<std::string> similar(std::string_view input, const std::vector<std::string>& candidates) {
    std::vector<std::pair<double, std::string>> found;
    for (const auto& c : candidates) {
        const double conf = jaro(input, c);
        // Only scores strictly above 0.7 are kept.
        if (conf > 0.7) found.emplace_back(conf, c);
    }
    // Ascending and stable, so the most similar candidate is last and equal scores keep the
    // candidates' order; unknown_long takes back() for this reason.
    std::stable_sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// Decimal parsing with the standard library texts of the number conversion.
struct Number {
    // False when parsing failed; `reason` then holds the text shown to the user and both values
    // stay 0.
    bool ok;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    std::string reason;
};

// Builds a negative number by subtracting each digit, so "-9223372036854775808" parses even though
// its magnitude does not fit as a positive value.
Number parse_i64(std::string_view s) {
    if (s.empty()) return {false, 0, 0, "cannot parse integer from empty string"};
    bool negative = false;
    // A lone sign counts as an invalid digit, not as an empty number.
    if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return {false, 0, 0, "invalid digit found in string"};
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return {false, 0, 0, "invalid digit found in string"};
        const int d = c - '0';
        // The overflow builtins report the wrap and stop at the first digit that would overflow,
        // with a message chosen by the sign.
        if (__builtin_mul_overflow(v, 10, &v) ||
            (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)))
            return {false, 0, 0,
                    negative ? "number too small to fit in target type" : "number too large to fit in target type"};
    }
    return {true, v, 0, {}};
}

// A leading '+' is skipped; a '-' is then rejected as an invalid digit, so "-1" gives "invalid
// digit found in string".
Number parse_u64(std::string_view s) {
    if (s.empty()) return {false, 0, 0, "cannot parse integer from empty string"};
    if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return {false, 0, 0, "invalid digit found in string"};
    if (s[0] == '+') s.remove_prefix(1);
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return {false, 0, 0, "invalid digit found in string"};
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
            return {false, 0, 0, "number too large to fit in target type"};
    }
    return {true, 0, v, {}};
}

// A whole number for an unsigned 32-bit value: syntax errors as the number conversion words
// them; a well-formed number that is negative or too large, however long, is out of range.
Number parse_u32_in_range(std::string_view s) {
    if (s.empty()) return {false, 0, 0, "cannot parse integer from empty string"};
    const bool negative = s[0] == '-';
    // Only the sign is stripped here; the rest must be digits alone.
    std::string_view digits = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return {false, 0, 0, "invalid digit found in string"};
    // Drops leading zeros but keeps at least one digit: "0007" becomes "7" and "000" becomes "0".
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // Equal-length digit strings compare like their values, so "4294967296" fails against
    // "4294967295".
    const bool fits = digits.size() < 10 || (digits.size() == 10 && digits <= "4294967295");
    if (negative || !fits)
        return {false, 0, 0, std::string(negative ? "-" : "") + std::string(digits) + " is not in 0..=4294967295"};
    // At most ten digits within range reach this line, so std::stoull cannot fail.
    return {true, 0, std::stoull(std::string(digits)), {}};
}

// ---- the parser ----

class Parser {
public:
    Parser(const Command& root, const std::vector<std::string>& argv, Styling styling)
        : root_(root), argv_(argv), out_{styling.out}, err_{styling.err} {
        // The program name is argv[0]'s last path component: "/usr/bin/zyq" becomes "zyq"; an
        // empty argv or a trailing '/' falls back to the root's name.
        std::string_view prog = argv.empty() ? std::string_view(root.name) : std::string_view(argv[0]);
        auto slash = prog.rfind('/');
        bin_ = std::string(slash == std::string_view::npos ? prog : prog.substr(slash + 1));
        if (bin_.empty()) bin_ = root.name;
    }

    std::variant<Matches, Exit> run() {
        Matches m;
        // Index 0 is the program name, so the scan starts at 1.
        if (auto e = parse_command({&root_}, 1, m)) return *e;
        return m;
    }

private:
    using Path = std::vector<const Command*>;

    // ---- the command tree ----

    std::vector<Arg> options(const Path& path) const {
        // Positional arguments are excluded; the built-in help, and on the root version, are
        // appended after the command's own options.
        std::vector<Arg> out;
        for (const auto& a : path.back()->args)
            if (!a.positional) out.push_back(a);
        out.push_back(help_arg());
        if (path.size() == 1 && !root_.version.empty()) out.push_back(version_arg());
        return out;
    }

    // Looks only at the path's last command, not at its parents.
    const Arg* find_arg(const Path& path, std::string_view id) const {
        for (const auto& a : path.back()->args)
            if (a.id == id) return &a;
        return nullptr;
    }

    // The space-separated chain shown in messages, e.g. "zyq remote add" for a path of three
    // commands.
    std::string command_name(const Path& path) const {
        std::string s = bin_;
        for (std::size_t i = 1; i < path.size(); ++i) s += " " + path[i]->name;
        return s;
    }

    // ---- usage lines and help (args_help.cpp), for the path's last command ----

    std::string full_usage(const Path& path, const Style& st) const {
        return detail::full_usage(*path.back(), command_name(path), st);
    }
    std::string smart_usage(const Path& path, const std::vector<std::string>& used, const Style& st) const {
        return detail::smart_usage(*path.back(), command_name(path), used, st);
    }
    std::string render_help(const Path& path, const Style& st) const {
        return detail::render_help(*path.back(), command_name(path), options(path), st);
    }
    std::string render_help_command_help(const Path& path, const Style& st) const {
        return detail::render_help_command_help(command_name(path), st);
    }

    // ---- exits ----

    Exit error(const std::string& body, const std::vector<std::string>& tips,
               const std::optional<std::string>& usage) const {
        // Layout: "error: body", then a blank line and one "tip:" line per tip, then a blank line
        // and the usage, then the --help hint; status 2, sent to standard error.
        const Style& st = err_;
        std::string t = st.error("error:") + " " + body;
        if (!tips.empty()) {
            t += "\n";
            for (const auto& tip : tips) t += "\n  " + st.valid("tip:") + " " + tip;
        }
        if (usage) t += "\n\n" + st.header("Usage:") + " " + *usage;
        t += "\n\nFor more information, try '" + st.literal("--help") + "'.\n";
        return Exit{2, false, std::move(t)};
    }

    static std::string quoted(const Style& st, std::string_view s) {
        return "'" + st.literal(s) + "'";
    }

    Exit value_required(const Arg& a) const {
        return error("a value is required for " + quoted(err_, display(a)) + " but none was supplied", {}, std::nullopt);
    }

    Exit unknown_argument(const Path& path, const std::string& arg, bool trailing_tip,
                          const std::optional<std::string>& suggestion, const std::vector<std::string>& used) const {
        const Style& st = err_;
        // Arguments need not be UTF-8, so the shown text replaces invalid bytes with U+FFFD.
        const std::string shown = text::from_utf8_lossy(arg);
        std::vector<std::string> tips;
        if (suggestion) tips.push_back("a similar argument exists: " + quoted(st, *suggestion));
        if (trailing_tip)
            tips.push_back("to pass " + quoted(st, shown) + " as a value, use " + quoted(st, "-- " + shown));
        // With a suggestion the usage is the short form built from what was used so far, otherwise
        // the command's full usage.
        std::string usage = suggestion ? smart_usage(path, used, st) : full_usage(path, st);
        return error("unexpected argument '" + st.invalid(shown) + "' found", tips, usage);
    }

    Exit unrecognized_subcommand(const Path& path, const std::string& name) const {
        const Style& st = err_;
        const std::string shown = text::from_utf8_lossy(name);
        std::vector<std::string> names;
        for (const auto& s : path.back()->subcommands) names.push_back(s.name);
        // "help" is always a valid word where a subcommand is expected, so it is offered as a
        // candidate too.
        names.push_back("help");
        auto candidates = similar(shown, names);
        std::vector<std::string> tips;
        // One candidate gives a singular tip; several are listed least similar first.
        if (candidates.size() == 1) {
            tips.push_back("a similar subcommand exists: " + quoted(st, candidates[0]));
        } else if (!candidates.empty()) {
            std::string list;
            for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + quoted(st, c);
            tips.push_back("some similar subcommands exist: " + list);
        }
        return error("unrecognized subcommand '" + st.invalid(shown) + "'", tips, full_usage(path, st));
    }

    // ---- values ----

    // Checks and stores one value; an error when it fails its type or repeats.
    std::optional<Exit> assign(const Path& path, const Arg& a, const std::string& raw, Matches& m,
                               std::vector<std::string>& used) const {
        // Each argument may be given once; given values are stored before defaults, so a default
        // never trips this.
        if (m.contains(a.id))
            return error("the argument " + quoted(err_, display(a)) + " cannot be used multiple times", {},
                         full_usage(path, err_));
        // The last field is true for a given value; apply_defaults stores false.
        Matches::Value v{raw, 0, true};
        auto invalid = [&](const std::string& reason) {
            return error("invalid value '" + err_.invalid(text::from_utf8_lossy(raw)) + "' for " +
                             quoted(err_, display(a)) + ": " + reason,
                         {}, std::nullopt);
        };
        // Every value but a path's (and a flag's, which has none) must be UTF-8.
        if (a.type != ValueType::Path && a.type != ValueType::Flag && !text::is_valid_utf8(raw))
            return error("invalid UTF-8 was detected in one or more arguments", {}, full_usage(path, err_));
        switch (a.type) {
            case ValueType::Text:
                break;
            case ValueType::Path:
                // An empty path value is treated as no value at all.
                if (raw.empty()) return value_required(a);
                break;
            case ValueType::U32: {
                // Any minus sign ("-0" too) and any size of number past the range get the range text.
                auto n = parse_u32_in_range(raw);
                if (!n.ok) return invalid(n.reason);
                v.number = n.unsigned_value;
                break;
            }
            case ValueType::U64: {
                auto n = parse_u64(raw);
                if (!n.ok) return invalid(n.reason);
                v.number = n.unsigned_value;
                break;
            }
            case ValueType::SocketAddr:
                // Parsed only to validate; Matches::socket_addr parses the stored text again.
                if (!parse_socket_address(raw)) return invalid("invalid socket address syntax");
                break;
            case ValueType::Flag:
                break;
        }
        m.set(a.id, std::move(v));
        // `used` keeps the ids in the order given; smart_usage builds the short usage line from
        // it.
        used.push_back(a.id);
        return std::nullopt;
    }

    // Sets a flag, or answers help and version. `value` is what followed "=", if anything.
    std::optional<Exit> take_flag(const Path& path, const Arg& a, const std::optional<std::string>& value, Matches& m,
                                  std::vector<std::string>& used) const {
        // "--flag=value" is an error; the flag is added to the used list so the usage line shows
        // it.
        if (value) {
            auto u = used;
            u.push_back(a.id);
            return error("unexpected value '" + err_.invalid(text::from_utf8_lossy(*value)) + "' for " +
                             quoted(err_, display(a)) + " found; no more were expected",
                         {}, smart_usage(path, u, err_));
        }
        // A command that declares its own "help" argument gets it stored as an ordinary flag
        // instead of the help text.
        if (a.id == "help" && is_builtin(a) && !find_arg(path, "help"))
            return Exit{0, true, render_help(path, out_)};
        if (a.id == "version" && is_builtin(a) && !find_arg(path, "version"))
            return Exit{0, true, root_.name + " " + root_.version + "\n"};
        // A flag is stored with the text "true".
        return assign(path, a, "true", m, used);
    }

    // Only arguments not already in `m` receive their default, so this must run after the
    // command's words are scanned.
    void apply_defaults(const Command& c, Matches& m) const {
        for (const auto& a : c.args) {
            if (!a.default_value || m.contains(a.id)) continue;
            Matches::Value v{*a.default_value, 0, false};
            // Defaults are converted without reporting errors; a default that does not parse
            // leaves the number 0.
            if (a.type == ValueType::U32) v.number = static_cast<std::uint64_t>(parse_i64(*a.default_value).signed_value);
            if (a.type == ValueType::U64) v.number = parse_u64(*a.default_value).unsigned_value;
            m.set(a.id, std::move(v));
        }
    }

    // Handles "prog help a b": each word must name a subcommand of the previous one, and the help
    // of the last one is rendered.
    std::optional<Exit> help_command(const Path& path, std::size_t i) const {
        Path p = path;
        bool help_itself = false;
        for (; i < argv_.size(); ++i) {
            const std::string& name = argv_[i];
            const Command* found = nullptr;
            for (const auto& s : p.back()->subcommands)
                if (s.name == name) found = &s;
            // "help help" is accepted once, when no real subcommand is named "help"; any later
            // word is then unrecognized, and "help help" alone renders the help command's own
            // help.
            if (!found && name == "help" && needs_command(*p.back()) && !help_itself) {
                help_itself = true;
                continue;
            }
            if (!found || help_itself) return unrecognized_subcommand(p, name);
            p.push_back(found);
        }
        if (help_itself) return Exit{0, true, render_help_command_help(p, out_)};
        return Exit{0, true, render_help(p, out_)};
    }

    // One command's walk over its arguments: what the command offers, and what is still open.
    struct Scan {
        // References into the caller's state: the path and the Matches must outlive the scan.
        const Path& path;
        const Command& command;
        Matches& m;
        std::vector<Arg> opts;
        std::vector<Arg> pos;
        std::size_t pos_index = 0;
        std::optional<Arg> pending{};  // an option still waiting for its value
        std::vector<std::string> used{};
    };

    static const Command* subcommand_named(const Command& c, const std::string& name) {
        for (const auto& s : c.subcommands)
            if (s.name == name) return &s;
        return nullptr;
    }

    std::optional<Exit> parse_command(const Path& path, std::size_t i, Matches& m) const {
        const Command& c = *path.back();
        Scan sc{path, c, m, options(path), positionals(c)};
        bool trailing = false;
        for (; i < argv_.size(); ++i) {
            const std::string& a = argv_[i];
            // Subcommand names and "help" count only before any positional, before "--", and while
            // no option awaits its value: in "zyq -o help" the word "help" is the value of -o.
            if (!trailing && !sc.pending && sc.pos_index == 0 && needs_command(c)) {
                if (a == "help") return help_command(path, i + 1);
                // The rest of the words all belong to the subcommand; this command's scan stops
                // here.
                if (const Command* s = subcommand_named(c, a)) return enter_subcommand(path, *s, i + 1, m);
            }
            std::optional<Exit> e;
            if (trailing) {
                e = take_operand(sc, a);
            } else if (a == "--") {
                trailing = true;
            } else if (a.size() > 2 && a.starts_with("--")) {
                e = take_long(sc, a);
            } else if (a.size() > 1 && a[0] == '-') {
                e = take_shorts(sc, a);
            } else {
                e = take_operand(sc, a);
            }
            if (e) return e;
        }
        return finish(sc);
    }

    // The arguments from `i` on belong to `sub`, a subcommand of the path's last command.
    std::optional<Exit> enter_subcommand(const Path& path, const Command& sub, std::size_t i, Matches& m) const {
        // The parent's scan ends here without finish, so its defaults are applied now; the
        // subcommand's Matches are attached only when its own parse succeeds.
        apply_defaults(*path.back(), m);
        Path sub_path = path;
        sub_path.push_back(&sub);
        auto sub_matches = std::make_unique<Matches>();
        if (auto e = parse_command(sub_path, i, *sub_matches)) return e;
        m.set_subcommand(sub.name, std::move(sub_matches));
        return std::nullopt;
    }

    // "--name" or "--name=value".
    std::optional<Exit> take_long(Scan& sc, const std::string& a) const {
        const auto eq = a.find('=');
        // Splits at the first '=': "--out=a=b" gives name "out" and value "a=b"; "--out=" gives an
        // empty value that is present, not absent.
        const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = a.substr(eq + 1);
        const Arg* arg = nullptr;
        for (const auto& o : sc.opts)
            if (o.long_name == name) arg = &o;
        if (!arg) return unknown_long(sc, name);
        // An option word while another option awaits its value is an error: in "-o --verbose" the
        // value of -o is reported missing.
        if (sc.pending) return value_required(*sc.pending);
        if (arg->type == ValueType::Flag) return take_flag(sc.path, *arg, value, sc.m, sc.used);
        if (value) return assign(sc.path, *arg, *value, sc.m, sc.used);
        // Without "=", the next word becomes the value, through take_operand.
        sc.pending = *arg;
        return std::nullopt;
    }

    // An unknown "--name", with the closest long option as a tip when one is close enough.
    Exit unknown_long(const Scan& sc, const std::string& name) const {
        std::vector<std::string> longs;
        for (const auto& o : sc.opts)
            if (!o.long_name.empty()) longs.push_back(o.long_name);
        auto cand = similar(text::from_utf8_lossy(name), longs);
        std::optional<std::string> suggestion;
        auto u = sc.used;
        if (!cand.empty()) {
            // The last candidate is the most similar, since `similar` sorts ascending.
            suggestion = "--" + cand.back();
            for (const auto& o : sc.opts)
                if (o.long_name == cand.back() && !is_builtin(o)) u.push_back(o.id);
        }
        // The "-- name" tip is offered only without a suggestion and only when the command takes
        // positionals.
        return unknown_argument(sc.path, "--" + name, !suggestion && !sc.pos.empty(), suggestion, u);
    }

    // "-abc": flags, up to one option that takes the rest of the word (after an optional '=')
    // or, at the word's end, the next argument as its value.
    std::optional<Exit> take_shorts(Scan& sc, const std::string& a) const {
        // In "-vo file" v is a flag and o, at the word's end, waits for "file"; "-ofile" and
        // "-o=file" both give o the value "file".
        for (std::size_t k = 1; k < a.size(); ++k) {
            const char ch = a[k];
            const Arg* arg = nullptr;
            for (const auto& o : sc.opts)
                if (o.short_name == ch) arg = &o;
            if (!arg) {
                // A byte of a multi-byte character names the whole character.
                std::size_t len = 1;
                while (k + len < a.size() && (static_cast<unsigned char>(a[k + len]) & 0xC0) == 0x80) ++len;
                // Shown as "-" plus the whole UTF-8 character that starts at the unknown byte.
                return unknown_argument(sc.path, "-" + a.substr(k, len), !sc.pos.empty(), std::nullopt, sc.used);
            }
            if (sc.pending) return value_required(*sc.pending);
            if (arg->type == ValueType::Flag) {
                // Help or version inside a cluster exits at once; the cluster's later letters are
                // not examined.
                if (auto e = take_flag(sc.path, *arg, std::nullopt, sc.m, sc.used)) return e;
                continue;
            }
            if (k + 1 < a.size()) {
                std::string rest = a.substr(k + 1);
                if (rest.starts_with("=")) rest.erase(0, 1);
                return assign(sc.path, *arg, rest, sc.m, sc.used);
            }
            sc.pending = *arg;
            return std::nullopt;
        }
        return std::nullopt;
    }

    // A word that is not an option: the waiting option's value, else the next positional.
    std::optional<Exit> take_operand(Scan& sc, const std::string& a) const {
        if (sc.pending) {
            if (auto e = assign(sc.path, *sc.pending, a, sc.m, sc.used)) return e;
            sc.pending.reset();
            return std::nullopt;
        }
        // Positionals are filled in declaration order, one word each.
        if (sc.pos_index < sc.pos.size()) return assign(sc.path, sc.pos[sc.pos_index++], a, sc.m, sc.used);
        // A command that needs a subcommand treats a leftover word as a wrong subcommand name.
        if (needs_command(sc.command)) return unrecognized_subcommand(sc.path, a);
        // Extra words are accepted and dropped without being stored.
        if (sc.command.allow_extra_positionals) return std::nullopt;
        return unknown_argument(sc.path, a, false, std::nullopt, sc.used);
    }

    // After the last argument: no option left without its value, every required argument
    // given, and a subcommand (the default one, when there is one) where the command needs it.
    std::optional<Exit> finish(Scan& sc) const {
        // An option at the very end, like a trailing "-o", has no value.
        if (sc.pending) return value_required(*sc.pending);
        if (auto e = missing_required(sc)) return e;
        const Command& c = sc.command;
        // The default subcommand is entered at argv_.size(), so it sees no words and only gets its
        // defaults and its own finish checks.
        if (needs_command(c) && command_optional(c)) {
            if (const Command* s = subcommand_named(c, c.default_subcommand))
                return enter_subcommand(sc.path, *s, argv_.size(), sc.m);
        }
        if (needs_command(c)) return missing_subcommand(sc.path);
        apply_defaults(c, sc.m);
        return std::nullopt;
    }

    std::optional<Exit> missing_required(const Scan& sc) const {
        std::vector<const Arg*> missing;
        // Reports every missing required argument at once, in declaration order, and adds them to
        // the usage line.
        for (const auto& a : sc.command.args)
            if (a.required && !sc.m.contains(a.id)) missing.push_back(&a);
        if (missing.empty()) return std::nullopt;
        std::string body = "the following required arguments were not provided:";
        auto u = sc.used;
        for (const Arg* a : missing) {
            body += "\n  " + err_.valid(display(*a));
            u.push_back(a->id);
        }
        return error(body, {}, smart_usage(sc.path, u, err_));
    }

    Exit missing_subcommand(const Path& path) const {
        // The bare program with no words at all gets its help on standard error with status 2
        // rather than an error message.
        if (path.size() == 1 && argv_.size() <= 1) return Exit{2, false, render_help(path, err_)};
        std::string list;
        for (const auto& s : path.back()->subcommands) list += s.name + ", ";
        list += "help";
        return error("'" + err_.literal(command_name(path)) + "' requires a subcommand but one was not provided" +
                         "\n  [subcommands: " + list + "]",
                     {}, full_usage(path, err_));
    }

    const Command& root_;
    // Held by reference: the argv vector must outlive the Parser, as it does in try_parse.
    const std::vector<std::string>& argv_;
    Style out_, err_;
    std::string bin_;
};

}  // namespace

std::variant<Matches, Exit> try_parse(const Command& root, const std::vector<std::string>& argv, Styling styling) {
    return Parser(root, argv, styling).run();
}

Matches parse_or_exit(const Command& root, int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The log's colour rule decides for the parser's output too, so that one setting turns both off.
    const bool colour_ok = log::colors_from_env();
    // Colour is decided separately for each stream: on only when the NO_COLOR rule allows it and
    // that descriptor is a terminal.
    Styling styling{colour_ok && ::isatty(1) == 1, colour_ok && ::isatty(2) == 1};
    auto r = try_parse(root, args, styling);
    if (auto* m = std::get_if<Matches>(&r)) return std::move(*m);
    const auto& e = std::get<Exit>(r);
    // Help and version go to standard output, errors to standard error.
    std::FILE* f = e.to_stdout ? stdout : stderr;
    std::fwrite(e.text.data(), 1, e.text.size(), f);
    // Both streams are flushed so that the text is written before the process exits with the
    // Exit's status.
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(e.status);
}

}  // namespace zyq::args
