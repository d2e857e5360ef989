// How entries reach their names: written whole under a name of the extraction's own, then
// renamed, so that a failed or killed extraction, or two extractions into one folder, never
// leave part of an entry under its name.
#include "zyq/archive/archive.hpp"

#include "../src/internal.hpp"
#include "archive_fixtures.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace zyq::archive::fixtures;
using zyq::archive::detail::ExtractSeams;
using zyq::archive::detail::set_extract_seams;

namespace {

// Sets the extraction's seams for one test and clears them after.
struct SeamsSet {
    explicit SeamsSet(ExtractSeams s) { set_extract_seams(std::move(s)); }
    ~SeamsSet() { set_extract_seams({}); }
};

// Bytes that differ from one block to the next, so that a block of zeros or a short file shows.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + i / 4096) % 251 + 1);
    return s;
}

// Extracts `archive` into `dest` in a child process, held by the seam once it has written the
// first piece of its first file entry, and kills it there. Whether it was held.
bool extract_killed_mid_entry(const fs::path& archive, const fs::path& dest) {
    int held[2];
    if (::pipe(held) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(held[0]);
        set_extract_seams({.mid_entry = [&](const fs::path&) {
            (void)!::write(held[1], "h", 1);
            for (;;) ::pause();
        }, .after_entry = {}});
        (void)extract_archive(archive, dest);
        std::_Exit(3);  // never held: the parent reads the end of the pipe
    }
    ::close(held[1]);
    char c = 0;
    const bool was_held = ::read(held[0], &c, 1) == 1;
    ::close(held[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return was_held;
}

void make_archive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string name = path.filename().string();
    if (name.ends_with(".zip")) {
        std::vector<ZipEntry> entries;
        for (const auto& [n, data] : files) entries.push_back({n, data});
        make_zip(path, entries);
        return;
    }
    std::vector<TarEntry> entries;
    for (const auto& [n, data] : files) entries.push_back({n, '0', data});
    const std::string tar = tar_bytes(entries);
    write_file(path, name.ends_with(".gz") ? gzip(tar) : tar);
}

}  // namespace

// Two extractions of one archive into one folder overlap: while the first is between its two
// entries, a second one writes part of the first entry and is killed there. The first finishes
// with both entries exact; the killed run's part is left only under its own name.
TEST(ExtractOverlap, ARunKilledMidEntryLeavesTheOtherRunsEntriesExact) {
    const std::string big = pattern(1 << 20);
    for (const char* name : {"a.zip", "a.tar", "a.tar.gz"}) {
        TempDir t;
        make_archive(t / name, {{"dir/big.bin", big}, {"small.txt", "small"}});
        const fs::path d = t / "out";

        bool held = false;
        int entries_done = 0;
        SeamsSet seams({.mid_entry = {}, .after_entry = [&](const fs::path&) {
            if (entries_done++ == 0) held = extract_killed_mid_entry(t / name, d);
        }});
        auto r = extract_archive(t / name, d);
        ASSERT_TRUE(held) << name;
        ASSERT_TRUE(r.ok()) << name << ": " << message_of(r);
        EXPECT_EQ(*r, (std::vector<fs::path>{d / "dir/big.bin", d / "small.txt"})) << name;
        const std::string got = read_file(d / "dir/big.bin");
        EXPECT_EQ(got.size(), big.size()) << name;
        EXPECT_TRUE(got == big) << name;
        EXPECT_EQ(read_file(d / "small.txt"), "small") << name;
        EXPECT_EQ(tree_with_fresh_names(d), (std::vector<std::string>{"dir", "dir/big.bin",
                                                                      "dir/big.bin.zyq-extract.XXXXXX", "small.txt"}))
            << name;
    }
}

