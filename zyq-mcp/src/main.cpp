#include <memory>

#include "zyq/common/program.hpp"
#include "zyq/mcp/service.hpp"
#include "zyq/platform/fd.hpp"

// No command line: whatever arguments come are ignored.
int main() {
    // Every tool call in progress holds a socket to the application.
    zyq::platform::raise_open_file_limit();
    std::unique_ptr<zyq::mcp::Runtime> runtime;
    try {
        runtime = std::make_unique<zyq::mcp::Runtime>();
    } catch (...) {
        zyq::fatal("Failed building the Runtime");
    }
    return zyq::run_program([&] { return zyq::mcp::mcp_main(*runtime); });
}
