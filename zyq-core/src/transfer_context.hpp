#pragma once
// What a download hands its transfer, segmented or single stream: the resource as probed,
// where its bytes go, and what the transfer reports to.
#include "part_file.hpp"
#include "rate_limiter.hpp"
#include "zyq/common/cancellation.hpp"
#include "zyq/core/types.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/protocol/probe.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zyq::core {

struct TransferContext {
    const DownloadOptions& options;
    protocol::HttpClientPtr client;
    const protocol::ProbeInfo& probe;
    const ProgressSender* progress = nullptr;  // null: nothing is reported
    CancellationToken cancel{};                // the download's token
    std::filesystem::path part_path{};
    std::filesystem::path state_path{};        // the segmented transfer's resume state
    std::string file_name{};                   // the name its progress reports show
    std::shared_ptr<RateLimiter> limiter{};    // null: no speed limit
};

// What a transfer that succeeded hands back: the bytes in the part file, and that file still
// open, so that the caller checks and places the very file that was written.
struct Transferred {
    std::uint64_t bytes = 0;
    PartFile part;
};

}  // namespace zyq::core
