#include "zyq/core/download.hpp"

#include "disk_space.hpp"
#include "engine_support.hpp"
#include "part_file.hpp"
#include "plan.hpp"
#include "segmented.hpp"
#include "single_stream.hpp"
#include "zyq/common/text.hpp"
#include "zyq/crypto/checksum.hpp"
#include "zyq/platform/output_file.hpp"
#include "zyq/platform/paths.hpp"
#include "zyq/protocol/fetch.hpp"
#include "zyq/protocol/filename.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace zyq::core {

using platform::IoError;
using protocol::ProbeInfo;
using Clock = std::chrono::steady_clock;

namespace {

bool is_existing_dir(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// A name from the server that is one plain component (it cannot lead out of the folder).
bool plain_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The longest name whose part and state files (".zyq.state" being the longer suffix) still fit.
constexpr std::size_t kMaxTargetNameBytes = protocol::kMaxFileNameBytes - std::string_view(".zyq.state").size();

// The file name inside `folder` for a name from the server: shortened to fit the file system,
// and numbered when it would replace a file this run must keep.
std::string target_name(const std::string& name, const std::filesystem::path& folder,
                        const std::set<std::filesystem::path>* keep_paths) {
    std::string fitted = protocol::shorten_file_name(name, kMaxTargetNameBytes);
    if (keep_paths == nullptr) return fitted;
    const auto& keep = *keep_paths;
    if (!keep.contains(folder / fitted)) return fitted;
    for (unsigned n = 1;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        // Room for the number is made by shortening the name further, never by going past the limit.
        std::string candidate = protocol::numbered_file_name(
            protocol::shorten_file_name(name, kMaxTargetNameBytes - suffix.size()), n);
        if (!keep.contains(folder / candidate)) return candidate;
    }
}

IoError io_from(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

std::string preliminary_name(const DownloadOptions& options, bool output_is_dir) {
    if (!output_is_dir) {
        if (auto last = platform::path_last_component(options.output); last && text::is_valid_utf8(*last)) return *last;
    }
    if (auto from_url = protocol::filename_from_url(options.url)) return *from_url;
    return "download";
}

// Where a download goes: the target, the name shown for it, and the files kept beside it while
// it runs.
struct Target {
    std::filesystem::path path;
    std::string display_name;
    std::filesystem::path part_path;
    std::filesystem::path state_path;
};

// The target for the probe's answer: inside the output folder under the server's name (or
// "download.bin"), else the output path itself.
Target choose_target(const DownloadOptions& options, const ProbeInfo& probe, bool output_is_dir) {
    Target t;
    if (output_is_dir) {
        const bool usable = probe.file_name && plain_component(*probe.file_name);
        t.path = options.output / target_name(usable ? *probe.file_name : std::string("download.bin"), options.output,
                                              options.keep_paths);
    } else {
        t.path = options.output;
    }
    t.display_name = "download";
    if (auto last = platform::path_last_component(t.path); last && text::is_valid_utf8(*last)) t.display_name = *last;
    t.part_path = t.path.string() + ".zyq.part";
    t.state_path = t.path.string() + ".zyq.state";
    return t;
}

// Takes the part file for this run (see PartFile::claim); another run's hold is told by the
// target it downloads.
Result<PartFile, DownloadError> claim_part_file(const Target& t) {
    auto part = PartFile::claim(t.part_path, t.path);
    if (part) return std::move(part).value();
    const IoError& e = part.error();
    if (!e.code() && e.kind() == platform::IoErrorKind::WouldBlock)
        return make_err(DownloadError::io(IoError::custom(
            platform::IoErrorKind::WouldBlock, "another run is downloading " + text::from_utf8_lossy(t.path.native()))));
    return make_err(part_file_error(std::move(part).error(), t.part_path));
}

// Makes the target's folder when needed, checks that nothing but a regular file stands at the
// target and that the disk has room for the bytes still to come, and claims the part file.
Result<PartFile, DownloadError> prepare_target(const Target& t, const ProbeInfo& probe, bool output_is_dir) {
    // A target inside the folder that was just seen to exist needs no folder made.
    if (auto parent = platform::path_parent(t.path.string()); !output_is_dir && parent && !parent->empty()) {
        std::error_code ec;
        std::filesystem::create_directories(*parent, ec);
        if (ec)
            return make_err(DownloadError::io(
                io_from(ec).with_context("the folder " + text::from_utf8_lossy(*parent) + " cannot be made")));
    }
    // A device node, FIFO, socket or folder at the target is refused before any byte is
    // fetched, never removed to make room (as root, `-o /dev/null` would delete the node).
    if (auto ok = platform::refuse_non_regular(t.path); !ok) return make_err(DownloadError::io(std::move(ok).error()));
    // A part file that is there may be resumed: it is claimed before its state file is read.
    // One that is not is created only once the disk is known to have room.
    std::optional<PartFile> part;
    struct stat st{};
    if (::lstat(t.part_path.c_str(), &st) == 0) {
        auto claimed = claim_part_file(t);
        if (!claimed) return make_err(std::move(claimed).error());
        part.emplace(std::move(claimed).value());
    }
    if (probe.total_size) {
        // A resumable part file already holds some of the bytes: only the rest needs room.
        const std::uint64_t resumable = part ? resumable_bytes(probe, *part, t.state_path) : 0;
        const std::uint64_t needed = *probe.total_size - std::min(*probe.total_size, resumable);
        if (auto space = check_disk_space(t.path, needed); !space) return make_err(std::move(space).error());
    }
    if (part) return std::move(*part);
    return claim_part_file(t);
}

// A progress report outside the transfer: connecting, verifying, completed.
void publish_stage(const ProgressSender* sender, DownloadStatus status, const std::string& file_name,
                   std::optional<std::uint64_t> total, std::uint64_t downloaded = 0, std::uint64_t speed = 0) {
    DownloadProgress p;
    p.status = status;
    p.file_name = file_name;
    p.total_bytes = total;
    if (status != DownloadStatus::Connecting) p.eta_secs = 0;  // the transfer is over: nothing left to wait for
    p.downloaded_bytes = downloaded;
    p.speed_bps = speed;
    publish_progress(sender, std::move(p));
}

// Computed through the descriptor that wrote the file: what is checked is what gets placed,
// whatever stands at the part path by now.
Result<void, DownloadError> verify_part_file(const ChecksumSpec& checksum, const PartFile& written,
                                             const std::filesystem::path& part_path) {
    try {
        auto verified = written.verify_checksum(checksum.expected, checksum.algorithm);
        if (!verified) {
            // A read of the part file that failed names it.
            if (const auto* io = verified.error().get<crypto::ChecksumError::Io>())
                return make_err(DownloadError::checksum(crypto::ChecksumError(crypto::ChecksumError::Io{
                    platform::IoError(io->error).with_context("the part file " +
                                                               text::from_utf8_lossy(part_path.native()))})));
            return make_err(DownloadError::checksum(std::move(verified).error()));
        }
    } catch (const std::exception& e) {
        return make_err(DownloadError::failed(task_failure_text(next_task_id(), e.what())));
    }
    return {};
}

// Renames the finished part file to the target and removes the state file, the part file still
// held.
Result<void, DownloadError> move_into_place(const Target& t, const PartFile& written) {
    // The folder may be shared: whatever another process put at the part path is not the
    // download, and neither it nor the target is touched.
    auto placed = written.check_still_at(t.part_path);
    // Checked again: something else may stand at the target by now. Only a regular file or a
    // link is replaced, never a node or a folder.
    if (placed) placed = platform::refuse_non_regular(t.path);
    if (placed) placed = written.place(t.part_path, t.path);
    if (!placed) {
        // Once the part path names another file (or none), the state file goes: the bytes it
        // records were written to the file that was replaced, and a run that trusted it would
        // take them from the one there now.
        if (!written.check_still_at(t.part_path)) (void)::unlink(t.state_path.c_str());
        return make_err(DownloadError::io(std::move(placed).error().with_context(
            "the part file " + text::from_utf8_lossy(t.part_path.native()) + " cannot be moved to " +
            text::from_utf8_lossy(t.path.native()))));
    }
    (void)::unlink(t.state_path.c_str());
    return {};
}

}  // namespace

Result<DownloadResult, DownloadError> download_file(DownloadOptions options, protocol::HttpClientPtr client,
                                                    CancellationToken cancel,
                                                    std::optional<ProgressSender> progress) {
    const auto start = Clock::now();
    const ProgressSender* sender = progress ? &*progress : nullptr;
    // Looked at once: the name shown while connecting and the target follow the same answer.
    const bool output_is_dir = is_existing_dir(options.output);

    publish_stage(sender, DownloadStatus::Connecting, preliminary_name(options, output_is_dir), std::nullopt);
    if (cancel.is_cancelled()) return make_err(DownloadError::paused());
    // A digest that cannot match anything is refused before a byte is downloaded.
    if (options.checksum) {
        auto format = crypto::normalise_checksum(options.checksum->expected, options.checksum->algorithm);
        if (!format) return make_err(DownloadError::checksum(std::move(format).error()));
    }

    auto probed = protocol::probe_url(*client, options.url, &cancel, options.stall_limit);
    if (!probed) {
        if (cancel.is_cancelled()) return make_err(DownloadError::paused());
        return make_err(DownloadError::protocol(std::move(probed).error()));
    }
    if (cancel.is_cancelled()) return make_err(DownloadError::paused());
    const ProbeInfo& probe = *probed;

    const Target target = choose_target(options, probe, output_is_dir);
    auto part = prepare_target(target, probe, output_is_dir);
    if (!part) return make_err(std::move(part).error());

    TransferContext transfer{.options = options,
                             .client = client,
                             .probe = probe,
                             .progress = sender,
                             .cancel = cancel,
                             .part_path = target.part_path,
                             .state_path = target.state_path,
                             .file_name = target.display_name};
    if (options.speed_limit > 0) transfer.limiter = std::make_shared<RateLimiter>(options.speed_limit);
    Result<Transferred, DownloadError> transferred =
        (probe.resumable && probe.total_size && *probe.total_size > 0)
            ? run_segments(transfer, std::move(part).value())
            : run_single_stream(transfer, std::move(part).value());
    if (!transferred) return make_err(std::move(transferred).error());
    const std::uint64_t bytes = transferred->bytes;

    if (options.checksum) {
        publish_stage(sender, DownloadStatus::Verifying, target.display_name, probe.total_size.value_or(bytes), bytes);
        auto verified = verify_part_file(*options.checksum, transferred->part, target.part_path);
        if (!verified) return make_err(std::move(verified).error());
    }
    if (auto placed = move_into_place(target, transferred->part); !placed) return make_err(std::move(placed).error());

    DownloadResult result;
    result.path = target.path;
    result.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    result.bytes = bytes;
    result.avg_speed_bps = average_speed_bps(bytes, result.elapsed);
    result.connections =
        reported_connection_count(probe.resumable, bytes, options.connections, options.min_segment_size);
    publish_stage(sender, DownloadStatus::Completed, target.display_name, bytes, bytes, result.avg_speed_bps);
    return result;
}

}  // namespace zyq::core
