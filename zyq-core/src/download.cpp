#include "zyq/core/download.hpp"

#include "disk_space.hpp"
#include "engine_support.hpp"
#include "part_file.hpp"
#include "plan.hpp"
#include "segmented.hpp"
#include "single_stream.hpp"
#include "zyq/common/text.hpp"
#include "zyq/crypto/checksum.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/output_file.hpp"
#include "zyq/platform/paths.hpp"
#include "zyq/protocol/fetch.hpp"
#include "zyq/protocol/filename.hpp"
#include "zyq/protocol/ftp.hpp"
#include "zyq/platform/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <chrono>
#include <fcntl.h>
#include <span>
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

// The target at `path`, with the names of the files kept beside it.
Target target_at(std::filesystem::path path) {
    Target t;
    t.path = std::move(path);
    t.display_name = "download";
    if (auto last = platform::path_last_component(t.path); last && text::is_valid_utf8(*last)) t.display_name = *last;
    t.part_path = t.path.string() + ".zyq.part";
    t.state_path = t.path.string() + ".zyq.state";
    return t;
}

// The target for the probe's answer: inside the output folder under the server's name (or
// "download.bin"), else the output path itself.
Target choose_target(const DownloadOptions& options, const ProbeInfo& probe, bool output_is_dir) {
    if (!output_is_dir) return target_at(options.output);
    const bool usable = probe.file_name && plain_component(*probe.file_name);
    return target_at(options.output / target_name(usable ? *probe.file_name : std::string("download.bin"),
                                                  options.output, options.keep_paths));
}

// Takes the part file for this run (see PartFile::claim); another run's hold is told by the
// target it downloads. Where the file system gives no lock, the run goes on without one, and
// says so in one line on standard error.
Result<PartFile, DownloadError> claim_part_file(const Target& t) {
    auto part = PartFile::claim(t.part_path, t.path);
    if (part) {
        if (const auto& refused = part->lock_refused()) {
            const std::string line = "Warning: the part file " + text::from_utf8_lossy(t.part_path.native()) +
                                     " cannot be locked (" + refused->message() +
                                     "): another run of this output would not be stopped\n";
            (void)platform::write_all(STDERR_FILENO, line);
        }
        return std::move(part).value();
    }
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

// The FTP retrieval's output: the part file this run holds, emptied only once the server has
// accepted the retrieval and written from its first byte. The state file of an earlier run of
// this output goes before the part file is cut: it counts bytes that are about to be lost.
class PartFileSink final : public protocol::FtpSink {
public:
    PartFileSink(const PartFile& part, const Target& target) : part_(part), target_(target) {}

    Result<void, IoError> begin() override {
        if (::unlink(target_.state_path.c_str()) != 0 && errno != ENOENT)
            return make_err(IoError::last().at(target_.state_path));
        if (auto emptied = part_.set_len(0); !emptied) return make_err(named(std::move(emptied).error()));
        written_ = 0;
        return {};
    }
    Result<void, IoError> write(std::string_view data) override {
        if (auto w = part_.write_at(written_, std::span<const char>(data.data(), data.size())); !w)
            return make_err(named(std::move(w).error()));
        written_ += data.size();
        return {};
    }

private:
    IoError named(IoError e) const {
        return std::move(e).with_context("the part file " + text::from_utf8_lossy(target_.part_path.native()));
    }
    const PartFile& part_;
    const Target& target_;
    std::uint64_t written_ = 0;
};

// An FTP failure in the texts of the FTP steps: making the output is "create output failed".
DownloadError ftp_output_failed(const IoError& e) {
    return DownloadError::protocol(protocol::ProtocolError::other("create output failed: " + e.message()));
}

// Removes the part file `made` of a failed run that created it while it is still empty and
// still at the part path: a run that fails leaves no empty part file of its own behind.
void discard_if_empty(const Target& t, const PartFile& made) {
    auto st = made.status();
    if (!st || st->st_size != 0) return;
    made.remove_name(t.part_path);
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
    // A part file this run made goes again if the run fails before a byte is in it.
    std::optional<PartFile> made;
    if (part->created()) {
        if (auto copy = part->duplicate()) made.emplace(std::move(copy).value());
    }
    auto failed = [&](DownloadError e) -> Result<DownloadResult, DownloadError> {
        if (made) discard_if_empty(target, *made);
        return make_err(std::move(e));
    };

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
    if (!transferred) return failed(std::move(transferred).error());
    const std::uint64_t bytes = transferred->bytes;

    if (options.checksum) {
        publish_stage(sender, DownloadStatus::Verifying, target.display_name, probe.total_size.value_or(bytes), bytes);
        auto verified = verify_part_file(*options.checksum, transferred->part, target.part_path);
        if (!verified) return failed(std::move(verified).error());
    }
    if (auto placed = move_into_place(target, transferred->part); !placed) return failed(std::move(placed).error());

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

namespace zyq::core {

Result<std::uint64_t, DownloadError> ftp_download(const url::Url& url, const std::filesystem::path& target_path) {
    const Target target = target_at(target_path);
    // A device node, FIFO, socket or folder at the target is refused, never replaced.
    if (auto ok = platform::refuse_non_regular(target.path); !ok) return make_err(ftp_output_failed(ok.error()));
    auto claimed = claim_part_file(target);
    if (!claimed) {
        // Another run's hold in the words of the HTTP path; any other failure to take the part
        // file is the FTP step's own.
        const DownloadError& e = claimed.error();
        const auto* io = e.get<DownloadError::Io>();
        if (io && !io->error.code() && io->error.kind() == platform::IoErrorKind::WouldBlock)
            return make_err(std::move(claimed).error());
        return make_err(io ? ftp_output_failed(io->error) : std::move(claimed).error());
    }
    const PartFile part = std::move(claimed).value();

    PartFileSink sink(part, target);
    auto bytes = protocol::ftp_retrieve(url, sink);
    if (!bytes) {
        // Nothing was received: the part file this run made goes, one that was there stays as it was.
        if (part.created()) discard_if_empty(target, part);
        return make_err(DownloadError::protocol(std::move(bytes).error()));
    }
    if (auto placed = move_into_place(target, part); !placed) {
        const auto* io = placed.error().get<DownloadError::Io>();
        return make_err(io ? ftp_output_failed(io->error) : std::move(placed).error());
    }
    return *bytes;
}

}  // namespace zyq::core
