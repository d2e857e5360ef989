#pragma once
// BitTorrent downloads: recognising magnet links and ".torrent" URLs, starting an engine
// session, adding a torrent to it and reading the torrent's progress.
#include "zyq/common/error_base.hpp"
#include "zyq/common/result.hpp"
#include "zyq/platform/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace libtorrent {
struct session;
struct settings_pack;
struct torrent_handle;
}  // namespace libtorrent

namespace zyq::torrent {

// True when `text`, after leading Unicode white space, begins with "magnet:?" and contains
// "xt=urn:btih:" anywhere. Both comparisons are case-sensitive.
bool is_magnet(std::string_view text);

// True when `text` with ASCII letters lower-cased ends with ".torrent" (and so is at least 8
// bytes long).
bool is_torrent_url(std::string_view text);

struct TorrentOptions {
    std::filesystem::path output_dir;  // where the torrent's files are stored
};

// The alternatives of TorrentError.
struct TorrentErrorCases {
    // The source text is unusable: "empty torrent source", "unexpected list-only response".
    struct InvalidSource { std::string text; };
    // The engine failed; `engine` is its own error with that error's causes.
    struct Session { ErrorChain engine; };
    using Variant = std::variant<InvalidSource, Session>;
};

class TorrentError : public ErrorBase<TorrentError, TorrentErrorCases> {
public:
    using ErrorBase::ErrorBase;
    static TorrentError invalid_source(std::string text) { return TorrentError(InvalidSource{std::move(text)}); }
    static TorrentError session(ErrorChain engine) { return TorrentError(Session{std::move(engine)}); }

    // "invalid magnet or torrent source: {}" or "torrent session error: {}".
    std::string message() const;
    // The text; a Session error has the engine's error and its causes below it.
    ErrorChain chain() const;
};

inline constexpr std::string_view kEmptySource = "empty torrent source";
inline constexpr std::string_view kListOnly = "unexpected list-only response";
// The largest ".torrent" file fetched over HTTP or read from disk.
inline constexpr std::uint64_t kMaxTorrentFileBytes = 10 * 1024 * 1024;

// One engine session. Its engine tasks run until the session is released; releasing it
// stops them and waits for the torrents' data to be written.
class TorrentSession {
public:
    TorrentSession(std::unique_ptr<libtorrent::session> engine, std::filesystem::path download_dir);
    ~TorrentSession();
    TorrentSession(const TorrentSession&) = delete;
    TorrentSession& operator=(const TorrentSession&) = delete;

    libtorrent::session& engine() { return *engine_; }
    const std::filesystem::path& download_dir() const { return download_dir_; }

private:
    std::unique_ptr<libtorrent::session> engine_;
    std::filesystem::path download_dir_;
};

using TorrentSessionPtr = std::shared_ptr<TorrentSession>;

// What the front end reads about its torrent on each poll.
struct TorrentStats {
    std::optional<std::string> error;  // present when the torrent is in an error state
    std::uint64_t bytes_done = 0;      // bytes already present
    std::uint64_t total_bytes = 0;     // 0 while a magnet link's metadata is still missing
    bool finished = false;             // all wanted bytes are present
};

// An added torrent. It keeps its session alive, so release the handle before the session.
//
// The torrent is added in the engine's upload mode: it fetches the metadata and checks the
// files already in the folder, but requests no piece, so the engine writes nothing yet. Once
// the files are known and checked, a symbolic link standing at a file's path is removed (the
// engine would write the payload through it, into whatever it points at) and the files are
// checked again if one was. The run then holds the torrent's first file under an exclusive
// lock until the handle is released, so that a second run of the same torrent into the same
// folder stops there, before its engine writes a byte ("another run is downloading PATH");
// a file system that refuses locks lets the run go on without one. Only then may the engine
// write. When the engine reports every
// piece present, a file longer than the torrent says is cut to its length: pieces never
// cover the bytes past it, so they pass the checks with those bytes still there.
class TorrentHandle {
public:
    TorrentHandle(TorrentSessionPtr session, const libtorrent::torrent_handle& handle);
    ~TorrentHandle();
    TorrentHandle(const TorrentHandle&) = delete;
    TorrentHandle& operator=(const TorrentHandle&) = delete;

    // Reads the torrent's statistics and takes the steps above when they are due; does not
    // wait for the network. `finished` is set only once every file of the torrent is a
    // regular file of the torrent's length; a step that fails is reported as `error`, which
    // names the file.
    TorrentStats stats();
    const libtorrent::torrent_handle& engine_handle() const { return *handle_; }

private:
    enum class Phase { Preparing, Downloading, Complete };

    TorrentSessionPtr session_;
    std::unique_ptr<libtorrent::torrent_handle> handle_;
    Phase phase_ = Phase::Preparing;
    platform::UniqueFd lock_;  // the locked first file, once the files are prepared
};

using TorrentHandlePtr = std::shared_ptr<TorrentHandle>;

// Starts a session with the engine's defaults (DHT on, listening on the default interfaces,
// no persistence, no rate limits), storing torrents under `options.output_dir`.
Result<TorrentSessionPtr, TorrentError> start_torrent_session(const TorrentOptions& options);

// As above, with `overrides` applied on top of the defaults (tests switch off DHT, LSD,
// UPnP and NAT-PMP and listen on loopback only).
Result<TorrentSessionPtr, TorrentError> start_torrent_session(const TorrentOptions& options,
                                                              const libtorrent::settings_pack& overrides);

// Adds a torrent from `source`, trimmed of Unicode white space: a magnet link, an http or
// https URL of a ".torrent" file (fetched with the HTTP client), or the path of a local
// ".torrent" file; a ".torrent" file may hold at most 10 MiB.
Result<TorrentHandlePtr, TorrentError> add_torrent_source(const TorrentSessionPtr& session, std::string_view source);

}  // namespace zyq::torrent
