// The pipe's place on this system and the connect step, against the fake application.
#include "../src/endpoint.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "zyq/ipc/client.hpp"
#include "zyq/test/fake_app.hpp"
#include "zyq/test/files.hpp"
#include "zyq/test/run_user_ns.hpp"

namespace zyq::ipc {
namespace {

using detail::connect_socket;
using detail::pipe_path;
using detail::socket_name;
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

// A folder opened as the runtime folder's check opens it.
platform::OpenFolder open_folder(const std::filesystem::path& p) {
    auto f = platform::open_trusted_folder(p, platform::FolderAccess::Private, platform::FolderLink::Follow);
    if (!f) throw std::runtime_error(p.string() + ": " + f.error().message());
    return std::move(f).value();
}

TEST(SocketName, TheNameAfterThePrefix) {
    auto n = socket_name(kPrefix + "zyq-download-manager");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, "zyq-download-manager");
}

TEST(SocketName, NamesThatCannotBeAFileNameNameNoPipe) {
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("../x"), std::string("a\0b", 3)}) {
        auto n = socket_name(kPrefix + name);
        ASSERT_FALSE(n.ok()) << name;
        EXPECT_EQ(n.error().message(), "No such file or directory (os error 2)");
    }
}

TEST(ConnectSocket, ALinkInThePlaceOfTheSocketIsRefused) {
    // Even a link to the real application's socket: what it points to is not ours to judge.
    FakeApp app;
    TempDir folder;
    const auto link = folder.path() / "zyq-download-manager";
    ASSERT_EQ(::symlink(app.socket_path().c_str(), link.c_str()), 0);
    auto fd = connect_socket(open_folder(folder.path()), "zyq-download-manager");
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), link.string() + " is a symbolic link, not the application's socket");
    EXPECT_EQ(fd.error().kind(), platform::IoErrorKind::PermissionDenied);
    EXPECT_EQ(app.connections(), 0u);

    // The socket itself stands; nothing there is "not running".
    fd = connect_socket(open_folder(app.runtime_dir()), "zyq-download-manager");
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    fd = connect_socket(open_folder(folder.path()), "other");
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), "No such file or directory (os error 2)");
}

TEST(ConnectSocket, NoServerIsNotFound) {
    TempDir dir;
    auto fd = connect_socket(open_folder(dir.path()), "zyq-download-manager");
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), "No such file or directory (os error 2)");
}

TEST(ConnectSocket, FullListenQueueFailsAtOnce) {
    FakeApp::Options options;
    options.full_queue = true;
    FakeApp app(options);
    // A blocking connect would wait here for a free place; this one must return.
    auto fd = connect_socket(open_folder(app.runtime_dir()), "zyq-download-manager");
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), "Resource temporarily unavailable (os error 11)");
}

TEST(ConnectSocket, ServerOfAnotherUserIsRefused) {
    if (!FakeApp::can_listen_as_other_user()) GTEST_SKIP() << "needs root to listen as another user";
    FakeApp::Options options;
    options.listener_uid = 65534;
    FakeApp app(options);
    auto fd = connect_socket(open_folder(app.runtime_dir()), "zyq-download-manager");
    ASSERT_FALSE(fd.ok());
    // Which socket and whose: the user can tell which process took the application's place.
    EXPECT_EQ(fd.error().message(), app.socket_path().string() + " is served by another user (server uid 65534; it must be ours, uid " +
                                        std::to_string(::geteuid()) + ")");
    EXPECT_EQ(fd.error().kind(), platform::IoErrorKind::PermissionDenied);
    EXPECT_EQ(app.request_count(), 0u);
}

TEST(ConnectSocket, ServerOfRootIsRefusedToAnotherUser) {
    // Root is another user too: a socket of root's in the application's place would receive our
    // requests. The client runs as uid 65534 in a private folder of its own holding the server's
    // socket (open to all, so that only the peer check can refuse).
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as root to another user";
    constexpr uid_t kClient = 65534;
    struct Case {
        const char* what;
        std::optional<uid_t> server;
        int status;  // the client's: 0 connected, 13 refused as served by root
    };
    const Case cases[] = {
        {"a server of root", std::nullopt, 13},
        {"a server of the client's own user", kClient, 0},
    };
    for (const auto& c : cases) {
        FakeApp::Options options;
        options.listener_uid = c.server;
        FakeApp app(options);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const std::filesystem::path folder = dir / "runtime";
        const std::filesystem::path socket = folder / "zyq-download-manager";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::link(app.socket_path().c_str(), socket.c_str()), 0);
        ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
        ASSERT_EQ(::chown(folder.c_str(), kClient, kClient), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::setresgid(kClient, kClient, kClient) != 0 || ::setresuid(kClient, kClient, kClient) != 0) ::_exit(2);
            auto f = platform::open_trusted_folder(folder, platform::FolderAccess::Private, platform::FolderLink::Refuse);
            if (!f) ::_exit(3);
            auto fd = connect_socket(*f, "zyq-download-manager");
            const std::string refused = socket.string() + " is served by another user (server uid 0; it must be ours, uid " +
                                        std::to_string(kClient) + ")";
            ::_exit(fd.ok() ? 0 : fd.error().message() == refused ? 13 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what;
    }
}

