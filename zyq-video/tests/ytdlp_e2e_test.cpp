// Runs the real yt-dlp against a loopback HTTP server.
#include "zyq/test/files.hpp"
#include "zyq/test/http_server.hpp"
#include "zyq/video/video.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using zyq::test::TempDir;
using zyq::test::read_file;
using namespace zyq::video;

namespace {

// yt-dlp sees a private home and no proxy settings, so it reads no user configuration and
// talks only to the loopback server.
void isolate_environment(const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    // Both lower- and upper-case spellings are removed because programs may read either. NO_PROXY
    // set to "*" exempts every host.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(v);
    ::setenv("NO_PROXY", "*", 1);
}

}  // namespace

TEST(RealYtDlp, DownloadsDirectMediaIntoFolderAndIgnoresConfigFileThere) {
    TempDir tmp;
    fs::create_directories(tmp / "home");
    fs::path out = tmp / "out";
    fs::create_directories(out);
    isolate_environment(tmp / "home");
    // A configuration file in the download folder would run a command if it were read.
    fs::path marker = tmp / "config-was-read";
    // If yt-dlp read this file, the touch would create the marker. The check at the end therefore
    // shows "--ignore-config" took effect.
    std::ofstream(out / "yt-dlp.conf") << "--exec \"touch " << marker.string() << "\"\n";

    std::string media(40000, '\0');
    // i * 7 % 256 cycles through every byte value, including zero, so the byte-exact comparison
    // below catches any newline or encoding change.
    for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>(i * 7 % 256);
    zyq::test::HttpServer server;
    zyq::test::FileOptions opts;
    opts.content_type = "video/mp4";
    server.add_file("/clip.mp4", media, opts);

    auto r = download_video("yt-dlp", server.url("/clip.mp4"), out, VideoRequest{});
    ASSERT_TRUE(r.ok()) << r.error().message();

    std::vector<fs::path> written;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().filename() != "yt-dlp.conf") written.push_back(e.path());
    ASSERT_EQ(written.size(), 1u);
    // The extension must come out as ".mp4", and the content must match byte for byte.
    EXPECT_EQ(written[0].extension(), ".mp4");
    EXPECT_EQ(read_file(written[0]), media);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(RealYtDlp, NotFoundIsProcessFailedWithItsMessage) {
    TempDir tmp;
    fs::create_directories(tmp / "home");
    isolate_environment(tmp / "home");
    zyq::test::HttpServer server;
    zyq::test::Reply not_found;
    not_found.status = 404;
    server.script("/gone.mp4", "", not_found, 10);

    auto r = download_video("yt-dlp", server.url("/gone.mp4"), tmp.path(), VideoRequest{});
    ASSERT_FALSE(r.ok());
    const auto* failed = r.error().get<VideoError::ProcessFailed>();
    ASSERT_NE(failed, nullptr);
    // The process text must name the 404 status and end with a newline. This shows standard error
    // is passed through untrimmed.
    EXPECT_NE(failed->text.find("404"), std::string::npos) << failed->text;
    EXPECT_EQ(failed->text.back(), '\n');
}
