#pragma once
// Folders we trust with what we put in or take from them: the runtime folder, where the
// application's socket is, and the manifest folder, whose files name the program a browser starts.
// Each is checked through the descriptor that is then used, so a folder renamed or linked into
// the path after the check is never the one used.
#include <filesystem>
#include <string_view>

#include "zyq/common/result.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::platform {

// A folder held open, with the path it was found at (for texts).
struct OpenFolder {
    std::filesystem::path path;
    // An O_PATH descriptor: the folder for the *at calls.
    UniqueFd fd;
};

// What group and others may do in a trusted folder.
enum class FolderAccess {
    Private,      // nothing (mode 0700): the runtime folder
    OwnerWrites,  // read and enter, never write: the manifest folder
};

// A symbolic link at the path's last component.
enum class FolderLink {
    Refuse,  // a folder the system's conventions place there must be the folder itself
    Follow,  // a place the user chose may lead elsewhere: the folder it leads to is checked
};

// Opens the folder at `path` and checks, through that descriptor, that it is a folder owned by
// this user that grants group and others no more than `access`. A refusal is an error with a
// text that names the path and why ("{path} is not a private folder of this user (owner uid
// 65534, mode 0700; it must be ours, mode 0700)"); a folder that is not there is the system's
// error (ENOENT).
Result<OpenFolder, IoError> open_trusted_folder(const std::filesystem::path& path, FolderAccess access,
                                                FolderLink link);

// Whether a folder that is not there is made (mode 0700 for a private folder, else 0755).
enum class FolderCreate { No, IfMissing };

// The folder `name` (one path component) inside `parent`, opened from parent's descriptor and
// checked as open_trusted_folder checks, a link at `name` refused. A walk down from a folder
// that is the user's choice checks each step this way, so that no folder on the way can be
// replaced by someone else's between its check and the next step.
Result<OpenFolder, IoError> open_trusted_folder_at(const OpenFolder& parent, std::string_view name,
                                                   FolderAccess access, FolderCreate create);

}  // namespace zyq::platform
