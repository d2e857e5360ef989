#pragma once
// zyq_cli's command line, configuration and commands.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zyq/common/args.hpp"
#include "zyq/common/error_chain.hpp"
#include "zyq/common/result.hpp"

namespace zyq::cli {

struct Get {
    std::string url;
    std::optional<std::filesystem::path> output;
    std::uint32_t connections = 8;
    std::uint64_t limit_kbps = 0;
    std::optional<std::string> sha256;
    std::optional<std::string> proxy;
    std::optional<std::string> video;
    bool extract = false;
};

struct Batch {
    std::filesystem::path file;
    std::optional<std::filesystem::path> output;
    std::uint32_t connections = 8;
};

struct Info {};

// The parsed command line: exactly one command.
struct Cli {
    std::variant<Get, Batch, Info> command;
};

// The default configuration, built afresh by every call of `default_config`.
struct Config {
    std::filesystem::path download_dir;  // the Downloads folder, or "." when unresolved
    std::string ytdlp_path;              // "yt-dlp"
};
Config default_config();

// The command tree of zyq_cli.
args::Command cli_command();
// The `Cli` record of successful matches of `cli_command()`.
Cli cli_from_matches(const args::Matches& m);
// Parses the process's command line; help, version and argument errors end the process.
Cli parse_cli(int argc, char** argv);

// The `info` report, every line ending with a line feed.
std::string info_report();

// The commands. Each returns success or the error chain to print after "Error: ".
Result<void, ErrorChain> run_get(Get get, const Config& config);
Result<void, ErrorChain> run_batch(Batch batch, const Config& config);

// The main body: installs the logging, parses the command line and runs the command.
Result<void, ErrorChain> async_main(int argc, char** argv);

}  // namespace zyq::cli
