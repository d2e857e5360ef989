#pragma once
// The engine's entries for one download: HTTP or HTTPS, and FTP or FTPS.
#include "zyq/common/cancellation.hpp"
#include "zyq/common/result.hpp"
#include "zyq/core/types.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/protocol/probe.hpp"
#include "zyq/url/url.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zyq::core {

// Probes `options.url`, settles the target, checks the free space, transfers the bytes (in
// segments when the size is known, above 0 and ranges are served, else in one stream),
// verifies the checksum and moves the part file into place. Publishes Connecting, the transfer's
// snapshots, Verifying (with a checksum) and Completed. Drops `progress` when it returns. On any
// error the part file (and the state file) stay for a later run.
Result<DownloadResult, DownloadError> download_file(DownloadOptions options, protocol::HttpClientPtr client,
                                                    CancellationToken cancel,
                                                    std::optional<ProgressSender> progress);

// Fetches the file that an ftp or ftps URL names to `target`, through the part file beside it,
// which this run holds as download_file holds its own: a second run of the output, over FTP or
// HTTP, fails at once with "another run is downloading TARGET" and touches neither file. The
// part file is emptied only once the server has accepted the retrieval, and is placed at the
// target once the server has confirmed the whole file. A failed run leaves the target as it was
// and the part file with what it received; one it made and received nothing into is removed,
// and one that was there before and received nothing is left untouched. Failures are Protocol
// errors with the FTP steps' texts ("create output failed: {}" for the part file, the placement
// and a node at the target), except the other run's hold, an Io error.
Result<std::uint64_t, DownloadError> ftp_download(const url::Url& url, const std::filesystem::path& target);

}  // namespace zyq::core
