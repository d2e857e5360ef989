#pragma once
// The download engine's shared records: the request, segment records, progress snapshots,
// the success record and the engine's error.
#include "zyq/common/error_base.hpp"
#include "zyq/common/watch.hpp"
#include "zyq/crypto/checksum.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/protocol/error.hpp"
#include "zyq/url/url.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace zyq::core {

// The minimum segment size used wherever `min_segment_size` is 0 (256 KiB).
inline constexpr std::uint64_t kDefaultMinSegmentSize = 262144;

// How long a transfer may receive nothing before its attempt ends as stalled. Time that the
// speed limit holds the transfer back does not count.
inline constexpr std::chrono::milliseconds kStallLimit{60'000};

using crypto::ChecksumAlgorithm;
using crypto::ChecksumError;

// The digest a finished download must match. `expected` is kept exactly as the caller gave it.
struct ChecksumSpec {
    ChecksumAlgorithm algorithm = ChecksumAlgorithm::Sha256;
    std::string expected;
    bool operator==(const ChecksumSpec&) const = default;
};

// The request handed to the engine.
struct DownloadOptions {
    url::Url url;                                   // placeholder until the caller sets it
    std::filesystem::path output = "download";      // target file, or an existing folder
    std::uint32_t connections = 8;                  // 0 acts as 1
    std::uint64_t min_segment_size = kDefaultMinSegmentSize;  // 0 means the default
    std::uint64_t speed_limit = 0;                  // bytes per second; 0 = no limit
    std::optional<ChecksumSpec> checksum;
    std::uint32_t max_retries = 5;                  // at most 1 + max_retries attempts
    std::chrono::milliseconds stall_limit = kStallLimit;  // tests lower it
    // Files that this run must not replace (a batch's earlier downloads). A name from the server
    // that lands on one of them gets " (1)", " (2)", ... before its extension instead. Not
    // owned: the set must outlive the download (none when null).
    const std::set<std::filesystem::path>* keep_paths = nullptr;
};

// One byte range of a segmented download. `end` is inclusive; `downloaded` counts from `start`.
struct SegmentState {
    std::uint32_t index = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t downloaded = 0;
    bool completed = false;
    bool operator==(const SegmentState&) const = default;
};

enum class DownloadStatus : std::uint8_t {
    Pending,
    Connecting,
    Downloading,
    Paused,
    Verifying,
    Completed,
};

// How often a running download publishes a progress snapshot; a segmented one rewrites its
// state file on the same ticks.
inline constexpr std::chrono::milliseconds kProgressPeriod{200};

// One progress snapshot. The default value is the channel's first value.
struct DownloadProgress {
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> eta_secs;
    std::string file_name;
    std::vector<SegmentState> segments;
    DownloadStatus status = DownloadStatus::Pending;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t speed_bps = 0;
    std::uint32_t connections = 0;
    bool operator==(const DownloadProgress&) const = default;
};

using ProgressSender = WatchSender<DownloadProgress>;
using ProgressReceiver = WatchReceiver<DownloadProgress>;

// What a successful download returns.
struct DownloadResult {
    std::filesystem::path path;
    std::chrono::nanoseconds elapsed{0};
    std::uint64_t bytes = 0;
    std::uint64_t avg_speed_bps = 0;
    std::uint32_t connections = 0;
};

// The alternatives of DownloadError.
struct DownloadErrorCases {
    struct Protocol { protocol::ProtocolError error; };
    struct Io { platform::IoError error; };
    struct Checksum { crypto::ChecksumError error; };
    struct InsufficientDiskSpace { std::uint64_t required; std::uint64_t available; };
    struct Paused {};
    struct Failed { std::string text; };
    using Variant = std::variant<Protocol, Io, Checksum, InsufficientDiskSpace, Paused, Failed>;
};

class DownloadError : public ErrorBase<DownloadError, DownloadErrorCases> {
public:
    using ErrorBase::ErrorBase;
    static DownloadError protocol(protocol::ProtocolError e) { return DownloadError(Protocol{std::move(e)}); }
    static DownloadError io(platform::IoError e) { return DownloadError(Io{std::move(e)}); }
    static DownloadError checksum(crypto::ChecksumError e) { return DownloadError(Checksum{std::move(e)}); }
    static DownloadError insufficient_disk_space(std::uint64_t required, std::uint64_t available) {
        return DownloadError(InsufficientDiskSpace{required, available});
    }
    static DownloadError paused() { return DownloadError(Paused{}); }
    static DownloadError failed(std::string text) { return DownloadError(Failed{std::move(text)}); }

    // The one-line text, e.g. "download paused"; the front end shows it as a message-only chain.
    std::string message() const;
    // `Protocol(..)`, `Io(..)`, `Checksum(..)`, `InsufficientDiskSpace { required: 1, available: 0 }`,
    // `Paused`, `Failed("..")`: the form in the segment retry warning.
    std::string debug() const;
};

}  // namespace zyq::core
