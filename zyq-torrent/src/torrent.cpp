#include "zyq/torrent/torrent.hpp"

#include "zyq/common/text.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/protocol/fetch.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/url/url.hpp"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

namespace lt = libtorrent;

namespace zyq::torrent {

bool is_magnet(std::string_view text) {
    return text::trim_start(text).starts_with("magnet:?") && text.find("xt=urn:btih:") != std::string_view::npos;
}

bool is_torrent_url(std::string_view text) {
    constexpr std::string_view suffix = ".torrent";
    return text.size() >= suffix.size() && text::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::string TorrentError::message() const {
    if (auto* e = get<InvalidSource>()) return fmt::format("invalid magnet or torrent source: {}", e->text);
    return fmt::format("torrent session error: {}", std::get<Session>(variant()).engine.text());
}

ErrorChain TorrentError::chain() const {
    if (auto* e = get<Session>()) return e->engine.wrapped_by(message());
    return ErrorChain(message());
}

TorrentSession::TorrentSession(std::unique_ptr<lt::session> engine, std::filesystem::path download_dir)
    : engine_(std::move(engine)), download_dir_(std::move(download_dir)) {}

// lt::session's destructor stops the engine and waits for its disk writes.
TorrentSession::~TorrentSession() = default;

TorrentHandle::TorrentHandle(TorrentSessionPtr session, const lt::torrent_handle& handle)
    : session_(std::move(session)), handle_(std::make_unique<lt::torrent_handle>(handle)) {}

TorrentHandle::~TorrentHandle() = default;

namespace {

// A file of the torrent as it lies on disk: its path under the download folder and its length.
struct StoredFile {
    std::string path;
    std::int64_t size = 0;
};

// The torrent's files that are stored as files: pad files are never written, and a link the
// torrent itself declares is the engine's to make.
std::vector<StoredFile> stored_files(const lt::torrent_info& info, const std::string& save_path) {
    const lt::file_storage& files = info.files();
    std::vector<StoredFile> out;
    for (lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i) || (files.file_flags(i) & lt::file_storage::flag_symlink)) continue;
        out.push_back(StoredFile{files.file_path(i, save_path), files.file_size(i)});
    }
    return out;
}

std::string io_text(const std::string& path, std::string_view what) {
    return fmt::format("I/O error: {}: {}", text::from_utf8_lossy(path), what);
}

std::string io_text(const std::string& path, const platform::IoError& e) { return io_text(path, e.message()); }

bool checking(lt::torrent_status::state_t state) {
    return state == lt::torrent_status::checking_files || state == lt::torrent_status::checking_resume_data;
}

// Removes a symbolic link standing at a file's path, so that the engine creates the file
// there instead of writing into what the link points at. Returns whether one was removed.
Result<bool, std::string> remove_links(const std::vector<StoredFile>& files) {
    bool removed = false;
    for (const StoredFile& f : files) {
        struct stat st{};
        if (::lstat(f.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (::unlink(f.path.c_str()) != 0 && errno != ENOENT)
            return make_err(io_text(f.path, "cannot remove the link there: " + platform::IoError::last().message()));
        removed = true;
    }
    return removed;
}

// Takes the exclusive lock on `f` that marks the run writing this torrent's files, creating
// the file and its folders when they are missing, as the engine would to write it. Another
// run's lock fails the run with the torrent's path named; a file that cannot be opened or
// locked for any other reason is left to the engine, which reports its own errors, and the
// run goes on without the lock.
Result<platform::UniqueFd, std::string> lock_first_file(const StoredFile& f, const std::string& torrent_path) {
    constexpr int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    auto fd = platform::open_fd(f.path, flags, 0666);
    if (!fd && fd.error().kind() == platform::IoErrorKind::NotFound) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(f.path).parent_path(), ec);
        if (!ec) fd = platform::open_fd(f.path, flags, 0666);
    }
    if (!fd) return platform::UniqueFd();
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK)
            return make_err("I/O error: another run is downloading " + text::from_utf8_lossy(torrent_path));
        return platform::UniqueFd();
    }
    return std::move(fd).value();
}

