/*
 * Maps the user's video quality text to a preset, then runs an external yt-dlp download with it,
 * printing a line before and after. A failure of the download keeps its error chain.
 */
#include "zyq/cli/video_run.hpp"

#include "zyq/cli/commands.hpp"
#include "zyq/common/text.hpp"
#include "zyq/common/program.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace zyq::cli {

// The match ignores case, so "1080P" gives Height 1080. Any text not listed, the empty value
// included, means Best, and the height is 0 for every preset but Height.
VideoChoice parse_video_preset(std::string_view value) {
    std::string v = text::ascii_lowercase(value);
    if (v == "720" || v == "720p") return {video::VideoPreset::Height, 720};
    if (v == "1080" || v == "1080p") return {video::VideoPreset::Height, 1080};
    if (v == "audio") return {video::VideoPreset::Audio, 0};
    if (v == "worst") return {video::VideoPreset::Worst, 0};
    return {video::VideoPreset::Best, 0};
}

Result<void, ErrorChain> run_video_download(const std::string& url, const std::string& video_value,
                                            const std::optional<std::string>& proxy,
                                            const std::filesystem::path& output, const Config& config) {
    VideoChoice choice = parse_video_preset(video_value);
    video::VideoRequest request{proxy, choice.preset, choice.height};

    // The text is shown exactly as the user typed it, not as the preset it was mapped to.
    print_or_die(fmt::format("Downloading video via yt-dlp ({})...\n", video_value));

    // config.ytdlp_path names the program that runs the download.
    auto result = video::download_video(config.ytdlp_path, url, output, request);
    if (!result) return make_err(result.error().chain());

    print_or_die("Video download completed.\n");
    return {};
}

}  // namespace zyq::cli
