// The built zyq_browser_host, started the way browsers start it: frames on its standard input,
// replies read from its standard output, against a scripted desktop application.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames.hpp"
#include "zyq/test/child.hpp"
#include "zyq/test/fake_app.hpp"
#include "zyq/test/files.hpp"
#include "zyq/test/sanitizer.hpp"

namespace zyq::browser_host {
namespace {

namespace fs = std::filesystem;
using test::frame;
using test::length_prefix;
using zyq::test::FakeApp;
using zyq::test::read_file;
using zyq::test::TempDir;

const std::string kHost = ZYQ_BROWSER_HOST_BINARY;
const std::string kChromiumFile = "com.zyq.download_manager.chromium.json";
const std::string kFirefoxFile = "com.zyq.download_manager.firefox.json";

// One run of the host with pipes on its standard input and output.
class Host : public zyq::test::Child {
public:
    // `env`: variables to set (an empty value unsets the variable).
    Host(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
         const std::string& program = kHost, const fs::path& cwd = {})
        : Child(program, arguments, with_unset(env), cwd, zyq::test::Streams::pipes()) {}

    // The next reply frame's body.
    std::string reply() {
        const std::string prefix = next_bytes(4);
        return next_bytes(size_of(prefix));
    }

    // Waits for the exit, failing after a minute so that a host that hangs cannot hang the suite.
    int wait() {
        auto ended = wait_for(std::chrono::minutes(1));
        if (!ended) {
            ADD_FAILURE() << "the host did not end";
            signal(SIGKILL);
            ended = Child::wait();
        }
        ended_ = std::move(ended);
        return ended_->status;
    }
    // After wait(): what it wrote that was not read with reply().
    std::string rest_of_output() const { return ended_ ? ended_->out : "?"; }
    std::string error_output() const { return ended_ ? ended_->err : "?"; }
    // The most memory the ended host held at once (resident set), in KiB.
    long peak_kib() const { return ended_ ? ended_->peak_rss_kib : 0; }

private:
    static std::map<std::string, std::string> with_unset(std::map<std::string, std::string> env) {
        for (auto& [name, value] : env)
            if (value.empty()) value = zyq::test::kUnset;
        return env;
    }
    static std::uint32_t size_of(const std::string& prefix) {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<unsigned char>(prefix[i])} << (8 * i);
        return n;
    }
    std::string next_bytes(std::size_t n) {
        auto bytes = read_bytes(n);
        if (!bytes) throw std::runtime_error("host output ended");
        return *bytes;
    }

    std::optional<zyq::test::RunResult> ended_;
};

struct Finished {
    int status;
    std::string out;
    std::string err;
};

// Runs the host with its input already closed.
Finished run_host(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
                  const std::string& program = kHost, const fs::path& cwd = {}) {
    Host host(arguments, env, program, cwd);
    host.close_input();
    const int status = host.wait();
    return {status, host.rest_of_output(), host.error_output()};
}

const std::string kPong = R"({"ok":true,"version":"1.4.0"})";

class HostRelay : public ::testing::Test {
protected:
    void SetUp() override {
        app.answer("Ping", FakeApp::line(R"({"Pong":{"version":"1.4.0"}})"));
        app.answer("Status", FakeApp::line(R"({"AppStatus":{"version":"1.4.0","active":1,"queued":0,"total_speed_bps":0}})"));
        app.answer("AddDownload", FakeApp::line(R"({"Added":{"id":"d-9"}})"));
    }
    std::map<std::string, std::string> env() const { return {{"XDG_RUNTIME_DIR", app.runtime_dir().string()}}; }