// Cuts a file longer than the torrent says to its length, through a descriptor that does not
// follow a link; anything but a regular file of at least that length is refused.
Result<void, std::string> cut_to_length(const StoredFile& f) {
    struct stat st{};
    if (::lstat(f.path.c_str(), &st) != 0) {
        // The engine may leave an empty file of the torrent uncreated.
        if (errno == ENOENT && f.size == 0) return {};
        return make_err(io_text(f.path, platform::IoError::last()));
    }
    if (!S_ISREG(st.st_mode)) return make_err(io_text(f.path, "not a regular file"));
    if (st.st_size < f.size)
        return make_err(io_text(f.path, fmt::format("holds {} bytes, the torrent {}", st.st_size, f.size)));
    if (st.st_size == f.size) return {};
    auto fd = platform::open_fd(f.path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) return make_err(io_text(f.path, fd.error()));
    if (::fstat(fd->get(), &st) != 0) return make_err(io_text(f.path, platform::IoError::last()));
    if (!S_ISREG(st.st_mode)) return make_err(io_text(f.path, "not a regular file"));
    if (st.st_size > f.size && ::ftruncate(fd->get(), f.size) != 0)
        return make_err(io_text(f.path, platform::IoError::last()));
    return {};
}

}  // namespace

TorrentStats TorrentHandle::stats() {
    TorrentStats stats;
    lt::torrent_status st;
    try {
        st = handle_->status();
    } catch (const std::exception& e) {
        stats.error = e.what();
        return stats;
    }
    if (st.errc) stats.error = st.errc.message();
    stats.bytes_done = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted_done, 0));
    stats.total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted, 0));
    if (stats.error) return stats;

    try {
        switch (phase_) {
        case Phase::Preparing: {
            // The metadata known and the files checked: nothing is written before this point.
            if (!st.has_metadata || checking(st.state)) return stats;
            auto info = handle_->torrent_file();
            if (!info) return stats;
            const std::string save_path = session_->download_dir().string();
            const std::vector<StoredFile> files = stored_files(*info, save_path);
            auto removed = remove_links(files);
            if (!removed) {
                stats.error = std::move(removed).error();
                return stats;
            }
            if (!files.empty()) {
                const std::string torrent_path = (std::filesystem::path(save_path) / info->name()).string();
                auto locked = lock_first_file(files.front(), torrent_path);
                if (!locked) {
                    stats.error = std::move(locked).error();
                    return stats;
                }
                lock_ = std::move(locked).value();
            }
            // Pieces found through a link are not in the folder: check again, which also
            // makes the engine drop the files it had open.
            if (*removed) handle_->force_recheck();
            handle_->unset_flags(lt::torrent_flags::upload_mode);
            phase_ = Phase::Downloading;
            return stats;
        }
        case Phase::Downloading: {
            if (!st.is_finished) return stats;
            auto info = handle_->torrent_file();
            if (!info) return stats;
            for (const StoredFile& f : stored_files(*info, session_->download_dir().string())) {
                auto cut = cut_to_length(f);
                if (!cut) {
                    stats.error = std::move(cut).error();
                    return stats;
                }
            }
            phase_ = Phase::Complete;
            stats.finished = true;
            return stats;
        }
        case Phase::Complete:
            stats.finished = st.is_finished;
            return stats;
        }
    } catch (const std::exception& e) {
        stats.error = e.what();
    }
    return stats;
}

namespace {

ErrorChain engine_error(const lt::error_code& ec) { return ErrorChain(ec.message()); }

ErrorChain exception_error(const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) return ErrorChain(se->code().message());
    return ErrorChain(e.what());
}

Result<TorrentSessionPtr, TorrentError> start_with(const TorrentOptions& options, lt::settings_pack settings) {
    try {
        lt::session_params params(std::move(settings));
        auto engine = std::make_unique<lt::session>(std::move(params));
        return std::make_shared<TorrentSession>(std::move(engine), options.output_dir);
    } catch (const std::exception& e) {
        return make_err(TorrentError::session(exception_error(e)));
    }
}

