/*
 * Declares zyq_cli's command line and turns a parsed match into a Cli record. cli_command builds a
 * root with get, batch and info subcommands from two helpers, one for required positionals and one
 * for options. cli_from_matches reads the chosen subcommand's values by their ids. parse_cli
 * chains the two, and it is where argument errors end the process.
 */
#include "zyq/cli/commands.hpp"

#include "zyq/common/version.hpp"

namespace zyq::cli {

namespace {

// Positionals built here are always required, so a match always carries them.
args::Arg positional(std::string id, std::string value_name, std::string help, args::ValueType type) {
    args::Arg a;
    a.id = std::move(id);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.type = type;
    a.required = true;
    a.positional = true;
    return a;
}

// Options are never required. The default, when given, is text in the form the value type parses.
args::Arg option(std::string id, char short_name, std::string long_name, std::string value_name, std::string help,
                 args::ValueType type, std::optional<std::string> default_value = std::nullopt) {
    args::Arg a;
    a.id = std::move(id);
    a.short_name = short_name;
    a.long_name = std::move(long_name);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.type = type;
    a.default_value = std::move(default_value);
    return a;
}

}  // namespace

args::Command cli_command() {
    using VT = args::ValueType;
    args::Command get;
    get.name = "get";
    get.about = "Download a file, FTP resource, torrent/magnet, or video URL";
    // The ids given here are the keys cli_from_matches looks up, so renaming one means changing
    // both places.
    get.args = {
        positional("url", "URL", "URL or magnet link to download", VT::Text),
        option("output", 'o', "output", "OUTPUT", "Output file or directory path", VT::Path),
        option("connections", 'n', "connections", "CONNECTIONS", "Maximum concurrent connections", VT::U32, "8"),
        option("limit_kbps", 0, "limit-kbps", "LIMIT_KBPS", "Speed limit in KiB/s (0 = unlimited)", VT::U64, "0"),
        option("sha256", 0, "sha256", "SHA256", "Expected SHA-256 checksum for verification", VT::Text),
        option("proxy", 0, "proxy", "PROXY", "Proxy URL (HTTP/HTTPS/SOCKS5)", VT::Text),
        option("video", 0, "video", "VIDEO", "Download as video via yt-dlp (presets: best, 1080, 720, audio)",
               VT::Text),
        option("extract", 0, "extract", "", "Automatically extract supported archives after download", VT::Flag),
    };

    args::Command batch;
    batch.name = "batch";
    batch.about = "Extract all supported URLs from a text/HTML file and download them sequentially";
    batch.args = {
        positional("file", "FILE", "Path to a text/HTML file containing URLs", VT::Path),
        option("output", 'o', "output", "OUTPUT", "Output directory", VT::Path),
        option("connections", 'n', "connections", "CONNECTIONS", "Maximum concurrent connections per download",
               VT::U32, "8"),
    };

    args::Command info;
    info.name = "info";
    info.about = "Show version and system configuration info";

    args::Command root;
    root.name = "zyq-cli";
    root.version = std::string(kVersion);
    root.about = "Zyqora \xE2\x80\x94 CLI";
    root.subcommands = {std::move(get), std::move(batch), std::move(info)};
    return root;
}

// Expects matches from cli_command that name a subcommand: for get and batch, sub is dereferenced
// without a check.
Cli cli_from_matches(const args::Matches& m) {
    const args::Matches* sub = m.subcommand();
    const std::string& name = m.subcommand_name();
    if (name == "get") {
        Get g;
        g.url = sub->text("url").value_or("");
        g.output = sub->path("output");
        // The value_or fallbacks repeat the declared defaults "8" and "0", so keep them in step
        // with the option definitions.
        g.connections = sub->u32("connections").value_or(8);
        g.limit_kbps = sub->u64("limit_kbps").value_or(0);
        g.sha256 = sub->text("sha256");
        g.proxy = sub->text("proxy");
        g.video = sub->text("video");
        g.extract = sub->flag("extract");
        return Cli{std::move(g)};
    }
    if (name == "batch") {
        Batch b;
        b.file = sub->path("file").value_or(std::filesystem::path());
        b.output = sub->path("output");
        b.connections = sub->u32("connections").value_or(8);
        return Cli{std::move(b)};
    }
    // Any other subcommand name, info included, gives Info.
    return Cli{Info{}};
}

// The tree is rebuilt on every call; parse_or_exit returns only on success.
Cli parse_cli(int argc, char** argv) {
    return cli_from_matches(args::parse_or_exit(cli_command(), argc, argv));
}

}  // namespace zyq::cli
