#include "zyq/common/args.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zyq::args;

// A small tree unlike zyq_cli's: a short-only option, a long-only flag, an optional
// positional, a text and a path positional.
Command tool() {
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

Matches ok(const std::vector<std::string>& argv) {
    auto r = try_parse(tool(), argv);
    if (auto* e = std::get_if<Exit>(&r)) {
        ADD_FAILURE() << e->text;
        return {};
    }
    return std::get<Matches>(r);
}

Exit fails(const std::vector<std::string>& argv) {
    auto r = try_parse(tool(), argv);
    if (auto* e = std::get_if<Exit>(&r)) return *e;
    ADD_FAILURE() << "parsed";
    return {};
}

TEST(Args, ValueSyntaxes) {
    struct Case { std::vector<std::string> argv; std::string name; std::uint64_t level; std::string src; };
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
    auto m = ok({"tool", "copy", "s"});
    const Matches& s = *m.subcommand();
    EXPECT_FALSE(s.text("name").has_value());
    EXPECT_FALSE(s.text("label").has_value());
    EXPECT_FALSE(s.flag("quiet"));
    EXPECT_EQ(s.u64("level"), 3u);
    EXPECT_TRUE(ok({"tool", "copy", "s", "--quiet"}).subcommand()->flag("quiet"));
}

TEST(Args, TextMustBeUtf8ButPathNeedNot) {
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
    auto none = fails({"/opt/x/tool"});
    EXPECT_EQ(none.status, 2);
    EXPECT_FALSE(none.to_stdout);
    EXPECT_EQ(none.text, root_help);
    EXPECT_EQ(fails({"tool", "help"}).text, root_help);
    EXPECT_EQ(fails({"tool", "-V"}).text, "tool 1.2.3\n");
    EXPECT_EQ(fails({"tool", "help", "copy"}).text, fails({"tool", "copy", "-h"}).text);
    EXPECT_EQ(fails({"tool", "help", "nope"}).text,
              "error: unrecognized subcommand 'nope'\n\nUsage: tool <COMMAND>\n\n"
              "For more information, try '--help'.\n");
    // Only the arguments before help count: an error after it is never reached.
    EXPECT_EQ(fails({"tool", "copy", "-h", "--bogus"}).status, 0);
    EXPECT_EQ(fails({"tool", "--", "copy"}).status, 2);
}

TEST(Args, MissingCommandAndSimilarNames) {
    EXPECT_EQ(fails({"tool", "--"}).text,
              "error: 'tool' requires a subcommand but one was not provided\n"
              "  [subcommands: copy, help]\n\nUsage: tool <COMMAND>\n\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(fails({"tool", "copi"}).text,
              "error: unrecognized subcommand 'copi'\n\n  tip: a similar subcommand exists: 'copy'\n\n"
              "Usage: tool <COMMAND>\n\nFor more information, try '--help'.\n");
    EXPECT_EQ(fails({"tool", "copy", "s", "--quite"}).text,
              "error: unexpected argument '--quite' found\n\n  tip: a similar argument exists: '--quiet'\n\n"
              "Usage: tool copy --quiet <SRC>\n\nFor more information, try '--help'.\n");
}

TEST(Args, PendingValueMeetsAnotherOption) {
    EXPECT_EQ(fails({"tool", "copy", "s", "-N", "--quiet"}).text,
              "error: a value is required for '--name <NAME>' but none was supplied\n\n"
              "For more information, try '--help'.\n");
    // An unknown option is reported before the missing value.
    EXPECT_EQ(fails({"tool", "copy", "s", "-N", "-z"}).text.substr(0, 37), "error: unexpected argument '-z' found");
    EXPECT_EQ(fails({"tool", "copy", "s", "--quiet", "--quiet"}).text.substr(0, 60),
              "error: the argument '--quiet' cannot be used multiple times\n");
}

TEST(Args, StylingOnlyWhereAsked) {
    auto plain = try_parse(tool(), {"tool", "copy"});
    EXPECT_EQ(std::get<Exit>(plain).text.find('\x1b'), std::string::npos);
    auto styled = try_parse(tool(), {"tool", "copy"}, Styling{false, true});
    EXPECT_NE(std::get<Exit>(styled).text.find("\x1b[1m\x1b[31merror:\x1b[0m"), std::string::npos);
    auto help = try_parse(tool(), {"tool", "-h"}, Styling{false, true});
    EXPECT_EQ(std::get<Exit>(help).text.find('\x1b'), std::string::npos);  // help goes to stdout
}

}  // namespace
