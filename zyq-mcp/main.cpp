#include <malloc.h>

#include <cstdio>

#include "zyq/common/log.hpp"
#include "zyq/common/program.hpp"
#include "zyq/ipc/runtime.hpp"
#include "zyq/mcp/service.hpp"
#include "zyq/platform/fd.hpp"

// No command line: whatever arguments come are ignored.
int main() {
    // A line or an answer of a megabyte or more gets a mapping of its own, given back to the
    // system once freed: glibc would otherwise raise this threshold to 32 MiB after the first
    // such buffer, and the pool threads' arenas would keep what they freed, far beyond the bytes
    // the service lets be in flight.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // Every tool call in progress holds a socket to the application.
    zyq::platform::raise_open_file_limit();
    // Standard output carries the protocol, so the log goes to standard error. The pool starts
    // inside, under the program's logger and fatal stop, and is joined once mcp_main returns.
    return zyq::run_program({"zyq=warn", stderr, zyq::log::colors_from_env()}, [] {
        const auto runtime = zyq::ipc::Runtime::start_or_die();
        return zyq::mcp::mcp_main(*runtime);
    });
}
