// The pipe's place on this system and the connect step, against the fake application.
#include "../src/endpoint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zyq/ipc/client.hpp"
#include "zyq/test/fake_app.hpp"
#include "zyq/test/files.hpp"

namespace zyq::ipc {
namespace {

using detail::connect_socket;
using detail::pipe_path;
using detail::socket_path;
using test::FakeApp;
using test::TempDir;

const std::string kPrefix(PIPE_PATH_PREFIX);

TEST(PipePath, PrefixIsAddedUnlessTheNameStartsWithItByteForByte) {
    EXPECT_EQ(kPrefix, "\\\\.\\pipe\\");
    EXPECT_EQ(pipe_path(DEFAULT_PIPE_NAME), kPrefix + "zyq-download-manager");
    EXPECT_EQ(pipe_path("other"), kPrefix + "other");
    EXPECT_EQ(pipe_path(kPrefix + "given"), kPrefix + "given");
    EXPECT_EQ(pipe_path(kPrefix), kPrefix);
    EXPECT_EQ(pipe_path("\\\\.\\PIPE\\x"), kPrefix + "\\\\.\\PIPE\\x");  // other letter case
    EXPECT_EQ(pipe_path("\\\\.\\pip"), kPrefix + "\\\\.\\pip");          // shorter than the prefix
}

TEST(SocketPath, RuntimeDirHoldsTheSocketWhenSetAndAbsolute) {
    TempDir root;
    auto p = socket_path(kPrefix + "zyq-download-manager", "/run/user/1000", root.path());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, "/run/user/1000/zyq-download-manager");
    p = socket_path(kPrefix + "x", "/run/user/1000/", root.path());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, "/run/user/1000/x");

    // Unset, empty or relative: the private folder under the fallback root.
    const std::string fallback = (root.path() / ("zyq-" + std::to_string(::geteuid())) / "x").string();
    for (std::optional<std::string_view> dir : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                std::optional<std::string_view>("run/user")}) {
        p = socket_path(kPrefix + "x", dir, root.path());
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(*p, fallback);
    }
}

TEST(SocketPath, NamesThatCannotBeAFileNameNameNoPipe) {
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("../x"), std::string("a\0b", 3)}) {
        auto p = socket_path(kPrefix + name, "/run/user/1000", "/tmp");
        ASSERT_FALSE(p.ok()) << name;
        EXPECT_EQ(p.error().message(), "No such file or directory (os error 2)");
    }
}

TEST(SocketPath, FallbackFolderMustBeOursAndPrivate) {
    TempDir root;
    const auto folder = root.path() / ("zyq-" + std::to_string(::geteuid()));
    const std::string pipe = kPrefix + "x";

    // Missing: the path stands, and connecting then finds nothing.
    ASSERT_TRUE(socket_path(pipe, std::nullopt, root.path()).ok());

    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(socket_path(pipe, std::nullopt, root.path()).ok());

    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // open to others
    auto p = socket_path(pipe, std::nullopt, root.path());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "Permission denied (os error 13)");

    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    if (::geteuid() == 0) {  // someone else's folder
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        p = socket_path(pipe, std::nullopt, root.path());
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().message(), "Permission denied (os error 13)");
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }

    // A symbolic link, even to a private folder of ours, is not the folder.
    const auto real = root.path() / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), folder.c_str()), 0);
    p = socket_path(pipe, std::nullopt, root.path());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "Permission denied (os error 13)");
}

TEST(ConnectSocket, NoServerIsNotFound) {
    TempDir dir;
    auto fd = connect_socket((dir.path() / "zyq-download-manager").string());
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), "No such file or directory (os error 2)");
}

TEST(ConnectSocket, FullListenQueueFailsAtOnce) {
    FakeApp::Options options;
    options.full_queue = true;
    FakeApp app(options);
    // A blocking connect would wait here for a free place; this one must return.
    auto fd = connect_socket(app.socket_path().string());
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), "Resource temporarily unavailable (os error 11)");
}

TEST(ConnectSocket, ServerOfAnotherUserIsRefused) {
    if (!FakeApp::can_listen_as_other_user()) GTEST_SKIP() << "needs root to listen as another user";
    FakeApp::Options options;
    options.listener_uid = 65534;
    FakeApp app(options);
    auto fd = connect_socket(app.socket_path().string());
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), "Permission denied (os error 13)");
    EXPECT_EQ(app.request_count(), 0u);
}

TEST(ConnectSocket, ServerOfOurUserIsAccepted) {
    FakeApp app;
    auto fd = connect_socket(app.socket_path().string());
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    EXPECT_GE(fd->get(), 0);
}

}  // namespace
}  // namespace zyq::ipc