// An extraction that fails inside an entry leaves nothing of it: the file that stood at the
// entry's name before is still there, untouched, and no other name is left behind.
TEST(ExtractFailure, NoPartOfAFailedEntryIsLeft) {
    TempDir t;
    const std::string data = pattern(100000);

    make_zip(t / "ok.zip", {{"e.bin", data, ZIP_CM_STORE}});
    std::string crc = read_file(t / "ok.zip");
    crc[crc.find(data.substr(90000, 64))] ^= 1;  // late in the data: most of it is written first
    write_file(t / "crc.zip", crc);

    write_file(t / "long.zip", raw_zip({{"e.bin", std::string(1 << 20, '\0'), true, 20000u}}));

    const std::string tar = tar_bytes({{"e.bin", '0', data}});
    write_file(t / "cut.tar", tar.substr(0, 512 + data.size() / 2));
    const std::string gz = gzip(tar_bytes({{"e.bin", '0', pattern(1 << 20)}}));
    write_file(t / "cut.tar.gz", gz.substr(0, gz.size() / 2));

    struct Case {
        const char* archive;
        const char* error;  // the whole text, or "" for any I/O error
    };
    for (const Case c : {Case{"crc.zip", "I/O error: Invalid checksum"},
                         Case{"long.zip", "I/O error: entry data is larger than its declared size"},
                         Case{"cut.tar", ""}, Case{"cut.tar.gz", ""}}) {
        const fs::path d = t / (std::string(c.archive) + ".out");
        fs::create_directories(d);
        write_file(d / "e.bin", "old");
        bool written = false;
        SeamsSet seams({.mid_entry = [&](const fs::path&) { written = true; }, .after_entry = {}});
        auto r = extract_archive(t / c.archive, d);
        ASSERT_FALSE(r.ok()) << c.archive;
        EXPECT_TRUE(written) << c.archive << ": failed before any of the entry was written";
        if (*c.error) {
            EXPECT_EQ(r.error().message(), c.error) << c.archive;
        }
        EXPECT_TRUE(r.error().is<ArchiveError::Io>()) << c.archive << ": " << r.error().message();
        const std::string left = read_file(d / "e.bin");
        EXPECT_TRUE(left == "old") << c.archive << ": " << left.size() << " bytes";
        EXPECT_EQ(tree(d), std::vector<std::string>{"e.bin"}) << c.archive;
    }
}

// An entry replaces what stands at its name (a file, a link) in one step: another name of the
// old file keeps the old bytes, and a link's target is never written.
TEST(ExtractReplace, EntriesAndLinksReplaceWhatStandsAtTheirNames) {
    for (const char* name : {"r.zip", "r.tar"}) {
        TempDir t;
        const fs::path d = t / "out";
        fs::create_directories(d);
        write_file(d / "f.txt", "old");
        write_file(d / "pre.txt", "pre");
        fs::create_hard_link(d / "f.txt", d / "f.other");
        write_file(t / "outside", "keep");
        fs::create_symlink(t / "outside", d / "g.txt");
        if (std::string(name) == "r.zip") {
            make_zip(t / name, {{"f.txt", "new"}, {"g.txt", "new g"}});
        } else {
            write_file(t / name, tar_bytes({{"f.txt", '0', "new"}, {"g.txt", '0', "new g"},
                                            {"f.hard", '1', "", "f.txt"}, {"f.soft", '2', "", "f.txt"},
                                            {"p.hard", '1', "", "pre.txt"}}));
        }
        // Twice: the second run replaces what the first made, links included (p.hard is then
        // already a name of the file it links to).
        for (int run = 0; run < 2; ++run) {
            auto r = extract_archive(t / name, d);
            ASSERT_TRUE(r.ok()) << name << ": " << message_of(r);
        }
        EXPECT_EQ(read_file(d / "f.txt"), "new") << name;
        EXPECT_EQ(read_file(d / "f.other"), "old") << name;
        EXPECT_EQ(read_file(d / "g.txt"), "new g") << name;
        EXPECT_FALSE(fs::is_symlink(d / "g.txt")) << name;
        EXPECT_EQ(read_file(t / "outside"), "keep") << name;
        if (std::string(name) == "r.tar") {
            EXPECT_TRUE(fs::equivalent(d / "f.hard", d / "f.txt"));
            EXPECT_EQ(fs::read_symlink(d / "f.soft"), "f.txt");
            EXPECT_TRUE(fs::equivalent(d / "p.hard", d / "pre.txt"));
            EXPECT_EQ(tree(d), (std::vector<std::string>{"f.hard", "f.other", "f.soft", "f.txt", "g.txt", "p.hard",
                                                         "pre.txt"}));
        } else {
            EXPECT_EQ(tree(d), (std::vector<std::string>{"f.other", "f.txt", "g.txt", "pre.txt"}));
        }
    }
}

TEST(ExtractFreshName, StaysWithinTheNameLimitAndCutsAtACharacter) {
    const std::string mark(zyq::archive::detail::kFreshMark);
    const fs::path short_name = zyq::archive::detail::fresh_name("/d", "big.bin");
    EXPECT_EQ(short_name.parent_path(), "/d");
    EXPECT_EQ(short_name.filename().string().rfind("big.bin" + mark, 0), 0u);
    EXPECT_EQ(short_name.filename().string().size(), 7 + mark.size() + 6);

    // 240 bytes of two-byte characters: cut to fit 255 bytes, never inside a character.
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "\xc3\xbc";
    const std::string fresh = zyq::archive::detail::fresh_name("/d", wide).filename().string();
    EXPECT_LE(fresh.size(), 255u);
    const std::string kept = fresh.substr(0, fresh.size() - mark.size() - 6);
    EXPECT_EQ(kept.size() % 2, 0u);
    EXPECT_EQ(wide.rfind(kept, 0), 0u);
    EXPECT_EQ(fresh.substr(kept.size(), mark.size()), mark);
}
