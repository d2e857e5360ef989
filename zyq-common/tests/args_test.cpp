/*
 * Tests the command-line parser by building Command trees of Arg values and running try_parse on
 * argument vectors. Each parse yields either Matches, queried by id, or an Exit with a status, a
 * stream flag and a text. The tool tree covers value syntaxes, defaults, UTF-8 rules, number
 * errors, help layout, suggestions and styling. The api, host and tray trees cover socket
 * addresses, tolerated extra positionals and a default subcommand. Expected texts are compared
 * whole, so any change to wording, spacing or column layout shows up here.
 */
#include "zyq/common/args.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zyq::args;

// A small tree unlike zyq_cli's: a short-only option, a long-only flag, an optional
// positional, a text and a path positional.
Command tool() {
    // src is a required Path positional and label an optional positional with no type set, read as
    // text. level is a short-only U64 defaulting to "3", quiet a long-only flag, and name has both
    // forms.
    Arg src;
    src.id = "src";
    src.value_name = "SRC";
    src.help = "Where from";
    src.type = ValueType::Path;
    src.required = true;
    src.positional = true;
    Arg label;
    label.id = "label";
    label.value_name = "LABEL";
    label.help = "A label";
    label.positional = true;
    Arg level;
    level.id = "level";
    level.short_name = 'l';
    level.value_name = "N";
    level.help = "Level";
    level.type = ValueType::U64;
    level.default_value = "3";
    Arg quiet;
    quiet.id = "quiet";
    quiet.long_name = "quiet";
    quiet.help = "Say less";
    quiet.type = ValueType::Flag;
    Arg name;
    name.id = "name";
    name.short_name = 'N';
    name.long_name = "name";
    name.value_name = "NAME";
    name.help = "Name";
    Command copy;
    copy.name = "copy";
    copy.about = "Copy things";
    copy.args = {src, label, level, quiet, name};
    Command root;
    root.name = "tool";
    root.version = "1.2.3";
    root.about = "A tool";
    root.subcommands = {copy};
    return root;
}

// Expects a parse; on an Exit it records a failure with the exit text and returns empty Matches so
// the test keeps running.
Matches ok(const std::vector<std::string>& argv) {
    auto r = try_parse(tool(), argv);
    if (auto* e = std::get_if<Exit>(&r)) {
        ADD_FAILURE() << e->text;
        return {};
    }
    return std::get<Matches>(r);
}

// The reverse: expects an Exit, which help also is, with status 0.
Exit fails(const std::vector<std::string>& argv) {
    auto r = try_parse(tool(), argv);
    if (auto* e = std::get_if<Exit>(&r)) return *e;
    ADD_FAILURE() << "parsed";
    return {};
}

TEST(Args, ValueSyntaxes) {
    struct Case { std::vector<std::string> argv; std::string name; std::uint64_t level; std::string src; };
    // One syntax per case: a separate value after the positional, attached -Nx, -N=x with -l7, and
    // --name=a=b split only at the first '='. A leading '+' is accepted for u64, and argv[0] may
    // be a full path.
    const Case cases[] = {
        {{"/usr/bin/tool", "copy", "s", "-N", "x"}, "x", 3, "s"},
        {{"tool", "copy", "-Nx", "s"}, "x", 3, "s"},
        {{"tool", "copy", "-N=x", "-l7", "s"}, "x", 7, "s"},
        {{"tool", "copy", "--name=a=b", "s", "-l", "+9"}, "a=b", 9, "s"},
        {{"tool", "copy", "--name", "", "s"}, "", 3, "s"},       // an empty text is a value
        {{"tool", "copy", "-N", "-", "s"}, "-", 3, "s"},         // "-" alone is a value
        {{"tool", "copy", "-N", "x", "--", "-s"}, "x", 3, "-s"}, // after "--" all is positional
        {{"tool", "copy", "--quiet", "-l", "18446744073709551615", "-Nx", "s"}, "x", 18446744073709551615ull, "s"},
    };
    for (const auto& c : cases) {
        auto m = ok(c.argv);
        ASSERT_EQ(m.subcommand_name(), "copy");
        const Matches& s = *m.subcommand();
        EXPECT_EQ(s.text("name"), c.name);
        EXPECT_EQ(s.u64("level"), c.level);
        EXPECT_EQ(s.path("src"), std::filesystem::path(c.src));
    }
}