// The runtime folder and the socket are checked, then connected to. Whatever someone swaps in at
// their paths in between (the test seam runs right before the connect) must never be reached:
// the connect goes to the folder and the socket that passed the check.
class CheckThenConnect : public ::testing::Test {
protected:
    void SetUp() override {
        app_.answer("Status", FakeApp::line(kOk));
        other_.answer("Status", FakeApp::line(kOk));
    }
    void TearDown() override {
        detail::set_before_connect_hook({});
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Runs one request with `swap` at the seam (once); whether the seam was reached.
    bool request_with_swap(std::function<void()> swap, IpcResult& result) {
        bool reached = false;
        detail::set_before_connect_hook([&] {
            if (!reached) swap();
            reached = true;
        });
        result = send_request(DefaultPipe{}, Status{});
        detail::set_before_connect_hook({});
        return reached;
    }
    static constexpr const char* kOk = R"({"Ok":null})";
    static constexpr const char* kName = "zyq-download-manager";
    FakeApp app_;    // the application, whose socket stands in the folder that is checked
    FakeApp other_;  // a server that someone else put in place: never to be reached
};

TEST_F(CheckThenConnect, TheConnectReachesTheFolderAndSocketThatWereChecked) {
    TempDir dir;
    const std::filesystem::path runtime = dir / "runtime";
    const std::filesystem::path moved = dir / "moved";  // where the checked folder goes
    const std::filesystem::path socket = runtime / kName;
    const std::string other = other_.socket_path().string();
    auto move_folder_away = [&] { ASSERT_EQ(::rename(runtime.c_str(), moved.c_str()), 0); };
    auto new_private_folder = [&] { ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0); };
    struct Case {
        const char* what;
        std::function<void()> swap;
    };
    const Case cases[] = {
        {"the folder moved away, a private folder with the other server's socket in its place",
         [&] {
             move_folder_away();
             new_private_folder();
             ASSERT_EQ(::link(other.c_str(), socket.c_str()), 0);
         }},
        {"the folder moved away, a private folder with a link to the other server's socket in its place",
         [&] {
             move_folder_away();
             new_private_folder();
             ASSERT_EQ(::symlink(other.c_str(), socket.c_str()), 0);
         }},
        {"the folder moved away, a link to the other server's folder in its place",
         [&] {
             move_folder_away();
             ASSERT_EQ(::symlink(other_.runtime_dir().c_str(), runtime.c_str()), 0);
         }},
        {"the socket replaced by a link to the other server's socket",
         [&] {
             ASSERT_EQ(::unlink(socket.c_str()), 0);
             ASSERT_EQ(::symlink(other.c_str(), socket.c_str()), 0);
         }},
        {"the socket replaced by the other server's socket",
         [&] {
             ASSERT_EQ(::unlink(socket.c_str()), 0);
             ASSERT_EQ(::link(other.c_str(), socket.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(runtime);
        std::filesystem::remove_all(moved);
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::link(app_.socket_path().c_str(), socket.c_str()), 0);  // the application's socket itself
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const auto before = app_.request_count();
        IpcResult r = make_err(IpcError(IpcError::EmptyResponse{}));
        ASSERT_TRUE(request_with_swap(c.swap, r)) << c.what;
        EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message();
        EXPECT_EQ(app_.request_count(), before + 1) << c.what;
        EXPECT_EQ(other_.request_count(), 0u) << c.what;
    }
}

TEST_F(CheckThenConnect, NoRuntimeFolderIsNotRunningWithoutAConnect) {
    // The fallback folders stand in a /run/user and a /tmp of the test's own.
    ZYQ_RUN_WITH_PRIVATE_RUN_USER_AND_TMP();
    // Neither /run/user/<uid> nor /tmp/zyq-<uid> exists. Another user who makes the /tmp one,
    // with a link to a socket of theirs, after the look and before a connect gets nothing.
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::filesystem::path tmp_uid = "/tmp/zyq-" + std::to_string(::geteuid());
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_uid)));
    ASSERT_FALSE(std::filesystem::exists("/run/user/" + std::to_string(::geteuid())));
    IpcResult r = make_err(IpcError(IpcError::EmptyResponse{}));
    const bool reached = request_with_swap(
        [&] {
            ASSERT_EQ(::mkdir(tmp_uid.c_str(), 0700), 0);
            ASSERT_EQ(::symlink(other_.socket_path().c_str(), (tmp_uid / kName).c_str()), 0);
        },
        r);
    EXPECT_FALSE(reached);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(other_.connections(), 0u);
}

}  // namespace
}  // namespace zyq::ipc
