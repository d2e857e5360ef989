#pragma once
// Files that a download writes into a folder others may share: never through a symbolic link,
// and never into a device node, FIFO, socket or folder that happens to stand at the path.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "zyq/common/result.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::platform {

// Every error these return names the path: an OS error has it as its context, and our own
// text holds it.

// Fine when nothing stands at `path`, or a regular file, or a symbolic link (which a rename
// replaces without following). Anything else is refused: "{path} is not a regular file"
// ("Is a directory (os error 21): {path}" for a folder), so that no download removes or writes
// into a system node.
Result<void, IoError> refuse_non_regular(const std::filesystem::path& path);

// Opens `path` for writing (O_WRONLY | O_CREAT | `flags`, e.g. O_TRUNC; O_RDWR in `flags` opens it
// for reading too), without following a symbolic link at its last component and only when it
// is, or becomes, a regular file.
// `opened`, when given, receives the file's status as it was opened.
Result<UniqueFd, IoError> open_output_file(const std::filesystem::path& path, int flags, mode_t mode,
                                           struct stat* opened = nullptr);

// Reads a regular file whole, without following a symbolic link at its last component and
// without blocking on a FIFO; anything else is refused as by refuse_non_regular.
Result<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                               std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace zyq::platform
