#pragma once
// `get --video`: a video downloaded by yt-dlp.
#include "zyq/cli/commands.hpp"
#include "zyq/common/error_chain.hpp"
#include "zyq/common/result.hpp"
#include "zyq/video/video.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zyq::cli {

struct VideoChoice {
    video::VideoPreset preset = video::VideoPreset::Best;
    std::uint32_t height = 0;
};

// The preset of a --video value, compared with ASCII letters lower-cased: "720"/"720p" and
// "1080"/"1080p" pick that height, "audio" and "worst" their presets, anything else Best.
VideoChoice parse_video_preset(std::string_view value);

// Announces the download, runs yt-dlp on `url` (as typed) into `output` and reports
// completion on standard output.
Result<void, ErrorChain> run_video_download(const std::string& url, const std::string& video_value,
                                            const std::optional<std::string>& proxy,
                                            const std::filesystem::path& output, const Config& config);

}  // namespace zyq::cli
