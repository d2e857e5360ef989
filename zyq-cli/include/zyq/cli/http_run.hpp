#pragma once
// One HTTP or HTTPS download for the front end: options, Ctrl-C pause, the progress line, the
// completion line and the optional extraction.
#include "zyq/common/error_chain.hpp"
#include "zyq/common/result.hpp"
#include "zyq/core/types.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/url/url.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace zyq::cli {

// The engine's request for a download run: the engine's defaults with these values set.
// `limit_kbps` × 1024 saturates at the largest value instead of wrapping.
core::DownloadOptions http_download_options(url::Url url, std::filesystem::path output,
                                            std::optional<std::string> sha256, std::uint64_t limit_kbps,
                                            std::uint32_t connections);

// Where a downloaded archive is unpacked: the path without its last extension ("a.tar.gz" →
// "a.tar"). A name whose only '.' is its first character has none, so the path itself.
std::filesystem::path extraction_destination(const std::filesystem::path& path);

// The line printed after a successful download (without its line feed).
std::string completion_line(const core::DownloadResult& result);

// `written`, when given, holds the files written earlier in the same run: none of them is
// replaced, and the file this run writes is added.
Result<void, ErrorChain> run_http_download(url::Url url, std::filesystem::path output,
                                           std::optional<std::string> sha256,
                                           const protocol::HttpClientPtr& client, std::uint64_t limit_kbps,
                                           std::uint32_t connections, bool extract,
                                           std::set<std::filesystem::path>* written = nullptr);

}  // namespace zyq::cli
