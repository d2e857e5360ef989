/*
 * Checks that the default configuration names yt-dlp and never leaves the download folder empty.
 */
#include "zyq/cli/commands.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Config, DefaultsAreBuiltAfreshFromTheFolders) {
    auto c = zyq::cli::default_config();
    EXPECT_EQ(c.ytdlp_path, "yt-dlp");
    EXPECT_FALSE(c.download_dir.empty());
}

}  // namespace