TEST(Args, AbsentOptionsAndDefaults) {
    // Options without a default stay absent, nullopt or false, rather than empty, while level
    // yields its default of 3.
    auto m = ok({"tool", "copy", "s"});
    const Matches& s = *m.subcommand();
    EXPECT_FALSE(s.text("name").has_value());
    EXPECT_FALSE(s.text("label").has_value());
    EXPECT_FALSE(s.flag("quiet"));
    EXPECT_EQ(s.u64("level"), 3u);
    EXPECT_TRUE(ok({"tool", "copy", "s", "--quiet"}).subcommand()->flag("quiet"));
}

TEST(Args, TextMustBeUtf8ButPathNeedNot) {
    // A Path takes arbitrary bytes, while a text value with invalid UTF-8 is refused with status 2
    // and the subcommand's usage line.
    auto m = ok({"tool", "copy", "s\xFF"});
    EXPECT_EQ(m.subcommand()->path("src")->native(), "s\xFF");
    auto e = fails({"tool", "copy", "s", "l\xFF"});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.text,
              "error: invalid UTF-8 was detected in one or more arguments\n\n"
              "Usage: tool copy [OPTIONS] <SRC> [LABEL]\n\n"
              "For more information, try '--help'.\n");
    // An empty path is no path.
    EXPECT_EQ(fails({"tool", "copy", ""}).text,
              "error: a value is required for '<SRC>' but none was supplied\n\n"
              "For more information, try '--help'.\n");
}

// Each value is attached to -l so that "-1" cannot be read as another option. The reasons tell bad
// digits, including a lone '+' and a leading space, from overflow at 2^64, one past the largest
// u64.
TEST(Args, NumberReasons) {
    struct Case { std::string value, reason; };
    const Case cases[] = {
        {"x1", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},  // attached, so not taken for an option
        {"+", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"18446744073709551616", "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto e = fails({"tool", "copy", "s", "-l" + c.value});
        EXPECT_EQ(e.text, "error: invalid value '" + c.value + "' for '-l <N>': " + c.reason +
                              "\n\nFor more information, try '--help'.\n");
    }
}

TEST(Args, HelpLayoutAlignsShortOnlyAndLongOnlyOptions) {
    // Help exits 0 to stdout. Entries sit in one column padded to the widest entry plus two
    // spaces; a long-only option is indented four spaces where "-x, " would be, and defaults
    // follow in brackets.
    auto e = fails({"tool", "copy", "--help"});
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.to_stdout);
    EXPECT_EQ(e.text,
              "Copy things\n\n"
              "Usage: tool copy [OPTIONS] <SRC> [LABEL]\n\n"
              "Arguments:\n"
              "  <SRC>    Where from\n"
              "  [LABEL]  A label\n\n"
              "Options:\n"
              "  -l <N>             Level [default: 3]\n"
              "      --quiet        Say less\n"
              "  -N, --name <NAME>  Name\n"
              "  -h, --help         Print help\n");
}

