#pragma once
// How the argument parser shows commands and arguments: styling, an argument's name, usage
// lines and help pages. The parser (args.cpp) decides when one is shown; this, what it says.
#include "zyq/common/args.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zyq::args::detail {

// ANSI styling of one output stream; off, every text is returned as it is.
struct Style {
    bool on = false;
    std::string wrap(std::string_view codes, std::string_view s) const {
        if (!on) return std::string(s);
        return std::string(codes) + std::string(s) + "\x1b[0m";
    }
    std::string error(std::string_view s) const { return wrap("\x1b[1m\x1b[31m", s); }
    std::string header(std::string_view s) const { return wrap("\x1b[1m\x1b[4m", s); }
    std::string literal(std::string_view s) const { return wrap("\x1b[1m", s); }
    std::string invalid(std::string_view s) const { return wrap("\x1b[33m", s); }
    std::string valid(std::string_view s) const { return wrap("\x1b[32m", s); }
};

// The argument as error messages and usage lines name it: "--output <OUTPUT>", "-x",
// "--extract", "<URL>".
std::string display(const Arg& a);

bool needs_command(const Command& c);
bool command_optional(const Command& c);
std::vector<Arg> positionals(const Command& c);

// In each of these, `c` is the command shown and `name` its name as typed: the program and the
// subcommands that lead to it ("zyq_cli get").

// The usage of the help text: "zyq_cli get [OPTIONS] <URL>".
std::string full_usage(const Command& c, const std::string& name, const Style& st);

// The usage of an error that names what was used: the required arguments and `used`,
// options first, then positionals in their order.
std::string smart_usage(const Command& c, const std::string& name, const std::vector<std::string>& used,
                        const Style& st);

// The help of a command; `options` are those it takes, the built-in ones included.
std::string render_help(const Command& c, const std::string& name, const std::vector<Arg>& options,
                        const Style& st);

// The help of the "help" subcommand itself.
std::string render_help_command_help(const std::string& name, const Style& st);

}  // namespace zyq::args::detail
