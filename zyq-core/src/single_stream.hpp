#pragma once
// The single-stream transfer: the whole body in one GET, for servers that give no size or
// serve no ranges.
#include "rate_limiter.hpp"
#include "zyq/common/cancellation.hpp"
#include "zyq/common/result.hpp"
#include "zyq/core/types.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/protocol/probe.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zyq::core {

// Fetches the whole body of `probe.final_url` into `part_path`, emptied at every attempt, with
// at most 1 + `options.max_retries` attempts. Returns the bytes of the successful attempt.
Result<std::uint64_t, DownloadError> run_single_stream(const DownloadOptions& options,
                                                       const protocol::HttpClient& client,
                                                       const protocol::ProbeInfo& probe,
                                                       const ProgressSender* progress, const CancellationToken& cancel,
                                                       const std::filesystem::path& part_path,
                                                       const std::string& display_name,
                                                       const std::shared_ptr<RateLimiter>& limiter);

}  // namespace zyq::core
