#include <cstdio>

#include "zyq/common/log.hpp"
#include "zyq/common/program.hpp"
#include "zyq/ipc/runtime.hpp"
#include "zyq/mcp/service.hpp"
#include "zyq/platform/fd.hpp"

// No command line: whatever arguments come are ignored.
int main() {
    // Every tool call in progress holds a socket to the application.
    zyq::platform::raise_open_file_limit();
    // Standard output carries the protocol, so the log goes to standard error. The pool starts
    // inside, under the program's logger and fatal stop, and is joined once mcp_main returns.
    return zyq::run_program({"zyq=warn", stderr, zyq::log::colors_from_env()}, [] {
        const auto runtime = zyq::ipc::Runtime::start_or_die();
        return zyq::mcp::mcp_main(*runtime);
    });
}
