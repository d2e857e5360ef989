#pragma once
// The engine's entry for one HTTP or HTTPS download, and its single-stream transfer.
#include "zyq/common/cancellation.hpp"
#include "zyq/common/result.hpp"
#include "zyq/core/rate_limiter.hpp"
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

// Fetches the whole body of `probe.final_url` into `part_path`, emptied at every attempt, with
// at most 1 + `options.max_retries` attempts. Returns the bytes of the successful attempt.
Result<std::uint64_t, DownloadError> run_single_stream(const DownloadOptions& options,
                                                       const protocol::HttpClient& client,
                                                       const protocol::ProbeInfo& probe,
                                                       const ProgressSender* progress, const CancellationToken& cancel,
                                                       const std::filesystem::path& part_path,
                                                       const std::string& display_name,
                                                       const std::shared_ptr<RateLimiter>& limiter);

// The last component of a path ("b" for "a/b" and "a/b/"), none for "", "/", "." and "..".
std::optional<std::string> path_last_component(const std::filesystem::path& path);

}  // namespace zyq::core
