/*
 * Builds the text the argument parser prints: argument names, usage lines and help pages, with
 * styling applied through `Style`. `render_help` joins the about text, the usage from
 * `full_usage`, and the Commands, Arguments and Options sections. `arg_section` lays out each
 * argument list in an aligned column. `smart_usage` builds the shorter usage shown with errors
 * from required and used ids. No state is kept between calls.
 */
#include "args_help.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zyq::args::detail {

namespace {

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::size_t kTermWidth = 100;

// The explicit value name wins; otherwise the id is upper-cased, e.g. id "output" gives "OUTPUT".
std::string value_name(const Arg& a) {
    if (!a.value_name.empty()) return a.value_name;
    std::string s = a.id;
    // The cast to unsigned char keeps `toupper` defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string help_line_text(const Arg& a) {
    std::string h = a.help;
    // For example, help "Port" with default "80" becomes "Port [default: 80]".
    if (a.default_value) {
        if (!h.empty()) h += " ";
        h += "[default: " + *a.default_value + "]";
    }
    return h;
}

// One section of arguments, aligned in a column; help on its own line when the column
// would leave too little room.
std::string arg_section(const std::vector<Arg>& args, bool are_options, const Style& st) {
    std::size_t longest = 2;
    for (const auto& a : args) longest = std::max(longest, display(a).size());
    // Two leading spaces plus a two-space gap; options reserve four more for the "-x, " slot,
    // which `display` leaves out.
    const std::size_t taken = longest + 4 + (are_options ? 4 : 0);
    bool next_line = false;
    for (const auto& a : args) {
        // The 11 counts the "[default: ]" text around the value.
        std::size_t hw = a.help.size() + (a.default_value ? a.default_value->size() + 11 : 0);
        // The layout is chosen once for the whole section so every entry in it lines up. For
        // example, with longest 40 in an options section, taken is 48 and 48/100 > 0.40, so any
        // help wider than 52 moves all help onto following lines.
        if (kTermWidth >= taken && static_cast<double>(taken) / kTermWidth > 0.40 && hw > kTermWidth - taken)
            next_line = true;
    }
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Arg& a = args[i];
        if (i) out += "\n";
        std::string spec;
        // This counts only visible characters, because `spec` may hold escape codes from `Style`.
        std::size_t printed = 0;
        if (a.positional) {
            spec = st.literal(display(a));
            printed = display(a).size();
        } else {
            if (a.short_name) {
                std::string sh = std::string("-") + a.short_name;
                spec += st.literal(sh);
                printed += 2;
                if (!a.long_name.empty()) {
                    spec += ", ";
                    printed += 2;
                }
            } else {
                // This keeps long names aligned with entries that start with "-x, ".
                spec += "    ";
                printed += 4;
            }
            if (!a.long_name.empty()) {
                spec += st.literal("--" + a.long_name);
                printed += 2 + a.long_name.size();
            }
            if (a.type != ValueType::Flag) {
                spec += " <" + value_name(a) + ">";
                printed += 3 + value_name(a).size();
            }
        }
        out += "  " + spec;
        const std::string h = help_line_text(a);
        if (next_line) {
            if (!h.empty()) out += "\n          " + h;
        } else if (!h.empty()) {
            // For example, with longest 17 ("--output <OUTPUT>"), the column is 23; "-o, --output
            // <OUTPUT>" prints 21 characters, so two spaces follow. A spec past the column still
            // gets one space.
            const std::size_t column = (a.positional ? 0 : 4) + longest + 2;
            out += std::string(column > printed ? column - printed : 1, ' ') + h;
        }
    }
    return out;
}

}  // namespace

std::string display(const Arg& a) {
    // A required positional is shown in angle brackets, an optional one in square brackets.
    if (a.positional) return a.required ? "<" + value_name(a) + ">" : "[" + value_name(a) + "]";
    // The long name is preferred; the short one is used only when no long name is set.
    std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
    if (a.type != ValueType::Flag) s += " <" + value_name(a) + ">";
    return s;
}