    FakeApp app;
};

TEST_F(HostRelay, ChromiumStartsTheHostWithTheCallerOrigin) {
    Host host({"chrome-extension://zyqextensionplaceholderid00000000/"}, env());
    // Each reply arrives before the next message is sent, as an extension's port sees it.
    host.send(frame(R"({"type":"ping"})"));
    EXPECT_EQ(host.reply(), kPong);
    host.send(frame(R"({"type":"add_download","url":"https://h/a.iso","filename":"a.iso"})"));
    EXPECT_EQ(host.reply(), R"({"ok":true,"id":"d-9"})");
    // Two frames in one write, one of them invalid: two replies, in order.
    host.send(frame(R"({"type":"nope"})") + frame(R"(["status"])"));
    EXPECT_EQ(host.reply(),
              R"({"ok":false,"error":"invalid request: unknown variant `nope`, expected one of `ping`, `status`, `add_download` at line 1 column 14"})");
    EXPECT_EQ(host.reply(), kPong);
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.rest_of_output(), "");
    EXPECT_EQ(host.error_output(), "");
    EXPECT_EQ(app.requests(), (std::vector<std::string>{
                                  "\"Ping\"\n",
                                  "{\"AddDownload\":{\"url\":\"https://h/a.iso\",\"path\":null,\"filename\":\"a.iso\"}}\n",
                                  "\"Status\"\n",
                              }));
}

TEST_F(HostRelay, FirefoxStartsTheHostWithTheManifestPathAndAddOnId) {
    Host host({"/home/u/.mozilla/native-messaging-hosts/com.zyq.download_manager.json",
               "browser-extension@zyqora.example"},
              env());
    host.send(frame(R"(["ping"])"));
    EXPECT_EQ(host.reply(), kPong);
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.error_output(), "");
}

TEST_F(HostRelay, AnOverLongLengthEndsTheHostWithoutWaitingForTheBody) {
    Host host({"chrome-extension://x/"}, env());
    host.send(frame(R"({"type":"ping"})"));
    EXPECT_EQ(host.reply(), kPong);
    host.send(length_prefix(16777217));  // the input stays open: the host must not wait for more
    EXPECT_EQ(host.wait(), 1);
    EXPECT_EQ(host.rest_of_output(), "");
    EXPECT_EQ(host.error_output(),
              "Error: Custom { kind: InvalidData, error: \"native message exceeds 16 MiB limit\" }\n");
}

TEST_F(HostRelay, TheInputEndingInsideAFrame) {
    // Within the length: the normal end.
    Host within_length({}, env());
    within_length.send(frame(R"({"type":"ping"})") + length_prefix(20).substr(0, 2));
    within_length.close_input();
    EXPECT_EQ(within_length.wait(), 0);
    EXPECT_EQ(test::split_frames(within_length.rest_of_output()), std::vector<std::string>{kPong});
    EXPECT_EQ(within_length.error_output(), "");

    // Within the body: an error, and no reply for the cut message.
    Host within_body({}, env());
    within_body.send(frame(R"({"type":"ping"})") + length_prefix(20) + R"({"type")");
    within_body.close_input();
    EXPECT_EQ(within_body.wait(), 1);
    EXPECT_EQ(test::split_frames(within_body.rest_of_output()), std::vector<std::string>{kPong});
    EXPECT_EQ(within_body.error_output(),
              "Error: Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }\n");
}

// A body of exactly 16 MiB: `head`, then "0,0,...,0" and `tail`, padded with spaces.
std::string full_size_body(const std::string& head, const std::string& tail) {
    const std::size_t size = 16777216;
    const std::size_t zeros = (size - head.size() - tail.size() + 1) / 2;
    std::string body = head;
    body.reserve(size);
    for (std::size_t i = 0; i < zeros; ++i) body += i ? ",0" : "0";
    body += tail;
    body.resize(size, ' ');
    return body;
}

TEST_F(HostRelay, MembersThatTheTypeDoesNotUseCostNoMemory) {
    // Eight million array elements: held as values they took hundreds of MiB.
    Host host({}, env());
    host.send(frame(full_size_body(R"({"type":"ping","x":[)", "]}")));
    EXPECT_EQ(host.reply(), kPong);
    host.send(frame(full_size_body(R"({"url":"u","other":[)", R"(],"type":"add_download"})")));
    EXPECT_EQ(host.reply(), R"({"ok":true,"id":"d-9"})");
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.error_output(), "");
    EXPECT_EQ(app.requests(),
              (std::vector<std::string>{"\"Ping\"\n", "{\"AddDownload\":{\"url\":\"u\",\"path\":null,\"filename\":null}}\n"}));
    if (zyq::test::kMemoryBoundsApply) {
        EXPECT_LT(host.peak_kib(), 64 * 1024);
    }
}

