#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zyq/cli/commands.hpp"
#include "zyq/common/log.hpp"
#include "zyq/common/text.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/platform/known_folders.hpp"

namespace zyq::cli {

namespace {

constexpr const char* kWebsite = "https://zyqora.example";

std::string shown(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

// The data and configuration folder: the local application-data folder (or ".") + "zyq".
std::filesystem::path app_folder() {
    return platform::join(platform::local_app_data_dir().value_or(std::filesystem::path(".")), "zyq");
}

}  // namespace

void print_or_die(std::string_view s) {
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0) {
        const int code = errno;
        std::string msg = "fatal: failed printing to stdout: " + platform::IoError::from_errno(code).message() + "\n";
        std::fwrite(msg.data(), 1, msg.size(), stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
}

Config default_config() {
    return Config{platform::downloads_dir().value_or(std::filesystem::path(".")), "yt-dlp"};
}

std::string info_report() {
    const Config config = default_config();
    std::string out = std::string("Zyqora v") + kVersion + "\n";
    out += std::string("  Website: ") + kWebsite + "\n";
    out += "  Default download dir: " + shown(config.download_dir) + "\n";
    // Each folder line makes its own lookup, just before it is printed.
    out += "  Data dir: " + shown(app_folder()) + "\n";
    out += "  Config dir: " + shown(app_folder()) + "\n";
    return out;
}

Result<void, ErrorChain> async_main(int argc, char** argv) {
    log::install({"zyq=warn", stdout, log::colors_from_env()});
    Cli cli = parse_cli(argc, argv);
    if (auto* g = std::get_if<Get>(&cli.command)) return run_get(std::move(*g), default_config());
    if (auto* b = std::get_if<Batch>(&cli.command)) return run_batch(std::move(*b), default_config());
    print_or_die(info_report());
    return {};
}

}  // namespace zyq::cli
