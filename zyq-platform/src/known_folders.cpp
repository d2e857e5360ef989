#include "zyq/platform/known_folders.hpp"

#include "zyq/platform/fd.hpp"
#include "zyq/platform/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <unistd.h>

namespace zyq::platform {

namespace {

// An environment variable that holds an absolute path; nullopt when unset, empty or relative.
std::optional<std::string> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return std::nullopt;
    return std::string(v);
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs file: a shell-style assignment with a
// double-quoted value that is either absolute or starts with "$HOME/".
std::optional<std::string> user_dirs_download(const std::filesystem::path& file,
                                              const std::optional<std::string>& home) {
    // A settings file of a few lines; anything this large is not one.
    constexpr std::size_t kMaxBytes = 1 << 20;
    const auto content = read_file(file, kMaxBytes);
    if (!content) return std::nullopt;
    std::optional<std::string> found;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::string_view l = rest.substr(0, eol);
        rest.remove_prefix(eol == rest.npos ? rest.size() : eol + 1);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (!l.starts_with("XDG_DOWNLOAD_DIR")) continue;
        l.remove_prefix(16);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (!l.starts_with("=")) continue;
        l.remove_prefix(1);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (!l.starts_with("\"")) continue;
        l.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (l[i] == '\\' && i + 1 < l.size()) {
                value.push_back(l[++i]);
            } else if (l[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(l[i]);
            }
        }
        if (!closed) continue;
        if (value.starts_with("$HOME")) {
            std::string_view after_home = std::string_view(value).substr(5);
            if (!home || !(after_home.empty() || after_home.front() == '/')) continue;
            value = *home + std::string(after_home);
        } else if (value.empty() || value.front() != '/') {
            continue;  // only absolute or $HOME-relative values are meaningful
        }
        found = std::move(value);  // the last assignment wins, as when the shell reads it
    }
    return found;
}

}  // namespace

std::optional<std::filesystem::path> downloads_dir() {
    const auto home = absolute_env("HOME");
    std::optional<std::filesystem::path> config_home;
    if (auto x = absolute_env("XDG_CONFIG_HOME"))
        config_home = *x;
    else if (home)
        config_home = join(*home, ".config");
    std::optional<std::string> chosen;
    if (config_home) chosen = user_dirs_download(join(*config_home, "user-dirs.dirs"), home);
    if (!chosen && home) chosen = join(*home, "Downloads").string();
    if (!chosen) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(*chosen, ec)) return std::nullopt;
    return std::filesystem::path(*chosen);
}

std::optional<std::filesystem::path> local_app_data_dir() {
    if (auto x = absolute_env("XDG_DATA_HOME")) return std::filesystem::path(*x);
    if (auto home = absolute_env("HOME")) return join(join(*home, ".local"), "share");
    return std::nullopt;
}

std::filesystem::path app_dir() {
    return join(local_app_data_dir().value_or(std::filesystem::path(".")), kAppFolderName);
}

Result<OpenFolder, IoError> open_runtime_dir(std::optional<std::string_view> xdg_runtime_dir,
                                             const std::filesystem::path& run_user, const std::filesystem::path& tmp) {
    if (xdg_runtime_dir && !xdg_runtime_dir->empty() && xdg_runtime_dir->front() == '/')
        return open_trusted_folder(std::string(*xdg_runtime_dir), FolderAccess::Private, FolderLink::Follow);
    const std::string uid = std::to_string(::geteuid());
    for (const auto& folder : {join(run_user, uid), join(tmp, "zyq-" + uid)}) {
        auto opened = open_trusted_folder(folder, FolderAccess::Private, FolderLink::Refuse);
        if (!opened && opened.error().code() == ENOENT) continue;
        return opened;
    }
    // No folder at all: the application is not running. Nothing is looked for later at these
    // paths, so a folder someone makes there meanwhile is never used.
    return make_err(IoError::from_errno(ENOENT));
}

Result<OpenFolder, IoError> open_runtime_dir() {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    return open_runtime_dir(env ? std::optional<std::string_view>(env) : std::nullopt, "/run/user", "/tmp");
}

Result<std::filesystem::path, IoError> current_exe() {
    std::string buf(256, '\0');
    for (;;) {
        const auto n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return make_err(IoError::last());
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(std::move(buf));
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace zyq::platform
