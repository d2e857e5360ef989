#pragma once
// `get` of a magnet link or a ".torrent" URL: a BitTorrent download with a progress line.
#include "zyq/common/error_chain.hpp"
#include "zyq/common/result.hpp"

#include <filesystem>
#include <string>

namespace zyq::cli {

// Starts an engine session storing into `output`, adds `url` (as typed), prints
// "\rTorrent: {done} / {total}   " every 500 ms until the torrent is finished, then
// "\nTorrent completed.\n". A torrent in an error state ends with the engine's text alone.
Result<void, ErrorChain> run_torrent_download(const std::string& url, const std::filesystem::path& output);

}  // namespace zyq::cli
