#include "zyq/platform/output_file.hpp"
#include "zyq/test/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace fs = std::filesystem;
using zyq::test::TempDir;
using zyq::test::write_file;
using namespace zyq::platform;

// A link planted at the path is never written through, and nodes other than regular files are
// refused without being opened for writing (a FIFO would block, a device would take the bytes).
TEST(OutputFile, NeitherLinksNorNodesAreWrittenThrough) {
    TempDir t;
    write_file(t / "outside.txt", "keep");
    fs::create_symlink(t / "outside.txt", t / "link");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    fs::create_directory(t / "dir");
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (t / "sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    auto link = open_output_file(t / "link", O_TRUNC, 0600);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().code(), ELOOP);
    EXPECT_EQ(zyq::test::read_file(t / "outside.txt"), "keep");
    EXPECT_TRUE(refuse_non_regular(t / "link").ok());  // a rename may replace it

    for (const char* name : {"fifo", "sock"}) {
        auto r = open_output_file(t / name, O_TRUNC, 0600);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(), (t / name).string() + " is not a regular file");
        EXPECT_FALSE(refuse_non_regular(t / name).ok()) << name;
        EXPECT_FALSE(read_regular_file(t / name).ok()) << name;
    }
    EXPECT_EQ(refuse_non_regular("/dev/null").error().message(), "/dev/null is not a regular file");
    EXPECT_EQ(open_output_file(t / "dir", 0, 0600).error().message(),
              "Is a directory (os error 21): " + (t / "dir").string());
    EXPECT_TRUE(fs::is_fifo(t / "fifo"));
    ::close(s);

    auto fresh = open_output_file(t / "new", O_TRUNC, 0600);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    ASSERT_TRUE(write_all(fresh->get(), "data").ok());
    EXPECT_EQ(read_regular_file(t / "new").value(), "data");
    EXPECT_TRUE(refuse_non_regular(t / "missing").ok());
    // Opened for reading too: what was written reads back through the same descriptor.
    auto both = open_output_file(t / "new", O_RDWR, 0600);
    ASSERT_TRUE(both.ok()) << both.error().message();
    char buf[4];
    ASSERT_TRUE(pread_exact(both->get(), buf, 4, 0).ok());
    EXPECT_EQ(std::string(buf, 4), "data");
    EXPECT_EQ(::fcntl(both->get(), F_GETFL) & O_ACCMODE, O_RDWR);
}
