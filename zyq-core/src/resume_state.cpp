#include "resume_state.hpp"

#include "zyq/common/json_reader.hpp"
#include "zyq/common/json_writer.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/output_file.hpp"

#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace zyq::core {

// ---------------------------------------------------------------------------------------------
// Writer

void serialize_resume_state(const ResumeState& state, std::string& out) {
    json::Writer w(out);
    w.begin_object();
    w.key("url").string(state.url);
    w.key("total_bytes").optional_number(state.total_bytes);
    w.key("etag").optional_string(state.etag);
    w.key("last_modified").optional_string(state.last_modified);
    w.key("segments").begin_array();
    for (const auto& s : state.segments) {
        w.begin_object();
        w.key("index").number(s.index);
        w.key("start").number(s.start);
        w.key("end").number(s.end);
        w.key("downloaded").number(s.downloaded);
        w.key("completed").boolean(s.completed);
        w.end_object();
    }
    w.end_array();
    if (state.part_inode) w.key("part_inode").number(*state.part_inode);
    if (state.part_birth_ns) w.key("part_birth_ns").number(*state.part_birth_ns);
    w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

bool read_segment(json::Reader& r, SegmentState& seg) {
    static constexpr json::Reader::Field kFields[] = {{"index"}, {"start"}, {"end"}, {"downloaded"}, {"completed"}};
    return r.read_record("struct SegmentState", kFields, [&](std::size_t i) {
        switch (i) {
            case 0: return r.read_u32(seg.index);
            case 1: return r.read_u64(seg.start);
            case 2: return r.read_u64(seg.end);
            case 3: return r.read_u64(seg.downloaded);
            default: return r.read_bool(seg.completed);
        }
    });
}

bool read_segments(json::Reader& r, std::vector<SegmentState>& out) {
    if (!r.begin_array("a sequence")) return false;
    for (;;) {
        const auto step = r.next_element();
        if (step == json::Reader::Step::Failed) return false;
        if (step == json::Reader::Step::End) return r.end_array();
        if (!read_segment(r, out.emplace_back())) return false;
    }
}

}  // namespace

Result<ResumeState, ResumeStateError> deserialize_resume_state(std::string_view bytes) {
    static constexpr json::Reader::Field kFields[] = {
        {"url"}, {"total_bytes", false}, {"etag", false}, {"last_modified", false}, {"segments"},
        {"part_inode", false, false}, {"part_birth_ns", false, false},
    };
    json::Reader r(bytes);
    ResumeState st;
    const bool ok = r.read_record("struct ResumeState", kFields, [&](std::size_t i) {
        switch (i) {
            case 0: return r.read_string(st.url);
            case 1: return r.read_optional_u64(st.total_bytes);
            case 2: return r.read_optional_string(st.etag);
            case 3: return r.read_optional_string(st.last_modified);
            case 4: return read_segments(r, st.segments);
            case 5: return r.read_u64(st.part_inode.emplace());
            default: return r.read_u64(st.part_birth_ns.emplace());
        }
    });
    if (!ok || !r.finish()) return make_err(r.take_error());
    return st;
}

// ---------------------------------------------------------------------------------------------
// Soundness of a stored table and the file write

bool segments_are_sound(const std::vector<SegmentState>& segments, std::uint64_t total) {
    if (segments.empty() || total == 0) return false;
    std::uint64_t next_start = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const SegmentState& s = segments[i];
        if (s.index != i) return false;
        // `end` below `total` also keeps `end + 1` from wrapping.
        if (s.start != next_start || s.start > s.end || s.end >= total) return false;
        const std::uint64_t len = s.end - s.start + 1;
        if (s.downloaded > len) return false;
        if (s.completed && s.downloaded != len) return false;
        next_start = s.end + 1;
    }
    return next_start == total;
}

Result<void, platform::IoError> write_resume_state_file(const std::filesystem::path& path, std::string_view bytes) {
    // A link planted at the path is not followed, and a file that another user could read
    // (one from before, or made by someone else) is made owner-only before anything is written.
    struct stat st {};
    auto fd = platform::open_output_file(path, 0, 0600, &st);
    if (!fd) return make_err(std::move(fd).error());
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd->get(), 0600) != 0) return make_err(platform::IoError::last());
    // Written over in place, never truncated to empty first: ext4 flushes a file that was cut to
    // zero when it is closed, and the unlink at the end of the download would then wait for that
    // disk write. Nor is it cut to a shorter length afterwards: between the write and the cut the
    // file would end in the tail of the older, longer text, which no reader accepts, and a kill
    // there would lose every byte the file records. A shorter text is padded with spaces to the
    // old length instead, which readers skip, so the file is a whole record at every moment.
    const std::uint64_t old_size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (old_size > bytes.size()) {
        std::string padded;
        padded.reserve(old_size);
        padded.append(bytes);
        padded.append(old_size - bytes.size(), ' ');
        if (auto w = platform::pwrite_all(fd->get(), padded.data(), padded.size(), 0); !w) return w;
    } else if (auto w = platform::pwrite_all(fd->get(), bytes.data(), bytes.size(), 0); !w) {
        return w;
    }
    return fd->close();
}

void save_resume_state(const std::filesystem::path& path, const ResumeState& state) {
    std::string bytes;
    bytes.reserve(128);
    serialize_resume_state(state, bytes);
    (void)write_resume_state_file(path, bytes);
}

}  // namespace zyq::core
