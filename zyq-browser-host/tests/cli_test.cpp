/*
 * Tests the host's command-line parsing. The parse helper runs args::try_parse on the given
 * arguments, with a program path prepended as the first argument. It returns either the early exit
 * (help or an error) or the Cli built from the matches. Cases cover accepted lines, error exits
 * with status 2, and the help text.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "zyq/browser_host/cli.hpp"

namespace zyq::browser_host {
namespace {

// Taking the vector by value lets the program path be inserted without touching the caller's
// vector.
std::variant<Cli, args::Exit> parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/opt/zyq/zyq_browser_host");
    auto parsed = args::try_parse(cli_command(), arguments);
    if (auto* exit = std::get_if<args::Exit>(&parsed)) return *exit;
    return cli_from_matches(std::get<args::Matches>(parsed));
}

struct Accepted {
    std::vector<std::string> arguments;
    bool register_;
    bool unregister;
    std::string extension_id;
};

// --register and --unregister are independent, so both can be set at once. --extension-id takes
// the next argument or an "=value", and an empty value is kept as given. The positional arguments
// that browsers pass when starting a host are accepted and change nothing.
TEST(HostCommandLine, AcceptedCommandLines) {
    const std::vector<Accepted> cases = {
        {{}, false, false, kDefaultExtensionId},
        {{"--register", "--unregister"}, true, true, kDefaultExtensionId},
        {{"--extension-id", "abc"}, false, false, "abc"},
        {{"--unregister", "--extension-id", "abc"}, false, true, "abc"},
        {{"--register", "--extension-id", ""}, true, false, ""},
        {{"--extension-id=abc", "--register"}, true, false, "abc"},
        // How browsers start a host: Chromium with the caller's origin, Firefox with the
        // manifest's path and the add-on's id. These are accepted and ignored.
        {{"chrome-extension://zyqextensionplaceholderid00000000/"}, false, false, kDefaultExtensionId},
        {{"/home/u/.mozilla/native-messaging-hosts/com.zyq.download_manager.json", "browser-extension@zyqora.example"},
         false, false, kDefaultExtensionId},
        {{"--register", "chrome-extension://x/"}, true, false, kDefaultExtensionId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto r = parse(c.arguments);
        ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<args::Exit>(r).text;
        const auto& cli = std::get<Cli>(r);
        EXPECT_EQ(cli.register_, c.register_);
        EXPECT_EQ(cli.unregister, c.unregister);
        EXPECT_EQ(cli.extension_id, c.extension_id);
    }
    // Pins the length of the default extension id at 33 characters.
    EXPECT_EQ(std::string(kDefaultExtensionId).size(), 33u);
}

// A missing option value, unknown long or short options, --version, -V and a value given to a flag
// all end with status 2. The error goes to stderr, not stdout.
TEST(HostCommandLine, ArgumentErrorsEndWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--extension-id"}, {"--version"}, {"-V"}, {"--bogus"}, {"-r"}, {"--register=yes"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        auto r = parse(arguments);
        ASSERT_TRUE(std::holds_alternative<args::Exit>(r));
        const auto& exit = std::get<args::Exit>(r);
        EXPECT_EQ(exit.status, 2);
        EXPECT_FALSE(exit.to_stdout);
        // rfind with start position 0 can only match at the beginning, so this checks that the
        // text begins with "error: ".
        EXPECT_EQ(exit.text.rfind("error: ", 0), 0u) << exit.text;
    }
}

TEST(HostCommandLine, HelpListsTheOptionsAndTheDefault) {
    // Both spellings print help to stdout and exit 0. The text must name each option, its
    // description and the default extension id.
    for (const char* flag : {"-h", "--help"}) {
        auto r = parse({flag});
        ASSERT_TRUE(std::holds_alternative<args::Exit>(r));
        const auto& exit = std::get<args::Exit>(r);
        EXPECT_EQ(exit.status, 0);
        EXPECT_TRUE(exit.to_stdout);
        for (const char* text : {"ZYQ Browser Native Messaging Host", "--register", "--unregister",
                                 "--extension-id <EXTENSION_ID>",
                                 "Register native messaging host manifests for local browsers",
                                 "Unregister native messaging host manifests",
                                 "Chrome/Edge extension ID to allow in Chromium manifests",
                                 "[default: zyqextensionplaceholderid00000000]"})
            EXPECT_NE(exit.text.find(text), std::string::npos) << text << "\n" << exit.text;
    }
}

}  // namespace
}  // namespace zyq::browser_host
