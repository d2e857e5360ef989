#pragma once
// The engine's entry for one HTTP or HTTPS download.
#include "zyq/common/cancellation.hpp"
#include "zyq/common/result.hpp"
#include "zyq/core/types.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/protocol/probe.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zyq::core {

// Probes `options.url`, settles the target, checks the free space, transfers the bytes (in
// segments when the size is known, above 0 and ranges are served, else in one stream),
// verifies the checksum and moves the part file into place. Publishes Connecting, the transfer's
// snapshots, Verifying (with a checksum) and Completed. Drops `progress` when it returns. On any
// error the part file (and the state file) stay for a later run.
Result<DownloadResult, DownloadError> download_file(DownloadOptions options, protocol::HttpClientPtr client,
                                                    CancellationToken cancel,
                                                    std::optional<ProgressSender> progress);

}  // namespace zyq::core
