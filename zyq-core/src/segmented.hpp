#pragma once
// The segmented transfer: resume check or fresh plan, the part file at full size, one worker
// per unfinished segment, the state writer, and the end sequence with its final save.
#include "zyq/common/cancellation.hpp"
#include "zyq/common/result.hpp"
#include "part_file.hpp"
#include "transfer_context.hpp"
#include "zyq/core/types.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/protocol/probe.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zyq::core {

// The stored segment table when the part file `part` and the state file at `state_path`
// continue a download of `total` bytes from `final_url` (the URL without its password) with
// `etag` (or, when the probe gave none, with the same `last_modified`), the state written for
// this very part file; otherwise none.
std::optional<std::vector<SegmentState>> resumable_segments(const PartFile& part,
                                                            const std::filesystem::path& state_path,
                                                            const std::string& final_url, std::uint64_t total,
                                                            const std::optional<std::string>& etag,
                                                            const std::optional<std::string>& last_modified);

// The bytes a segmented download of `probe` would find already on disk (those the resumable
// state table counts); 0 when it would start afresh. The free-space check asks only for the rest.
std::uint64_t resumable_bytes(const protocol::ProbeInfo& probe, const PartFile& part,
                              const std::filesystem::path& state_path);

// What segment requests send as If-Range: the probe's strong ETag, else its Last-Modified.
std::optional<std::string> if_range_validator(const protocol::ProbeInfo& probe);

// Downloads the `probe.total_size` (> 0) bytes of `probe.final_url` into `part`, the part file
// claimed for this run, in parallel segments. Returns the downloaded-bytes count at the end,
// resumed bytes included, and the part file.
Result<Transferred, DownloadError> run_segments(const TransferContext& transfer, PartFile part);

}  // namespace zyq::core