// An application that accepts the connection and then sends nothing: the message gets the
// exchange's error once the application has been silent for 30 s, and the next one is relayed.
TEST_F(HostRelay, AFrozenApplicationGetsTheMessageAnErrorReply) {
    app.push(FakeApp::never_answer());
    Host host({}, env());
    host.send(frame(R"({"type":"ping"})") + frame(R"({"type":"ping"})"));
    EXPECT_EQ(host.reply(),
              R"({"ok":false,"error":"ZYQ app unavailable: I/O error: IPC response timed out: the application sent nothing for 30 s"})");
    EXPECT_EQ(host.reply(), kPong);
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_TRUE(app.wait_for_client_close());
}

TEST(HostWithoutApp, RepliesThatTheAppIsUnavailable) {
    TempDir empty("zyq-no-app");
    Host host({}, {{"XDG_RUNTIME_DIR", empty.path().string()}});
    host.send(frame(R"({"type":"ping"})") + frame(R"({"type":"status"})"));
    const std::string down =
        R"x({"ok":false,"error":"ZYQ app unavailable: I/O error: No such file or directory (os error 2)"})x";
    EXPECT_EQ(host.reply(), down);
    EXPECT_EQ(host.reply(), down);
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
}

// ---- registration

std::string expected_manifest(const std::string& allowed_key, const std::string& allowed, const std::string& exe) {
    return "{\n  \"" + allowed_key + "\": [\n    \"" + allowed +
           "\"\n  ],\n  \"description\": \"Zyqora Native Messaging Host\",\n  \"name\": "
           "\"com.zyq.download_manager\",\n  \"path\": \"" +
           exe + "\",\n  \"type\": \"stdio\"\n}";
}

const std::string kRegistered = "Registered native messaging host 'com.zyq.download_manager'.\n";
const std::string kUnregistered = "Unregistered native messaging host 'com.zyq.download_manager'.\n";

class HostRegistration : public ::testing::Test {
protected:
    TempDir dir{"zyq-host-reg"};
    fs::path data = dir / "data" / "share";  // missing at first: registration creates it
    fs::path manifests = data / "zyq" / "native-messaging";
    std::map<std::string, std::string> env() const { return {{"XDG_DATA_HOME", data.string()}}; }
};

