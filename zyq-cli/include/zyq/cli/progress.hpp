#pragma once
// The console line of an HTTP download's progress, and the size and speed texts.
#include "zyq/core/types.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace zyq::cli {

// "0 B" .. "1023 B", then "{:.2} KiB/MiB/GiB" (GiB is the largest unit).
std::string format_bytes(std::uint64_t bytes);
// format_bytes followed by "/s".
std::string format_speed(std::uint64_t bytes_per_second);

// The progress line of a snapshot ("\r{name} | {pct} | {done} / {total} | {speed} | conns: {n} |
// ETA: {eta}   "), or nothing for a status that shows no line (all but Downloading and Verifying).
std::optional<std::string> progress_line(const core::DownloadProgress& progress);

// Follows the progress channel until its sender is gone and every value has been handed out,
// writing the line of each snapshot it sees to `out` (flushed at once). Values published while
// it was busy are skipped in favour of the latest. Blocks; run it on a thread of its own.
void progress_task(core::ProgressReceiver receiver, std::FILE* out = stdout);

}  // namespace zyq::cli
