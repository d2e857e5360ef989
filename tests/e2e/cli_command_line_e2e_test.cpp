// Runs the built zyq_cli with argument lists whose outcome the parser decides alone, and
// checks the stream, the exact text and the exit status of each.
#include "zyq/test/child.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using zyq::test::run;
// The path comes from the build as a macro, and every row below starts this same binary afresh.
const std::string kCli = ZYQ_CLI_BINARY;

// One parser case. Its status and both streams are compared whole, so any change in help wording,
// spacing or line breaks fails the row.
struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected standard output
    std::string err;  // expected standard error
};

// Closing text of every refusal in the table. It begins with the blank line, so each message
// written before it ends without a newline of its own.
const std::string kHint = "\n\nFor more information, try '--help'.\n";
// The usage line most refusals of get print. Some refusals print a narrower usage instead (a
// missing URL gives "Usage: zyq_cli get <URL>"), and those rows spell it out.
const std::string kGetUsage = "\n\nUsage: zyq_cli get [OPTIONS] <URL>";

// Expected on standard output with status 0 for -h, --help and help, and on standard error with
// status 2 when no argument is given. The escaped bytes are compared exactly as written.
const std::string kRootHelp =
    "Zyqora \xE2\x80\x94 CLI\n"
    "\n"
    "Usage: zyq_cli <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  get    Download a file, FTP resource, torrent/magnet, or video URL\n"
    "  batch  Extract all supported URLs from a text/HTML file and download them sequentially\n"
    "  info   Show version and system configuration info\n"
    "  help   Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// "help get", "get --help" and "get -h" must all print this same text.
const std::string kGetHelp =
    "Download a file, FTP resource, torrent/magnet, or video URL\n"
    "\n"
    "Usage: zyq_cli get [OPTIONS] <URL>\n"
    "\n"
    "Arguments:\n"
    "  <URL>  URL or magnet link to download\n"
    "\n"
    "Options:\n"
    "  -o, --output <OUTPUT>            Output file or directory path\n"
    "  -n, --connections <CONNECTIONS>  Maximum concurrent connections [default: 8]\n"
    "      --limit-kbps <LIMIT_KBPS>    Speed limit in KiB/s (0 = unlimited) [default: 0]\n"
    "      --sha256 <SHA256>            Expected SHA-256 checksum for verification\n"
    "      --proxy <PROXY>              Proxy URL (HTTP/HTTPS/SOCKS5)\n"
    "      --video <VIDEO>              Download as video via yt-dlp (presets: best, 1080, 720, audio)\n"
    "      --extract                    Automatically extract supported archives after download\n"
    "  -h, --help                       Print help\n";

const std::string kBatchHelp =
    "Extract all supported URLs from a text/HTML file and download them sequentially\n"
    "\n"
    "Usage: zyq_cli batch [OPTIONS] <FILE>\n"
    "\n"
    "Arguments:\n"
    "  <FILE>  Path to a text/HTML file containing URLs\n"
    "\n"
    "Options:\n"
    "  -o, --output <OUTPUT>            Output directory\n"
    "  -n, --connections <CONNECTIONS>  Maximum concurrent connections per download [default: 8]\n"
    "  -h, --help                       Print help\n";

const std::string kInfoHelp =
    "Show version and system configuration info\n\nUsage: zyq_cli info\n\nOptions:\n  -h, --help  Print help\n";

// Builds the refusal for a value the option's parser rejects. For example, invalid("abc", conn,
// "invalid digit found in string") gives "error: invalid value 'abc' for '--connections
// <CONNECTIONS>': invalid digit found in string" followed by kHint.
std::string invalid(const std::string& value, const std::string& arg, const std::string& reason) {
    return "error: invalid value '" + value + "' for '" + arg + "': " + reason + kHint;
}