bool needs_command(const Command& c) { return !c.subcommands.empty(); }
bool command_optional(const Command& c) { return !c.default_subcommand.empty(); }

std::vector<Arg> positionals(const Command& c) {
    std::vector<Arg> out;
    for (const auto& a : c.args)
        if (a.positional) out.push_back(a);
    return out;
}

std::string full_usage(const Command& c, const std::string& name, const Style& st) {
    std::string s = st.literal(name);
    bool has_options = std::any_of(c.args.begin(), c.args.end(), [](const Arg& a) { return !a.positional; });
    if (has_options) s += " [OPTIONS]";
    for (const auto& p : positionals(c)) s += " " + display(p);
    // A default subcommand makes the command optional.
    if (needs_command(c)) s += command_optional(c) ? " [COMMAND]" : " <COMMAND>";
    return s;
}

std::string smart_usage(const Command& c, const std::string& name, const std::vector<std::string>& used,
                        const Style& st) {
    std::vector<std::string> ids;
    for (const auto& a : c.args)
        if (a.required) ids.push_back(a.id);
    // Required ids come first; ids used twice are dropped below by `seen`.
    ids.insert(ids.end(), used.begin(), used.end());
    std::string s = st.literal(name);
    std::vector<std::string> seen;
    for (const auto& id : ids) {
        auto a = std::find_if(c.args.begin(), c.args.end(), [&](const Arg& x) { return x.id == id; });
        // Ids naming no argument are skipped, and positionals are left for the loop below.
        if (a == c.args.end() || a->positional || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        s += " " + st.literal(display(*a));
    }
    for (const auto& p : positionals(c)) {
        if (std::find(ids.begin(), ids.end(), p.id) == ids.end()) continue;
        // Positionals follow their declaration order, not the order of `ids`, and are shown as
        // required.
        Arg shown = p;
        shown.required = true;
        s += " " + st.literal(display(shown));
    }
    if (needs_command(c)) s += command_optional(c) ? " [COMMAND]" : " <COMMAND>";
    return s;
}

std::string render_help(const Command& c, const std::string& name, const std::vector<Arg>& options,
                        const Style& st) {
    std::string out;
    if (!c.about.empty()) out += c.about + "\n\n";
    out += st.header("Usage:") + " " + full_usage(c, name, st) + "\n";
    std::vector<std::string> sections;
    if (needs_command(c)) {
        std::vector<std::pair<std::string, std::string>> cmds;
        for (const auto& s : c.subcommands) cmds.emplace_back(s.name, s.about);
        // A "help" entry is always listed after the declared subcommands.
        cmds.emplace_back("help", kHelpAbout);
        std::size_t longest = 0;
        for (const auto& [n, _] : cmds) longest = std::max(longest, n.size());
        std::string sec = st.header("Commands:");
        for (const auto& [n, about] : cmds)
            sec += "\n  " + st.literal(n) + std::string(longest + 2 - n.size(), ' ') + about;
        sections.push_back(std::move(sec));
    }
    auto pos = positionals(c);
    if (!pos.empty()) sections.push_back(st.header("Arguments:") + "\n" + arg_section(pos, false, st));
    // The Options section is always emitted, even when `options` is empty.
    sections.push_back(st.header("Options:") + "\n" + arg_section(options, true, st));
    for (const auto& s : sections) out += "\n" + s + "\n";
    return out;
}

std::string render_help_command_help(const std::string& name, const Style& st) {
    return std::string(kHelpAbout) + "\n\n" + st.header("Usage:") + " " + st.literal(name + " help") +
           " [COMMAND]...\n\n" + st.header("Arguments:") + "\n  " + st.literal("[COMMAND]...") +
           "  Print help for the subcommand(s)\n";
}

}  // namespace zyq::args::detail
