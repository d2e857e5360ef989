/*
 * Runs the service on descriptors 0 and 1 over the default pipe, and returns any failure as its
 * error chain.
 */
#include "zyq/mcp/service.hpp"

namespace zyq::mcp {

Result<void, ErrorChain> mcp_main(ipc::Runtime& runtime) {
    const McpServer server{ipc::DefaultPipe{}};
    auto served = serve(server, runtime, 0, 1);
    if (!served.ok()) return make_err(served.error().chain());
    return {};
}

}  // namespace zyq::mcp