TEST_F(HostRegistration, RegisterWritesBothManifestsWithThisExecutable) {
    const std::string exe = fs::canonical(kHost).string();
    Finished r = run_host({"--register"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kRegistered);
    EXPECT_EQ(r.err, "");
    const std::string chromium = read_file(manifests / kChromiumFile);
    const std::string firefox = read_file(manifests / kFirefoxFile);
    EXPECT_EQ(chromium,
              expected_manifest("allowed_origins", "chrome-extension://zyqextensionplaceholderid00000000/", exe));
    EXPECT_EQ(firefox, expected_manifest("allowed_extensions", "browser-extension@zyqora.example", exe));

    // Again: the same bytes, one more confirmation line.
    r = run_host({"--register"}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRegistered);
    EXPECT_EQ(read_file(manifests / kChromiumFile), chromium);
    EXPECT_EQ(read_file(manifests / kFirefoxFile), firefox);

    // Both flags: only registration runs, with the given id replacing the earlier one.
    r = run_host({"--unregister", "--register", "--extension-id", "abc"}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRegistered);
    EXPECT_EQ(read_file(manifests / kChromiumFile), expected_manifest("allowed_origins", "chrome-extension://abc/", exe));
}

TEST_F(HostRegistration, UnregisterRemovesWhateverIsThere) {
    Finished r = run_host({"--unregister"}, env());  // nothing there, not even the folder
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kUnregistered);

    ASSERT_EQ(run_host({"--register"}, env()).status, 0);
    zyq::test::write_file(manifests / "other.json", "{}");
    fs::permissions(manifests / kChromiumFile, fs::perms::owner_read);  // read-only goes too
    r = run_host({"--unregister", "--extension-id", "abc"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kUnregistered);
    EXPECT_FALSE(fs::exists(manifests / kChromiumFile));
    EXPECT_FALSE(fs::exists(manifests / kFirefoxFile));
    EXPECT_TRUE(fs::exists(manifests / "other.json"));  // the folder and the rest stay

    // Only the Firefox manifest.
    zyq::test::write_file(manifests / kFirefoxFile, "{}");
    r = run_host({"--unregister"}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(manifests / kFirefoxFile));
}

TEST_F(HostRegistration, LinksAtTheManifestPathsAreReplacedNeverFollowed) {
    // Someone who can write the folder plants links to files of ours, and one to a path where
    // a write through it would create a file.
    const fs::path victim = dir / "victim";
    zyq::test::write_file(victim, "precious");
    fs::create_directories(manifests);
    fs::create_symlink(victim, manifests / kChromiumFile);
    fs::create_symlink(dir / "created-through-link", manifests / kFirefoxFile);

    Finished r = run_host({"--register"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kRegistered);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "created-through-link")));
    const std::string exe = fs::canonical(kHost).string();
    for (const auto& [file, manifest] :
         {std::pair{kChromiumFile, expected_manifest("allowed_origins",
                                                     "chrome-extension://zyqextensionplaceholderid00000000/", exe)},
          std::pair{kFirefoxFile, expected_manifest("allowed_extensions", "browser-extension@zyqora.example", exe)}}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifests / file))) << file;
        EXPECT_EQ(read_file(manifests / file), manifest);
    }
    // Nothing else is left in the folder (no file the manifest was written to first).
    EXPECT_EQ(std::distance(fs::directory_iterator(manifests), fs::directory_iterator()), 2);

    // Unregistering removes links themselves, a dangling one included, never their targets.
    fs::remove(manifests / kChromiumFile);
    fs::remove(manifests / kFirefoxFile);
    fs::create_symlink(victim, manifests / kChromiumFile);
    fs::create_symlink(dir / "gone", manifests / kFirefoxFile);
    r = run_host({"--unregister"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kUnregistered);
    EXPECT_FALSE(fs::exists(fs::symlink_status(manifests / kChromiumFile)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(manifests / kFirefoxFile)));
    EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(HostRegistration, FailuresEndWithStatusOneAndNoConfirmation) {
    // A folder in the Chromium manifest's place cannot be deleted; the Firefox one is not tried.
    fs::create_directories(manifests / kChromiumFile);
    zyq::test::write_file(manifests / kFirefoxFile, "{}");
    Finished r = run_host({"--unregister"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: Os { code: 21, kind: IsADirectory, ", 0), 0u) << r.err;
    EXPECT_TRUE(fs::exists(manifests / kFirefoxFile));

    // The same folder makes the Chromium write fail, so the Firefox file is left as it was.
    r = run_host({"--register"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: Os { code: 21, kind: IsADirectory, ", 0), 0u) << r.err;
    EXPECT_EQ(read_file(manifests / kFirefoxFile), "{}");

    // The folder cannot be created under a file.
    zyq::test::write_file(dir / "file", "x");
    r = run_host({"--register"}, {{"XDG_DATA_HOME", (dir / "file").string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: Os { code: ", 0), 0u) << r.err;
}

TEST_F(HostRegistration, OnlyFoldersNoOneElseMayWriteToLeadToTheManifests) {
    // Whoever owns a folder below the data folder on the way to the manifests, or may write to
    // it, could put a manifest of their own there that starts their program: in the manifest
    // folder itself, or in one they swap in for it inside "zyq". A link on the way is refused
    // too: in a data folder that others may write to, it could be theirs to re-point later.
    // Unregistering is refused the same way: through a link it would delete in the folder the
    // link leads to, which need not be ours.
    const uid_t us = ::geteuid();
    const uid_t other = 65534;
    const fs::path app = manifests.parent_path();  // data/zyq
    const fs::path elsewhere = dir / "elsewhere";   // where a link leads
    auto folder = [](const fs::path& p, mode_t mode, std::optional<uid_t> owner = std::nullopt) {
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);  // not cut by the umask
        if (owner) {
            ASSERT_EQ(::chown(p.c_str(), *owner, *owner), 0);
        }
    };
    const std::string rule = "; it must be ours, not writable by group or others)\" }\n";
    auto refusal = [&](const fs::path& at, uid_t owner, const char* mode) {
        return "Error: Custom { kind: PermissionDenied, error: \"" + at.string() +
               " is not a folder that only this user may write to (owner uid " + std::to_string(owner) + ", mode " +
               mode + rule;
    };
    auto link_refusal = [&](const fs::path& at) {
        return "Error: Custom { kind: PermissionDenied, error: \"" + at.string() +
               " is a symbolic link, not a folder that only this user may write to (ours, not writable by group or "
               "others)\" }\n";
    };
    struct Case {
        const char* what;
        bool needs_root;             // to give a folder to another user
        std::function<void()> make;  // puts folders (or a link) on the manifests' way
        std::string err;             // empty: accepted
    };
    const Case cases[] = {
        {"a manifest folder of another user", true,
         [&] {
             folder(app, 0755);
             folder(manifests, 0755, other);
         },
         refusal(manifests, other, "0755")},
        {"a manifest folder its group may write to", false,
         [&] {
             folder(app, 0755);
             folder(manifests, 0775);
         },
         refusal(manifests, us, "0775")},
        {"a manifest folder everyone may write to", false,
         [&] {
             folder(app, 0755);
             folder(manifests, 01777);
         },
         refusal(manifests, us, "1777")},
        {"a zyq folder of another user that everyone may write to", true, [&] { folder(app, 0777, other); },
         refusal(app, other, "0777")},
        {"a zyq folder of another user, with a manifest folder of ours in it", true,
         [&] {
             folder(app, 0755, other);
             folder(manifests, 0755);
         },
         refusal(app, other, "0755")},
        {"a zyq folder its group may write to", false, [&] { folder(app, 0770); }, refusal(app, us, "0770")},
        {"a link to a manifest folder of ours", false,
         [&] {
             folder(app, 0755);
             folder(elsewhere, 0700);
             fs::create_directory_symlink(elsewhere, manifests);
         },
         link_refusal(manifests)},
        {"a link to a zyq folder of ours", false,
         [&] {
             folder(elsewhere, 0700);
             fs::create_directory_symlink(elsewhere, app);
         },
         link_refusal(app)},
        {"folders of ours that others may read", false,
         [&] {
             folder(app, 0755);
             folder(manifests, 0755);
         },
         ""},
        {"nothing there yet", false, [] {}, ""},
    };
    for (const auto& c : cases) {
        if (c.needs_root && us != 0) continue;  // only root can give a folder away
        fs::remove_all(data);                   // a link itself, not what it leads to
        fs::remove_all(elsewhere);
        fs::create_directories(data);
        c.make();
        const Finished r = run_host({"--register"}, env());
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(r.out, kRegistered) << c.what;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifests / kChromiumFile))) << c.what;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifests / kFirefoxFile))) << c.what;
            for (const auto& made : {app, manifests})
                EXPECT_EQ(fs::status(made).permissions() & (fs::perms::group_write | fs::perms::others_write),
                          fs::perms::none)
                    << c.what << ": " << made;
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_EQ(r.err, c.err) << c.what;
            // Nothing written anywhere, not even a temporary file.
            for (const auto& place : {manifests, elsewhere})
                EXPECT_TRUE(!fs::is_directory(place) || fs::is_empty(place)) << c.what << ": " << place;
            // Files of our names found that way (through a link: in the folder it leads to)
            // are someone else's to keep.
            fs::create_directories(manifests);
            zyq::test::write_file(manifests / kChromiumFile, "theirs");
            zyq::test::write_file(manifests / kFirefoxFile, "theirs");
        }
        // Unregistering goes the same way, through the same checks.
        const Finished u = run_host({"--unregister"}, env());
        if (c.err.empty()) {
            EXPECT_EQ(u.status, 0) << c.what << ": " << u.err;
            EXPECT_EQ(u.out, kUnregistered) << c.what;
            EXPECT_FALSE(fs::exists(fs::symlink_status(manifests / kChromiumFile))) << c.what;
            EXPECT_FALSE(fs::exists(fs::symlink_status(manifests / kFirefoxFile))) << c.what;
        } else {
            EXPECT_EQ(u.status, 1) << c.what;
            EXPECT_EQ(u.out, "") << c.what;
            EXPECT_EQ(u.err, c.err) << c.what;
            for (const auto& file : {kChromiumFile, kFirefoxFile}) {
                const bool kept = fs::exists(manifests / file);
                EXPECT_TRUE(kept) << c.what << ": " << file;
                if (kept) {
                    EXPECT_EQ(read_file(manifests / file), "theirs") << c.what << ": " << file;
                }
            }
        }
    }
}

TEST_F(HostRegistration, WithoutAnAbsoluteDataFolderNothingIsWritten) {
    // Neither variable names a folder (a relative path is no value): a folder under the current
    // one is no place a browser looks, so nothing is registered there.
    struct Case {
        std::string xdg_data_home, home;  // empty: unset
    };
    const Case cases[] = {{"", ""}, {"", "home"}, {"data", "."}, {"data", ""}};
    for (const auto& c : cases) {
        const std::string what = "XDG_DATA_HOME='" + c.xdg_data_home + "' HOME='" + c.home + "'";
        for (const char* mode : {"--register", "--unregister"}) {
            const Finished r = run_host({mode}, {{"XDG_DATA_HOME", c.xdg_data_home}, {"HOME", c.home}}, kHost, dir.path());
            EXPECT_EQ(r.status, 1) << what << " " << mode;
            EXPECT_EQ(r.out, "") << what << " " << mode;
            EXPECT_EQ(r.err,
                      "Error: Custom { kind: NotFound, error: \"no folder for the manifests: neither XDG_DATA_HOME nor "
                      "HOME is an absolute path\" }\n")
                << what << " " << mode;
        }
        EXPECT_TRUE(fs::is_empty(dir.path())) << what;
    }
}

TEST_F(HostRegistration, TheExecutablePathIsWrittenAsItIs) {
    // A host installed under a folder with a space, a quote and non-ASCII letters.
    const fs::path install = dir / "Zyq \"Host\" \xC3\xA9t\xC3\xA9";
    fs::create_directories(install);
    fs::copy_file(kHost, install / "zyq_browser_host");
    const Finished r = run_host({"--register"}, env(), (install / "zyq_browser_host").string());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string exe = fs::canonical(install / "zyq_browser_host").string();
    std::string escaped;
    for (char c : exe) {
        if (c == '"') escaped += '\\';
        escaped += c;
    }
    EXPECT_EQ(read_file(manifests / kFirefoxFile),
              expected_manifest("allowed_extensions", "browser-extension@zyqora.example", escaped));
}

TEST_F(HostRegistration, AnExecutablePathThatIsNotUtf8IsRefused) {
    const fs::path install = dir / "bad\xFFname";
    fs::create_directories(install);
    fs::copy_file(kHost, install / "zyq_browser_host");
    const Finished r = run_host({"--register"}, env(), (install / "zyq_browser_host").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: Custom { kind: InvalidData, error: \"executable path is not valid UTF-8: ", 0), 0u)
        << r.err;
    EXPECT_FALSE(fs::exists(manifests / kChromiumFile));
}

TEST(HostCommandLineRun, HelpAndArgumentErrors) {
    Finished r = run_host({"--help"}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ZYQ Browser Native Messaging Host"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--extension-id"}}) {
        r = run_host(args, {});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    // `--extension-id` alone relays, and an empty input is a clean end.
    TempDir empty("zyq-no-app");
    r = run_host({"--extension-id", "abc"}, {{"XDG_RUNTIME_DIR", empty.path().string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zyq::browser_host