TEST(CommandLine, ParserAnswersAndRefusals) {
    // The option as refusals name it: the long form with its placeholder, even when the short -n
    // was typed.
    const std::string conn = "--connections <CONNECTIONS>";
    // A negative number split off as "-n -1" is taken for an unknown flag, while
    // "--connections=-1" reaches the number parser. A leading '+' and zeros are dropped in the
    // range text: "+004294967296" is reported as "4294967296 is not in 0..=4294967295".
    // --limit-kbps takes up to 18446744073709551615 (see the accepted runs below), and one more
    // gets the "too large" reason instead.
    const Row rows[] = {
        // Help, version and the bare program.
        {{}, 2, "", kRootHelp},
        {{"-h"}, 0, kRootHelp, ""},
        {{"--help"}, 0, kRootHelp, ""},
        {{"help"}, 0, kRootHelp, ""},
        {{"help", "get"}, 0, kGetHelp, ""},
        {{"get", "--help"}, 0, kGetHelp, ""},
        {{"get", "-h"}, 0, kGetHelp, ""},
        {{"batch", "--help"}, 0, kBatchHelp, ""},
        {{"info", "-h"}, 0, kInfoHelp, ""},
        {{"-V"}, 0, "zyq-cli 0.1.0\n", ""},
        {{"--version"}, 0, "zyq-cli 0.1.0\n", ""},
        // Commands have no version flag.
        {{"get", "-V"}, 2, "",
         "error: unexpected argument '-V' found\n\n  tip: to pass '-V' as a value, use '-- -V'" + kGetUsage + kHint},
        // Numbers.
        {{"get", "u", "-n", "abc"}, 2, "", invalid("abc", conn, "invalid digit found in string")},
        {{"get", "u", "-n", "4294967296"}, 2, "", invalid("4294967296", conn, "4294967296 is not in 0..=4294967295")},
        {{"get", "u", "--connections=-1"}, 2, "", invalid("-1", conn, "-1 is not in 0..=4294967295")},
        // A minus sign is refused whatever follows it, and a number of any length past the range
        // gets the range text.
        {{"get", "u", "--connections=-0"}, 2, "", invalid("-0", conn, "-0 is not in 0..=4294967295")},
        {{"get", "u", "-n", "99999999999999999999"}, 2, "",
         invalid("99999999999999999999", conn, "99999999999999999999 is not in 0..=4294967295")},
        {{"get", "u", "--connections=-99999999999999999999"}, 2, "",
         invalid("-99999999999999999999", conn, "-99999999999999999999 is not in 0..=4294967295")},
        {{"batch", "f", "-n", "+004294967296"}, 2, "",
         invalid("+004294967296", conn, "4294967296 is not in 0..=4294967295")},
        {{"get", "u", "--connections="}, 2, "", invalid("", conn, "cannot parse integer from empty string")},
        {{"get", "u", "-n", "-1"}, 2, "",
         "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'" + kGetUsage + kHint},
        {{"get", "u", "--limit-kbps", "18446744073709551616"}, 2, "",
         invalid("18446744073709551616", "--limit-kbps <LIMIT_KBPS>", "number too large to fit in target type")},
        {{"get", "u", "--limit-kbps", "1.5"}, 2, "",
         invalid("1.5", "--limit-kbps <LIMIT_KBPS>", "invalid digit found in string")},
        // Other refusals.
        {{"get"}, 2, "",
         "error: the following required arguments were not provided:\n  <URL>\n\nUsage: zyq_cli get <URL>" + kHint},
        {{"get", "u", "--output"}, 2, "",
         "error: a value is required for '--output <OUTPUT>' but none was supplied" + kHint},
        {{"get", "u", "--extract=yes"}, 2, "",
         "error: unexpected value 'yes' for '--extract' found; no more were expected\n\n"
         "Usage: zyq_cli get --extract <URL>" + kHint},
        {{"get", "u", "v"}, 2, "", "error: unexpected argument 'v' found" + kGetUsage + kHint},
        {{"get", "u", "-n", "1", "-n", "2"}, 2, "",
         "error: the argument '--connections <CONNECTIONS>' cannot be used multiple times" + kGetUsage + kHint},
        {{"get", "u", "--bogus"}, 2, "",
         "error: unexpected argument '--bogus' found\n\n  tip: to pass '--bogus' as a value, use '-- --bogus'" +
             kGetUsage + kHint},
        {{"get", "\xFF"}, 2, "", "error: invalid UTF-8 was detected in one or more arguments" + kGetUsage + kHint},
        {{"info", "x"}, 2, "", "error: unexpected argument 'x' found\n\nUsage: zyq_cli info" + kHint},
        {{"x"}, 2, "", "error: unrecognized subcommand 'x'\n\nUsage: zyq_cli <COMMAND>" + kHint},
        {{"batch"}, 2, "",
         "error: the following required arguments were not provided:\n  <FILE>\n\nUsage: zyq_cli batch <FILE>" + kHint},
    };
    // Each row is run in its own process. The joined arguments label any failing expectation so
    // the row can be found.
    for (const auto& row : rows) {
        std::string shown;
        for (const auto& a : row.args) shown += " " + a;
        const auto r = run(kCli, row.args);
        EXPECT_EQ(r.status, row.status) << shown;
        EXPECT_EQ(r.out, row.out) << shown;
        EXPECT_EQ(r.err, row.err) << shown;
    }
}