ErrorChain too_large_error() {
    return ErrorChain(fmt::format("torrent file is larger than {} bytes", kMaxTorrentFileBytes));
}

// Fetches a ".torrent" file over http or https, refusing bodies above the size cap.
Result<std::string, ErrorChain> fetch_torrent_file(const url::Url& url) {
    auto client = protocol::build_http_client(protocol::HttpClientOptions{});
    if (!client) return make_err(client.error().chain());

    std::string body;
    bool too_large = false;
    protocol::HttpHandlers handlers;
    handlers.on_body = [&](std::span<const char> piece) {
        if (body.size() + piece.size() > kMaxTorrentFileBytes) {
            too_large = true;
            return false;
        }
        body.append(piece.data(), piece.size());
        return true;
    };
    auto outcome = protocol::fetch_stream(**client, url, handlers);
    if (!outcome) return make_err(outcome.error().chain());
    if (too_large) return make_err(too_large_error());
    return body;
}

// Reads a local ".torrent" file, refusing files above the size cap.
Result<std::string, ErrorChain> read_torrent_file(const std::string& path) {
    auto body = platform::read_file(path, kMaxTorrentFileBytes);
    if (!body) {
        if (body.error().kind() == platform::IoErrorKind::FileTooLarge) return make_err(too_large_error());
        return make_err(ErrorChain(platform::IoError(body.error()).at(path).message()));
    }
    return std::move(*body);
}

// Builds the engine's add request from a magnet link, an http(s) URL or a local path.
Result<lt::add_torrent_params, ErrorChain> params_for(std::string_view source) {
    lt::error_code ec;
    if (source.starts_with("magnet:")) {
        lt::add_torrent_params params = lt::parse_magnet_uri(lt::string_view(source.data(), source.size()), ec);
        if (ec) return make_err(engine_error(ec));
        return params;
    }

    auto url = url::Url::parse(source);
    auto body = url && (url->scheme() == "http" || url->scheme() == "https") ? fetch_torrent_file(*url)
                                                                             : read_torrent_file(std::string(source));
    if (!body) return make_err(std::move(body).error());
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<const char>(body->data(), static_cast<long>(body->size())), ec, lt::from_span);
    if (ec) return make_err(engine_error(ec));
    lt::add_torrent_params params;
    params.ti = std::move(info);
    return params;
}

}  // namespace

Result<TorrentSessionPtr, TorrentError> start_torrent_session(const TorrentOptions& options) {
    return start_with(options, lt::settings_pack());
}

Result<TorrentSessionPtr, TorrentError> start_torrent_session(const TorrentOptions& options,
                                                              const lt::settings_pack& overrides) {
    return start_with(options, overrides);
}

Result<TorrentHandlePtr, TorrentError> add_torrent_source(const TorrentSessionPtr& session, std::string_view source) {
    std::string_view trimmed = text::trim(source);
    if (trimmed.empty()) return make_err(TorrentError::invalid_source(std::string(kEmptySource)));

    auto params = params_for(trimmed);
    if (!params) return make_err(TorrentError::session(std::move(params).error()));
    params->save_path = session->download_dir().string();
    // Held in upload mode until TorrentHandle::stats() lets the engine write; a torrent the
    // session manages itself would be taken out of upload mode on the session's own schedule.
    params->flags |= lt::torrent_flags::upload_mode;
    params->flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);

    lt::error_code ec;
    lt::torrent_handle handle;
    try {
        handle = session->engine().add_torrent(std::move(*params), ec);
    } catch (const std::exception& e) {
        return make_err(TorrentError::session(exception_error(e)));
    }
    if (ec) return make_err(TorrentError::session(engine_error(ec)));
    if (!handle.is_valid()) return make_err(TorrentError::invalid_source(std::string(kListOnly)));
    return std::make_shared<TorrentHandle>(session, handle);
}

}  // namespace zyq::torrent
