#pragma once
// Video downloads through the external yt-dlp program.
#include "zyq/common/error_base.hpp"
#include "zyq/common/result.hpp"
#include "zyq/platform/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zyq::video {

enum class VideoPreset { Best, Worst, Height, Audio };

struct VideoRequest {
    std::optional<std::string> proxy;  // passed to yt-dlp as typed
    VideoPreset preset = VideoPreset::Best;
    std::uint32_t height = 0;  // read only with VideoPreset::Height
};

// The alternatives of VideoError.
struct VideoErrorCases {
    struct Spawn { platform::IoError error; };  // the program could not be started or waited for
    struct ProcessFailed { std::string text; };  // non-zero exit; the program's standard error
    using Variant = std::variant<Spawn, ProcessFailed>;
};

class VideoError : public ErrorBase<VideoError, VideoErrorCases> {
public:
    using ErrorBase::ErrorBase;
    static VideoError spawn(platform::IoError e) { return VideoError(Spawn{std::move(e)}); }
    static VideoError process_failed(std::string text) { return VideoError(ProcessFailed{std::move(text)}); }

    // "yt-dlp executable failed to launch: {}" or "yt-dlp exited with error: {}".
    std::string message() const;
    // Spawn has the I/O error as its cause; ProcessFailed has none.
    ErrorChain chain() const;
};

// The "-f" value of a preset: "bestvideo+bestaudio/best", "worst",
// "bestvideo[height<=H]+bestaudio/best[height<=H]/best" or "bestaudio/best".
std::string format_selector(VideoPreset preset, std::uint32_t height);

// The program's argument list. Configuration files are ignored and the URL follows "--", so
// neither the URL nor a configuration file in the output folder can add options.
std::vector<std::string> ytdlp_arguments(const std::string& url, const std::filesystem::path& folder,
                                         const VideoRequest& request);

// Runs `program` (found through PATH) to its end with its output captured. Its standard output
// is discarded; a non-zero exit fails with its standard error, decoded as UTF-8, untrimmed.
Result<void, VideoError> download_video(const std::string& program, const std::string& url,
                                        const std::filesystem::path& folder, const VideoRequest& request);

}  // namespace zyq::video
