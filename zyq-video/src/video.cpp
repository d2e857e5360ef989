/*
 * Builds the yt-dlp command line from a download request, runs it, and turns launch or exit
 * failures into a VideoError. download_video calls ytdlp_arguments, which gets its "-f" value from
 * format_selector. The result is empty on success, or holds one of the two error cases, which
 * message and chain then render.
 */
#include "zyq/video/video.hpp"

#include "zyq/common/text.hpp"
#include "zyq/platform/process.hpp"

#include <fmt/format.h>

namespace zyq::video {

std::string VideoError::message() const {
    // VideoErrorCases has two alternatives. Anything that is not Spawn is ProcessFailed, so the
    // std::get below cannot throw.
    if (auto* e = get<Spawn>()) return fmt::format("yt-dlp executable failed to launch: {}", e->error.message());
    return fmt::format("yt-dlp exited with error: {}", std::get<ProcessFailed>(variant()).text);
}

ErrorChain VideoError::chain() const {
    // The I/O error text appears twice: inside the message and as the only cause. For example,
    // ENOENT gives the cause "No such file or directory (os error 2)".
    if (auto* e = get<Spawn>()) return ErrorChain(message(), {e->error.message()});
    return ErrorChain(message());
}

std::string format_selector(VideoPreset preset, std::uint32_t height) {
    switch (preset) {
        case VideoPreset::Worst: return "worst";
        case VideoPreset::Height:
            // Both height filters reuse argument {0}. Height 720 gives
            // "bestvideo[height<=720]+bestaudio/best[height<=720]/best". A height of 0 is
            // formatted unchanged.
            return fmt::format("bestvideo[height<={0}]+bestaudio/best[height<={0}]/best", height);
        case VideoPreset::Audio: return "bestaudio/best";
        case VideoPreset::Best: break;
    }
    // Best, and any value outside the enum, ends up with this default selector.
    return "bestvideo+bestaudio/best";
}

std::vector<std::string> ytdlp_arguments(const std::string& url, const std::filesystem::path& folder,
                                         const VideoRequest& request) {
    // The folder is converted lossily, so a non-UTF-8 byte is replaced rather than failing. This
    // keeps it at index 5, which the tests rely on.
    std::vector<std::string> args = {"--ignore-config", "--no-warnings", "-f",
                                     format_selector(request.preset, request.height), "-P",
                                     text::from_utf8_lossy(folder.native())};
    if (request.preset == VideoPreset::Audio) {
        // Audio extraction options go before "--no-playlist". The tests expect this exact order.
        args.insert(args.end(), {"-x", "--audio-format", "mp3"});
    }
    args.emplace_back("--no-playlist");
    if (request.proxy) {
        args.emplace_back("--proxy");
        // The proxy is one list element, so spaces inside it never split it into several
        // arguments.
        args.push_back(*request.proxy);
    }
    // The URL must come right after "--", so a URL starting with "-" is read as a value, not an
    // option.
    args.emplace_back("--");
    args.push_back(url);
    return args;
}

Result<void, VideoError> download_video(const std::string& program, const std::string& url,
                                        const std::filesystem::path& folder, const VideoRequest& request) {
    // Standard input is ours, so the program can ask the user (a password, a confirmation).
    auto run = platform::run_process(program, ytdlp_arguments(url, folder, request), platform::ChildStdin::Inherit);
    // A launch failure, such as a name missing from PATH, is reported separately from a non-zero
    // exit. Standard output is never inspected.
    if (!run) return make_err(VideoError::spawn(std::move(run).error()));
    if (!run->success()) return make_err(VideoError::process_failed(text::from_utf8_lossy(run->stderr_text)));
    return {};
}

}  // namespace zyq::video
