#pragma once
// The choice of path for `get`: video, BitTorrent, FTP or HTTP.
#include "zyq/cli/commands.hpp"
#include "zyq/url/url.hpp"

#include <filesystem>
#include <string>
#include <variant>

namespace zyq::cli {

struct VideoRoute {};
struct TorrentRoute {};
struct FtpRoute { url::Url url; };
struct HttpRoute { url::Url url; };
using GetRoute = std::variant<VideoRoute, TorrentRoute, FtpRoute, HttpRoute>;

// The first test that holds decides: --video, a magnet link, a text ending in ".torrent" (ASCII
// case ignored), then the parsed URL's scheme: ftp/ftps, else HTTP (whatever the scheme; the
// engine refuses what it cannot fetch). A text that does not parse ends with the parser's error.
Result<GetRoute, url::ParseError> route_get(const Get& get);

// The file an FTP download writes: inside `output` when that is an existing folder (named
// after the URL, or "download.bin"), else `output` itself.
std::filesystem::path ftp_target_path(const url::Url& url, const std::filesystem::path& output);

// The file name used when a URL gives none.
std::string default_output_name();

}  // namespace zyq::cli
