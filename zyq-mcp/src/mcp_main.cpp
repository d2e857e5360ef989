#include <cstdio>

#include "zyq/common/log.hpp"
#include "zyq/common/program.hpp"
#include "zyq/mcp/service.hpp"

namespace zyq::mcp {

Result<void, ErrorChain> mcp_main(Runtime& runtime) {
    // Standard output carries the protocol, so the log goes to standard error.
    if (!log::install({"zyq=warn", stderr, log::colors_from_env()})) fatal("Unable to install global subscriber");
    const McpServer server{ipc::DefaultPipe{}};
    auto served = serve(server, runtime, 0, 1);
    if (!served.ok()) return make_err(served.error().chain());
    return {};
}

}  // namespace zyq::mcp
