#pragma once
// The single-stream transfer: the whole body in one GET, for servers that give no size or
// serve no ranges.
#include "transfer_context.hpp"
#include "zyq/common/result.hpp"
#include "zyq/core/types.hpp"

#include <cstdint>

namespace zyq::core {

// Fetches the whole body of `probe.final_url` into the part file, emptied at every attempt, with
// at most 1 + `options.max_retries` attempts. Returns the bytes of the successful attempt and
// the part file it wrote.
Result<Transferred, DownloadError> run_single_stream(const TransferContext& transfer);

}  // namespace zyq::core
