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

TEST(SocketPath, TheNameInsideTheFolder) {
    auto p = socket_path(kPrefix + "zyq-download-manager", "/run/user/1000");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, "/run/user/1000/zyq-download-manager");
    p = socket_path(kPrefix + "x", "/run/user/1000/");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, "/run/user/1000/x");
}

TEST(SocketPath, NamesThatCannotBeAFileNameNameNoPipe) {
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("../x"), std::string("a\0b", 3)}) {
        auto p = socket_path(kPrefix + name, "/run/user/1000");
        ASSERT_FALSE(p.ok()) << name;
        EXPECT_EQ(p.error().message(), "No such file or directory (os error 2)");
    }
}

TEST(SocketPath, ALinkInThePlaceOfTheSocketIsRefused) {
    // Even a link to the real application's socket: what it points to is not ours to judge.
    FakeApp app;
    TempDir folder;
    const auto link = folder.path() / "zyq-download-manager";
    ASSERT_EQ(::symlink(app.socket_path().c_str(), link.c_str()), 0);
    auto p = socket_path(kPrefix + "zyq-download-manager", folder.path());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), link.string() + " is a symbolic link, not the application's socket");
    EXPECT_EQ(p.error().kind(), platform::IoErrorKind::PermissionDenied);

    // The socket itself, or nothing there yet, stands.
    p = socket_path(kPrefix + "zyq-download-manager", app.runtime_dir());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, app.socket_path().string());
    ASSERT_TRUE(socket_path(kPrefix + "other", folder.path()).ok());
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
