#pragma once
// A small declarative command-line parser shared by every program with a command line.
//
// A program describes its commands, positionals and options as a `Command` tree; the parser
// reads argv against it, answers -h/--help, -V/--version and the `help` command itself, and
// reports argument errors with a usage line and a hint. `try_parse` returns what it would
// print (for tests); `parse_or_exit` prints it and ends the process: status 0 after help or
// version, 2 after an error and when a program that needs a command gets no argument at all.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyq/common/socket_address.hpp"

namespace zyq::args {

enum class ValueType {
    Text,  // must be valid UTF-8
    Path,  // bytes as given, must not be empty
    U32,   // decimal, 0..=4294967295
    U64,   // decimal, 0..=18446744073709551615
    Flag,  // takes no value; present means true
    SocketAddr,  // a literal socket address: "a.b.c.d:port" or "[v6]:port", no host names
};

struct Arg {
    std::string id;
    char short_name = 0;      // 0: none
    std::string long_name;    // without the leading "--"; empty: none
    std::string value_name;   // shown as <VALUE_NAME>
    std::string help;
    std::optional<std::string> default_value;  // shown as "[default: ...]"
    ValueType type = ValueType::Text;
    bool required = false;
    bool positional = false;  // positionals are taken in declaration order
};

struct Command {
    std::string name;
    std::string version;  // non-empty on the root: adds -V/--version
    std::string about;
    std::vector<Arg> args;
    std::vector<Command> subcommands;  // when present, one of them (or `help`) is required
    // The subcommand that runs when none is given (empty: one is required). Usage then
    // shows "[COMMAND]", and no arguments at all run it instead of showing help.
    std::string default_subcommand;
    // Extra positional arguments are accepted and ignored instead of refused. Options
    // that do not exist are still argument errors.
    bool allow_extra_positionals = false;
};

// The values of one parsed command, and the chosen subcommand's, if any.
class Matches {
public:
    bool contains(std::string_view id) const;  // given on the command line or defaulted
    std::optional<std::string> text(std::string_view id) const;
    std::optional<std::filesystem::path> path(std::string_view id) const;
    std::optional<std::uint32_t> u32(std::string_view id) const;
    std::optional<std::uint64_t> u64(std::string_view id) const;
    bool flag(std::string_view id) const;
    std::optional<SocketAddress> socket_addr(std::string_view id) const;

    // The chosen subcommand's name and matches; empty / nullptr when none.
    const std::string& subcommand_name() const { return sub_name_; }
    const Matches* subcommand() const { return sub_.get(); }

    // Used by the parser.
    struct Value {
        std::string raw;
        std::uint64_t number = 0;
        bool explicit_ = false;
    };
    void set(const std::string& id, Value v) { values_[id] = std::move(v); }
    const Value* find(std::string_view id) const;
    void set_subcommand(std::string name, std::unique_ptr<Matches> m) {
        sub_name_ = std::move(name);
        sub_ = std::move(m);
    }

private:
    std::map<std::string, Value, std::less<>> values_;
    std::string sub_name_;
    std::shared_ptr<Matches> sub_;
};

// What the parser prints instead of returning matches.
struct Exit {
    int status = 0;
    bool to_stdout = false;  // else standard error
    std::string text;
};

// Whether each stream gets ANSI styling.
struct Styling {
    bool out = false;
    bool err = false;
};

// `argv[0]` is the program's path; its last component names the program in usage lines.
std::variant<Matches, Exit> try_parse(const Command& root, const std::vector<std::string>& argv,
                                      Styling styling = {});

// Parses the process's arguments; prints and exits instead of returning on help, version
// and errors. Output is styled on a terminal unless the NO_COLOR rule (log::colors_from_env)
// turns colours off.
Matches parse_or_exit(const Command& root, int argc, char** argv);

}  // namespace zyq::args
