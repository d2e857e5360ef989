#pragma once
// The resume-state file kept beside the part file of a segmented download: what is already
// on disk, so that a later run can continue where this one stopped.
#include "zyq/common/json_reader.hpp"
#include "zyq/common/result.hpp"
#include "zyq/core/types.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/url/url.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyq::core {

struct ResumeState {
    std::string url;  // the final URL's text without its password (see resume_state_url)
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::vector<SegmentState> segments;
    // The inode number of the part file the segments were written to; absent in the files of
    // older builds. Written after the five keys above, which older readers skip as unknown.
    std::optional<std::uint64_t> part_inode;
    // The part file's birth time in nanoseconds since the epoch, where the file system reports
    // one: it tells a new file from a deleted one whose inode number it was given. Written after
    // `part_inode`; absent in the files of older builds and where no birth time is known.
    std::optional<std::uint64_t> part_birth_ns;
    bool operator==(const ResumeState&) const = default;
};

// The URL text stored in, and compared against, the state file: the URL without its password,
// so that no password is ever written to disk.
inline std::string resume_state_url(const url::Url& final_url) { return final_url.redacted(); }

// Why a state file could not be read: the JSON reader's error. No caller shows it; it only
// means "plan afresh".
using ResumeStateError = json::JsonError;

// Appends the compact JSON form of `state` to `out`: keys in field order, every key written
// (absent values as null) but `part_inode` and `part_birth_ns`, which are left out when absent, no
// white space, no line feed at the end.
void serialize_resume_state(const ResumeState& state, std::string& out);

// Reads a state file strictly: one JSON object (or a five-element array in field order), no
// byte-order mark, no duplicate known keys, unsigned integers only (no sign, fraction or
// exponent, within range), unknown keys skipped at any depth. Syntax and types only. A
// `part_inode` or `part_birth_ns` that is not one unsigned integer fails the read: a state whose
// part file cannot be told is not resumed.
Result<ResumeState, ResumeStateError> deserialize_resume_state(std::string_view bytes);

// Whether a stored segment table describes a file of `total` bytes soundly: indexes 0..n-1 in
// order, contiguous from byte 0 to total-1, start <= end, `downloaded` within the segment's
// length, and `completed` only when fully downloaded. An empty table is not sound.
bool segments_are_sound(const std::vector<SegmentState>& segments, std::uint64_t total);

// Replaces the content of the state file with `bytes` in one write over the old content
// (created with mode 0600 when missing). A text shorter than the file is followed by spaces up
// to the file's length, so that the file never holds a torn record.
Result<void, platform::IoError> write_resume_state_file(const std::filesystem::path& path, std::string_view bytes);

// Serialises `state` and writes it to the state file at `path`. A failed write is ignored: the
// state file only saves refetching, and the next save tries again.
void save_resume_state(const std::filesystem::path& path, const ResumeState& state);

}  // namespace zyq::core
