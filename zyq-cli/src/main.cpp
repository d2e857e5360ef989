#include <csignal>
#include <cstdio>

#include "zyq/cli/commands.hpp"
#include "zyq/common/text.hpp"

int main(int argc, char** argv) {
    // A closed pipe on the other end turns into a write error instead of killing us.
    std::signal(SIGPIPE, SIG_IGN);
    auto result = zyq::cli::async_main(argc, argv);
    std::fflush(stdout);
    if (!result.ok()) {
        // Error texts carry server replies, entry names and child programs' output.
        const std::string text =
            "Error: " + zyq::text::escape_controls(zyq::format_error_chain(result.error()), true) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    return 0;
}
