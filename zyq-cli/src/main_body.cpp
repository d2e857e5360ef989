/*
 * Dispatches the parsed command line. Get and batch commands run with a freshly built default
 * configuration, and every other command prints an information report of the version and folders.
 * When the platform cannot name a downloads folder, the current directory is used as the download
 * folder.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zyq/cli/commands.hpp"
#include "zyq/common/program.hpp"
#include "zyq/common/text.hpp"
#include "zyq/common/version.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/platform/known_folders.hpp"

namespace zyq::cli {

namespace {

constexpr const char* kWebsite = "https://zyqora.example";

// The lossy conversion lets a path that is not valid UTF-8 still be printed.
std::string shown(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

}  // namespace

Config default_config() {
    // The second field is the yt-dlp program name, which is passed on as given.
    return Config{platform::downloads_dir().value_or(std::filesystem::path(".")), "yt-dlp"};
}

std::string info_report() {
    const Config config = default_config();
    std::string out = "Zyqora v" + std::string(kVersion) + "\n";
    out += std::string("  Website: ") + kWebsite + "\n";
    out += "  Default download dir: " + shown(config.download_dir) + "\n";
    // Each folder line makes its own lookup, just before it is printed.
    out += "  Data dir: " + shown(platform::app_dir()) + "\n";
    out += "  Config dir: " + shown(platform::app_dir()) + "\n";
    return out;
}

Result<void, ErrorChain> async_main(int argc, char** argv) {
    Cli cli = parse_cli(argc, argv);
    // The configuration is rebuilt for each command, so the folder lookup happens at dispatch
    // time.
    if (auto* g = std::get_if<Get>(&cli.command)) return run_get(std::move(*g), default_config());
    if (auto* b = std::get_if<Batch>(&cli.command)) return run_batch(std::move(*b), default_config());
    print_or_die(info_report());
    return {};
}

}  // namespace zyq::cli