// On a terminal the parser styles its output unless NO_COLOR turns colours off, by the same
// rule as the log's: a value that is not valid UTF-8 counts as unset.
TEST(CommandLine, HelpOnATerminalFollowsTheNoColorRule) {
    // Colours stay on when NO_COLOR is unset, empty or not valid UTF-8. Any other value, "0"
    // included, turns them off.
    const struct {
        std::string no_color;
        bool styled;
    } cases[] = {
        {zyq::test::kUnset, true}, {"", true}, {"1", false}, {"0", false}, {"\xFF", true},
    };
    // script runs the command through a shell on a pseudo-terminal, discarding its typescript to
    // /dev/null. The binary's path is passed in the environment rather than pasted into the shell
    // text.
    for (const auto& c : cases) {
        // script(1) gives the program a terminal as its standard output.
        const auto r = run("/usr/bin/script", {"-qec", "exec \"$ZYQ_CLI\" --help", "/dev/null"},
                           {{"ZYQ_CLI", kCli}, {"NO_COLOR", c.no_color}});
        // kUnset is shown as "(unset)" so that it is not confused with the empty value.
        const std::string shown = c.no_color == zyq::test::kUnset ? "(unset)" : "'" + c.no_color + "'";
        ASSERT_EQ(r.status, 0) << shown << ": " << r.err;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << shown << ": " << r.out;
        // Styling is detected by the escape-bracket prefix of a terminal control sequence anywhere
        // in the output.
        EXPECT_EQ(r.out.find("\x1b["s) != std::string::npos, c.styled) << shown << ": " << r.out;
    }
}

// These arguments are refused elsewhere in a different form. "--" makes "-1" the URL, although "-n
// -1" is refused. "-n4" attaches the value to the short flag. The \xFF byte is accepted as batch's
// output path but refused as get's URL.
TEST(CommandLine, AcceptedValuesReachTheCommand) {
    // get and batch are parsed in full and then run. These runs fail after parsing (no such
    // URL or file), so they end through main's error path: "Error: " and status 1.
    const std::vector<std::vector<std::string>> accepted = {
        {"get", "-n", "0", "--limit-kbps", "18446744073709551615", "--video=", "u"},
        {"get", "--", "-1"},
        {"batch", "-n4", "-o", "\xFF", "no-such-list.txt"},
    };
    // unshare -n starts the program in a new network namespace, so the get runs cannot reach any
    // host and fail after parsing.
    for (const auto& args : accepted) {
        std::vector<std::string> in_netns = {"-n", kCli};
        in_netns.insert(in_netns.end(), args.begin(), args.end());
        const auto r = run("/usr/bin/unshare", in_netns);
        // Status 1 and the capitalised "Error: " separate main's error path from the parser's
        // status 2 and lowercase "error: ".
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        // The message must end with its newline, so a later shell prompt does not join it.
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    }
}

}  // namespace
