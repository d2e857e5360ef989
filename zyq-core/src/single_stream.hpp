#pragma once
// The single-stream transfer: the whole body in one GET, for servers that give no size or
// serve no ranges.
#include "part_file.hpp"
#include "transfer_context.hpp"
#include "zyq/common/result.hpp"
#include "zyq/core/types.hpp"

#include <cstdint>

namespace zyq::core {

// Fetches the whole body of `probe.final_url` into `part`, the part file claimed for this run,
// emptied at every attempt, with at most 1 + `options.max_retries` attempts. Returns the bytes
// of the successful attempt and the part file it wrote.
Result<Transferred, DownloadError> run_single_stream(const TransferContext& transfer, PartFile part);

}  // namespace zyq::core
