#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "zyq/mcp/service.hpp"

int main() {
    // A closed standard output turns into a write error instead of killing us.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<zyq::mcp::Runtime> runtime;
    try {
        runtime = std::make_unique<zyq::mcp::Runtime>();
    } catch (...) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::abort();
    }
    auto result = zyq::mcp::mcp_main(*runtime);
    if (!result.ok()) {
        const std::string text = "Error: " + zyq::format_error_chain(result.error()) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    return 0;
}