// With a very long option name and a 70-character help, every help text, even that of -h, moves to
// its own line indented ten spaces.
TEST(Args, LongHelpTextsGoOnTheirOwnLine) {
    Command root = tool();
    root.subcommands[0].args[4].long_name = "a-rather-long-option-name-for-the-layout";
    root.subcommands[0].args[4].help = std::string(70, 'x');
    auto r = try_parse(root, {"tool", "copy", "-h"});
    const auto& text = std::get<Exit>(r).text;
    EXPECT_NE(text.find("  -N, --a-rather-long-option-name-for-the-layout <NAME>\n          " + std::string(70, 'x')),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  -h, --help\n          Print help"), std::string::npos) << text;
}

TEST(Args, RootHelpVersionAndHelpCommand) {
    const std::string root_help =
        "A tool\n\nUsage: tool <COMMAND>\n\nCommands:\n"
        "  copy  Copy things\n"
        "  help  Print this message or the help of the given subcommand(s)\n\n"
        "Options:\n  -h, --help     Print help\n  -V, --version  Print version\n";
    // No arguments print the root help as an error, status 2 on stderr, and the usage names only
    // the last component of argv[0].
    auto none = fails({"/opt/x/tool"});
    EXPECT_EQ(none.status, 2);
    EXPECT_FALSE(none.to_stdout);
    EXPECT_EQ(none.text, root_help);
    EXPECT_EQ(fails({"tool", "help"}).text, root_help);
    EXPECT_EQ(fails({"tool", "-V"}).text, "tool 1.2.3\n");
    // The help subcommand followed by a name gives the same text as that subcommand's -h.
    EXPECT_EQ(fails({"tool", "help", "copy"}).text, fails({"tool", "copy", "-h"}).text);
    EXPECT_EQ(fails({"tool", "help", "nope"}).text,
              "error: unrecognized subcommand 'nope'\n\nUsage: tool <COMMAND>\n\n"
              "For more information, try '--help'.\n");
    // Only the arguments before help count: an error after it is never reached.
    EXPECT_EQ(fails({"tool", "copy", "-h", "--bogus"}).status, 0);
    // After "--", copy is a positional rather than a subcommand, so the parse fails.
    EXPECT_EQ(fails({"tool", "--", "copy"}).status, 2);
}

TEST(Args, MissingCommandAndSimilarNames) {
    // A bare "--" leaves the subcommand missing, and the listed subcommands include the built-in
    // help.
    EXPECT_EQ(fails({"tool", "--"}).text,
              "error: 'tool' requires a subcommand but one was not provided\n"
              "  [subcommands: copy, help]\n\nUsage: tool <COMMAND>\n\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(fails({"tool", "copi"}).text,
              "error: unrecognized subcommand 'copi'\n\n  tip: a similar subcommand exists: 'copy'\n\n"
              "Usage: tool <COMMAND>\n\nFor more information, try '--help'.\n");
    // A near-miss option gets a tip, and the usage line then names the suggested --quiet and the
    // required <SRC> instead of [OPTIONS].
    EXPECT_EQ(fails({"tool", "copy", "s", "--quite"}).text,
              "error: unexpected argument '--quite' found\n\n  tip: a similar argument exists: '--quiet'\n\n"
              "Usage: tool copy --quiet <SRC>\n\nFor more information, try '--help'.\n");
}

TEST(Args, PendingValueMeetsAnotherOption) {
    // A value-taking option followed by another option has no value; the error names the long form
    // --name <NAME>, although -N was typed.
    EXPECT_EQ(fails({"tool", "copy", "s", "-N", "--quiet"}).text,
              "error: a value is required for '--name <NAME>' but none was supplied\n\n"
              "For more information, try '--help'.\n");
    // An unknown option is reported before the missing value.
    EXPECT_EQ(fails({"tool", "copy", "s", "-N", "-z"}).text.substr(0, 37), "error: unexpected argument '-z' found");
    // A flag given twice is an error rather than being counted.
    EXPECT_EQ(fails({"tool", "copy", "s", "--quiet", "--quiet"}).text.substr(0, 60),
              "error: the argument '--quiet' cannot be used multiple times\n");
}

TEST(Args, StylingOnlyWhereAsked) {
    // Plain by default. With the second Styling field set, the error label carries bold and red
    // escape codes, yet help, bound for stdout, stays plain.
    auto plain = try_parse(tool(), {"tool", "copy"});
    EXPECT_EQ(std::get<Exit>(plain).text.find('\x1b'), std::string::npos);
    auto styled = try_parse(tool(), {"tool", "copy"}, Styling{false, true});
    EXPECT_NE(std::get<Exit>(styled).text.find("\x1b[1m\x1b[31merror:\x1b[0m"), std::string::npos);
    auto help = try_parse(tool(), {"tool", "-h"}, Styling{false, true});
    EXPECT_EQ(std::get<Exit>(help).text.find('\x1b'), std::string::npos);  // help goes to stdout
}

// The companions' command lines: an API server with a socket-address option, a
// native-messaging host that browsers start with arguments of their own, and a tray
// program whose subcommand is optional.
Arg option(std::string id, char short_name, std::string long_name, std::string help, ValueType type,
           std::optional<std::string> default_value = std::nullopt) {
    // long_name defaults to the id, with extension_id turned into extension-id, and a non-empty
    // long_name argument overrides that default. A short_name of 0 gives no short form, as the api
    // help shows for --token.
    Arg a;
    a.id = std::move(id);
    a.short_name = short_name;
    a.long_name = a.id == "extension_id" ? "extension-id" : a.id;
    if (!long_name.empty()) a.long_name = std::move(long_name);
    a.help = std::move(help);
    a.type = type;
    a.default_value = std::move(default_value);
    return a;
}

// listen parses as a socket address with a default, token is free text, and there is no version,
// so --version is unknown.
Command api() {
    Command c;
    c.name = "zyq-api";
    c.about = "ZYQ REST API & Remote Dashboard";
    c.args = {option("listen", 'l', "listen", "Listen address (e.g. 127.0.0.1:7890 or 0.0.0.0:7890)",
                     ValueType::SocketAddr, "127.0.0.1:7890"),
              option("token", 0, "token", "Optional Bearer token required for /api/* routes", ValueType::Text)};
    return c;
}

// allow_extra_positionals lets positionals that match no Arg pass without error.
Command host() {
    Command c;
    c.name = "zyq-browser-host";
    c.about = "ZYQ Browser Native Messaging Host";
    c.allow_extra_positionals = true;
    c.args = {option("register", 0, "register", "Register native messaging host manifests for local browsers",
                     ValueType::Flag),
              option("unregister", 0, "unregister", "Unregister native messaging host manifests", ValueType::Flag),
              option("extension_id", 0, "extension-id", "Chrome/Edge extension ID to allow in Chromium manifests",
                     ValueType::Text, "zyqextensionplaceholderid00000000")};
    return c;
}

// default_subcommand makes watch run when none is named. Subcommands are listed in help in push
// order, with help added last.
Command tray() {
    Command c;
    c.name = "zyq-tray";
    c.about = "Zyqora \u2014 Tray Monitor";
    c.default_subcommand = "watch";
    for (auto [name, about] : {std::pair{"status", "Query status once from the running ZYQ instance"},
                               std::pair{"pause-all", "Pause all active downloads in the running ZYQ instance"},
                               std::pair{"resume-all", "Resume downloads in the running ZYQ instance"},
                               std::pair{"watch", "Watch live status in a loop (daemon mode)"}}) {
        Command s;
        s.name = name;
        s.about = about;
        c.subcommands.push_back(s);
    }
    return c;
}

// What one command line gives: the exit (status, stream, text) or, parsed, a summary.
struct Outcome {
    // -1 means the parse succeeded, and the other fields then stay empty.
    int status = -1;  // -1: parsed
    bool to_stdout = false;
    std::string text;
};

Outcome outcome(const Command& c, const std::vector<std::string>& argv) {
    auto r = try_parse(c, argv);
    if (auto* e = std::get_if<Exit>(&r)) return {e->status, e->to_stdout, e->text};
    return {};
}

TEST(CompanionArgs, ApiListenIsASocketAddress) {
    auto listen = [](const std::vector<std::string>& argv) {
        auto r = try_parse(api(), argv);
        const auto& m = std::get<Matches>(r);
        // Returns the address as printed, plus the token whenever one was given, so an empty token
        // still shows.
        return m.socket_addr("listen")->to_string() + (m.text("token") ? " token=" + *m.text("token") : "");
    };
    EXPECT_EQ(listen({"zyq_api"}), "127.0.0.1:7890");
    EXPECT_EQ(listen({"zyq_api", "-l", "0.0.0.0:8080"}), "0.0.0.0:8080");
    // [0::1] is printed back as [::1], and an empty --token value is accepted.
    EXPECT_EQ(listen({"zyq_api", "--listen", "[0::1]:7890", "--token", ""}), "[::1]:7890 token=");
    EXPECT_EQ(listen({"zyq_api", "--listen=127.0.0.1:0"}), "127.0.0.1:0");

    struct Case { std::vector<std::string> argv; int status; std::string text; };
    // Host names and a missing port are syntax errors, while port 0 parses. Errors name the option
    // by its long form even when -l was typed.
    const Case cases[] = {
        {{"zyq_api", "-l", "localhost:7890"}, 2,
         "error: invalid value 'localhost:7890' for '--listen <LISTEN>': invalid socket address syntax\n\n"
         "For more information, try '--help'.\n"},
        {{"zyq_api", "--listen", "127.0.0.1"}, 2,
         "error: invalid value '127.0.0.1' for '--listen <LISTEN>': invalid socket address syntax\n\n"
         "For more information, try '--help'.\n"},
        {{"zyq_api", "--version"}, 2,
         "error: unexpected argument '--version' found\n\nUsage: zyq_api [OPTIONS]\n\n"
         "For more information, try '--help'.\n"},
        {{"zyq_api", "--token"}, 2,
         "error: a value is required for '--token <TOKEN>' but none was supplied\n\n"
         "For more information, try '--help'.\n"},
        {{"zyq_api", "-h"}, 0,
         "ZYQ REST API & Remote Dashboard\n\n"
         "Usage: zyq_api [OPTIONS]\n\n"
         "Options:\n"
         "  -l, --listen <LISTEN>  Listen address (e.g. 127.0.0.1:7890 or 0.0.0.0:7890) [default: 127.0.0.1:7890]\n"
         "      --token <TOKEN>    Optional Bearer token required for /api/* routes\n"
         "  -h, --help             Print help\n"},
    };
    for (const auto& c : cases) {
        auto o = outcome(api(), c.argv);
        EXPECT_EQ(o.status, c.status) << c.argv.back();
        // Only status 0 goes to stdout.
        EXPECT_EQ(o.to_stdout, c.status == 0);
        EXPECT_EQ(o.text, c.text);
    }
}

TEST(CompanionArgs, BrowserHostIgnoresTheBrowsersExtraArguments) {
    struct Case { std::vector<std::string> argv; bool reg, unreg; std::string id; };
    // A browser's extra arguments, such as an origin or a manifest path, are ignored. --register
    // and --unregister may be given together, and after "--" an option-like token is just one more
    // ignored positional.
    const Case parsed[] = {
        {{"zyq_browser_host"}, false, false, "zyqextensionplaceholderid00000000"},
        {{"zyq_browser_host", "chrome-extension://abcdef/"}, false, false, "zyqextensionplaceholderid00000000"},
        {{"zyq_browser_host", "/home/u/.mozilla/native-messaging-hosts/x.json", "zyq@example"}, false, false,
         "zyqextensionplaceholderid00000000"},
        {{"zyq_browser_host", "--register", "--unregister"}, true, true, "zyqextensionplaceholderid00000000"},
        {{"zyq_browser_host", "--unregister", "--extension-id", "abc"}, false, true, "abc"},
        {{"zyq_browser_host", "x", "--register", "--", "--not-an-option"}, true, false,
         "zyqextensionplaceholderid00000000"},
    };
    for (const auto& c : parsed) {
        auto r = try_parse(host(), c.argv);
        ASSERT_TRUE(std::holds_alternative<Matches>(r)) << std::get<Exit>(r).text;
        const auto& m = std::get<Matches>(r);
        EXPECT_EQ(m.flag("register"), c.reg);
        EXPECT_EQ(m.flag("unregister"), c.unreg);
        EXPECT_EQ(m.text("extension_id"), c.id);
    }

    struct Refused { std::vector<std::string> argv; int status; std::string text; };
    // Tolerated positionals do not excuse a missing value or an unknown option.
    const Refused refused[] = {
        {{"zyq_browser_host", "--extension-id"}, 2,
         "error: a value is required for '--extension-id <EXTENSION_ID>' but none was supplied\n\n"
         "For more information, try '--help'.\n"},
        {{"zyq_browser_host", "chrome-extension://x/", "--bogus"}, 2,
         "error: unexpected argument '--bogus' found\n\nUsage: zyq_browser_host [OPTIONS]\n\n"
         "For more information, try '--help'.\n"},
        {{"zyq_browser_host", "--help"}, 0,
         "ZYQ Browser Native Messaging Host\n\n"
         "Usage: zyq_browser_host [OPTIONS]\n\n"
         "Options:\n"
         "      --register                     Register native messaging host manifests for local browsers\n"
         "      --unregister                   Unregister native messaging host manifests\n"
         "      --extension-id <EXTENSION_ID>  Chrome/Edge extension ID to allow in Chromium manifests "
         "[default: zyqextensionplaceholderid00000000]\n"
         "  -h, --help                         Print help\n"},
    };
    for (const auto& c : refused) {
        auto o = outcome(host(), c.argv);
        EXPECT_EQ(o.status, c.status) << c.argv.back();
        EXPECT_EQ(o.text, c.text);
    }
    // Without the policy the same extra argument is an error.
    Command strict = host();
    strict.allow_extra_positionals = false;
    EXPECT_EQ(outcome(strict, {"zyq_browser_host", "chrome-extension://x/"}).text,
              "error: unexpected argument 'chrome-extension://x/' found\n\nUsage: zyq_browser_host [OPTIONS]\n\n"
              "For more information, try '--help'.\n");
}

TEST(CompanionArgs, TrayRunsWatchWhenNoSubcommandIsGiven) {
    struct Case { std::vector<std::string> argv; std::string command; };
    // An empty command line or a lone "--" runs watch, and subcommand() is non-null even then; in
    // tool, a lone "--" is an error.
    const Case parsed[] = {
        {{"zyq_tray"}, "watch"},
        {{"zyq_tray", "--"}, "watch"},
        {{"zyq_tray", "watch"}, "watch"},
        {{"zyq_tray", "status"}, "status"},
        {{"zyq_tray", "pause-all"}, "pause-all"},
        {{"zyq_tray", "resume-all"}, "resume-all"},
    };
    for (const auto& c : parsed) {
        auto r = try_parse(tray(), c.argv);
        ASSERT_TRUE(std::holds_alternative<Matches>(r)) << std::get<Exit>(r).text;
        EXPECT_EQ(std::get<Matches>(r).subcommand_name(), c.command);
        ASSERT_NE(std::get<Matches>(r).subcommand(), nullptr);
    }

    const std::string help =
        "Zyqora \u2014 Tray Monitor\n\n"
        "Usage: zyq_tray [COMMAND]\n\n"
        "Commands:\n"
        "  status      Query status once from the running ZYQ instance\n"
        "  pause-all   Pause all active downloads in the running ZYQ instance\n"
        "  resume-all  Resume downloads in the running ZYQ instance\n"
        "  watch       Watch live status in a loop (daemon mode)\n"
        "  help        Print this message or the help of the given subcommand(s)\n\n"
        "Options:\n"
        "  -h, --help  Print help\n";
    struct Exits { std::vector<std::string> argv; int status; std::string text; };
    // help watch shows that subcommand's own help. Subcommands take no positionals, so "extra"
    // after status is unexpected, and -V is unknown without a version.
    const Exits exits[] = {
        {{"zyq_tray", "-h"}, 0, help},
        {{"zyq_tray", "help"}, 0, help},
        {{"zyq_tray", "help", "watch"}, 0,
         "Watch live status in a loop (daemon mode)\n\nUsage: zyq_tray watch\n\nOptions:\n  -h, --help  Print help\n"},
        {{"zyq_tray", "stats"}, 2,
         "error: unrecognized subcommand 'stats'\n\n  tip: a similar subcommand exists: 'status'\n\n"
         "Usage: zyq_tray [COMMAND]\n\nFor more information, try '--help'.\n"},
        {{"zyq_tray", "status", "extra"}, 2,
         "error: unexpected argument 'extra' found\n\nUsage: zyq_tray status\n\n"
         "For more information, try '--help'.\n"},
        {{"zyq_tray", "-V"}, 2,
         "error: unexpected argument '-V' found\n\nUsage: zyq_tray [COMMAND]\n\n"
         "For more information, try '--help'.\n"},
    };
    for (const auto& c : exits) {
        auto o = outcome(tray(), c.argv);
        EXPECT_EQ(o.status, c.status) << c.argv.back();
        EXPECT_EQ(o.to_stdout, c.status == 0) << c.argv.back();
        EXPECT_EQ(o.text, c.text);
    }
}

}  // namespace
