// Where the companions look for the desktop application's socket, as the built programs do it:
// with XDG_RUNTIME_DIR, without it (MCP hosts and browsers start us with a trimmed environment),
// and with a folder or a socket path that another user could have put there.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "zyq/test/fake_app.hpp"
#include "zyq/test/run_user_ns.hpp"

namespace zyq::e2e {
namespace {

using test::FakeApp;

const std::string kTray = ZYQ_TRAY_BINARY;
using test::kUnset;

void make_dir(const fs::path& p, mode_t mode) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);  // not cut by the umask
}

TEST(RuntimeFolder, TrayFindsTheApplicationOnlyInAPrivateFolderOfOurs) {
    // The case without XDG_RUNTIME_DIR needs this user's /run/user/<uid>, made here as a login
    // session would, in a /run/user of the test's own.
    ZYQ_RUN_WITH_PRIVATE_RUN_USER();
    FakeApp app;
    app.answer("Status", FakeApp::line(R"({"AppStatus":{"version":"1.0","active":0,"queued":0,"total_speed_bps":0}})"));

    const fs::path run_user_uid = fs::path("/run/user") / std::to_string(::geteuid());
    TempDir work;
    const fs::path shared = work.path() / "shared";
    make_dir(shared, 01777);
    ASSERT_EQ(::symlink(app.socket_path().c_str(), (shared / "zyq-download-manager").c_str()), 0);
    const fs::path app_link = work.path() / "app-link";  // the user's own link to the folder
    ASSERT_EQ(::symlink(app.runtime_dir().c_str(), app_link.c_str()), 0);
    const fs::path linked = work.path() / "linked";
    make_dir(linked, 0700);
    ASSERT_EQ(::symlink(app.socket_path().c_str(), (linked / "zyq-download-manager").c_str()), 0);

    const std::string reached = "ZYQ v1.0 | active: 0 | queued: 0 | speed: 0 B/s\n";
    struct Case {
        const char* what;
        std::string xdg_runtime_dir;
        std::string err;  // empty: the application was reached
    };
    const Case cases[] = {
        {"unset: /run/user/<uid>", kUnset, ""},
        {"set to the application's folder", app.runtime_dir().string(), ""},
        {"set to a link to the application's folder", app_link.string(), ""},
        {"set to a folder every user may write to", shared.string(),
         "ZYQ is not running: I/O error: " + shared.string() + " is not a private folder of this user (owner uid " +
             std::to_string(::geteuid()) + ", mode 1777; it must be ours, mode 0700)\n"},
        {"a link in the socket's place", linked.string(),
         "ZYQ is not running: I/O error: " + (linked / "zyq-download-manager").string() +
             " is a symbolic link, not the application's socket\n"},
    };

    // /run/user/<uid> shows the application's folder itself (a bind mount, not a link).
    make_dir(run_user_uid, 0700);
    ASSERT_EQ(::mount(app.runtime_dir().c_str(), run_user_uid.c_str(), nullptr, MS_BIND, nullptr), 0);
    for (const auto& c : cases) {
        const auto before = app.request_count();
        auto r = run(kTray, {"status"}, {{"XDG_RUNTIME_DIR", c.xdg_runtime_dir}, {"NO_COLOR", "1"}});
        EXPECT_EQ(r.status, 0) << c.what;
        if (c.err.empty()) {
            EXPECT_EQ(r.out, reached) << c.what;
            EXPECT_EQ(r.err, "") << c.what;
            EXPECT_EQ(app.request_count(), before + 1) << c.what;
        } else {
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_EQ(r.err, c.err) << c.what;
            EXPECT_EQ(app.request_count(), before) << c.what;  // nothing was sent there
        }
    }

    // The links above stand for a socket another user put there: nothing may be sent to it,
    // even before the peer check would refuse its server.

    // Unset, with /run/user/<uid> a link to a private folder: refused too, not followed.
    ASSERT_EQ(::umount(run_user_uid.c_str()), 0);
    ASSERT_EQ(::rmdir(run_user_uid.c_str()), 0);
    ASSERT_EQ(::symlink(app.runtime_dir().c_str(), run_user_uid.c_str()), 0);
    auto r = run(kTray, {"status"}, {{"XDG_RUNTIME_DIR", kUnset}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.err, "ZYQ is not running: I/O error: " + run_user_uid.string() +
                         " is a symbolic link, not a private folder of this user (ours, mode 0700)\n");
}

}  // namespace
}  // namespace zyq::e2e
