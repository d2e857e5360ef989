/*
 * Exercises the torrent front end on loopback-only sessions. It covers the source checks is_magnet
 * and is_torrent_url, the texts and cause chains of TorrentError, and add_torrent_source on blank,
 * malformed, missing, oversized and non-torrent inputs. Full downloads come from a TorrentSeeder
 * in three ways: through its magnet link, through a local .torrent file with a direct peer
 * connection, or through an HTTP-served .torrent whose tracker is the same test server. Each
 * download polls stats until finished or error, then drops the handle before the session, and only
 * afterwards reads the written files back.
 */
#include "zyq/torrent/torrent.hpp"

#include "zyq/test/files.hpp"
#include "zyq/test/http_server.hpp"
#include "zyq/test/torrent_seeder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libtorrent/address.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using zyq::test::TempDir;
using zyq::test::read_file;
using namespace zyq::torrent;
using ::testing::ElementsAre;

namespace {

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Byte i is (i*31 + seed) % 251, so seed 7 gives 7, 38, 69, …; different seeds give different
    // contents, which keeps the files of one torrent apart.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
    return s;
}

// EXPECT rather than ASSERT because gtest's ASSERT macros only work in void functions; callers
// check the returned pointer themselves.
TorrentSessionPtr loopback_session(const fs::path& out) {
    auto session = start_torrent_session(TorrentOptions{out}, zyq::test::loopback_only_settings());
    EXPECT_TRUE(session.ok());
    return std::move(session).value();
}

// Polls until the torrent is finished or in error; gives up after a generous bound.
// The loopback servers are reached directly, whatever proxy the environment names.
void clear_proxy_env() {
    // Both spellings are cleared because HTTP clients read either; unsetenv changes the whole
    // process, so later tests in the same run see no proxy either.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(v);
}

// Polls every 50 ms and returns the last snapshot; if 60 s pass it may be neither finished nor in
// error, and the callers' ASSERTs on error and finished then fail.
TorrentStats wait_finished(TorrentHandle& handle) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    TorrentStats st = handle.stats();
    while (!st.finished && !st.error && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        st = handle.stats();
    }
    return st;
}

}  // namespace

// The cases show the rules: leading ASCII or Unicode white space is skipped, any other prefix
// fails, "magnet:?" must open the text, and "xt=urn:btih:" may stand anywhere after it but only in
// lower case.
TEST(IsMagnet, Recognition) {
    struct Case { std::string text; bool expected; };
    const Case cases[] = {
        {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", true},
        {"   magnet:?xt=urn:btih:abc", true},
        {"\t\n magnet:?xt=urn:btih:abc", true},
        {"\u3000\u00a0magnet:?xt=urn:btih:abc", true},  // Unicode white space is skipped too
        {"magnet:?dn=x&xt=urn:btih:abc", true},          // the marker may stand anywhere
        {"MAGNET:?xt=urn:btih:abc", false},
        {"magnet:?XT=URN:BTIH:abc", false},
        {"magnet:?dn=only-a-name", false},
        {"x magnet:?xt=urn:btih:abc", false},
        {"magnet:xt=urn:btih:abc", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_magnet(c.text), c.expected) << c.text;
}

// Only the very last bytes count: a query, a fragment, a trailing space or an extra letter after
// ".torrent" fails, while ".torrent" alone passes.
TEST(IsTorrentUrl, SuffixIgnoresAsciiCaseOnly) {
    struct Case { std::string text; bool expected; };
    const Case cases[] = {
        {"http://h/a.torrent", true},
        {"HTTP://H/A.TORRENT", true},
        {"http://h/a.ToRrEnT", true},
        {".torrent", true},
        {"torrent", false},
        {"http://h/a.torrent?x=1", false},
        {"http://h/a.torrent#f", false},
        {"http://h/a.torrent ", false},
        {"http://h/a.torrents", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_torrent_url(c.text), c.expected) << c.text;
}

// An invalid_source error has no causes; a session error puts its inner chain's text after its own
// prefix and lists that text, then the inner causes, as causes.
TEST(TorrentErrorTest, TextsAndChains) {
    TorrentError invalid = TorrentError::invalid_source(std::string(kEmptySource));
    EXPECT_EQ(invalid.message(), "invalid magnet or torrent source: empty torrent source");
    EXPECT_TRUE(invalid.chain().causes().empty());

    TorrentError listed = TorrentError::invalid_source(std::string(kListOnly));
    EXPECT_EQ(listed.message(), "invalid magnet or torrent source: unexpected list-only response");

    TorrentError session = TorrentError::session(zyq::ErrorChain("HTTP error: boom", {"connection refused"}));
    EXPECT_EQ(session.message(), "torrent session error: HTTP error: boom");
    auto chain = session.chain();
    EXPECT_EQ(chain.text(), "torrent session error: HTTP error: boom");
    EXPECT_THAT(chain.causes(), ElementsAre("HTTP error: boom", "connection refused"));
}

TEST(AddTorrentSource, RefusedSources) {
    TempDir tmp;
    auto session = loopback_session(tmp.path());
    ASSERT_TRUE(session);

    // Each of these trims to nothing, whether of ASCII or Unicode white space, so all give the
    // same empty-source text.
    for (std::string_view blank : {"", "   ", "\t\r\n", "\u2003 \u3000"}) {
        auto r = add_torrent_source(session, blank);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "invalid magnet or torrent source: empty torrent source");
    }

    // A magnet link whose info-hash is not one: the engine's own text, also as the cause.
    auto bad = add_torrent_source(session, "magnet:?xt=urn:btih:nothex");
    ASSERT_FALSE(bad.ok());
    // get<TorrentError::Session>() is non-null only for a session error, so this fixes the kind
    // before the text is looked at.
    ASSERT_NE(bad.error().get<TorrentError::Session>(), nullptr);
    auto chain = bad.error().chain();
    ASSERT_EQ(chain.causes().size(), 1u);
    EXPECT_FALSE(chain.causes()[0].empty());
    // The engine's message appears twice: as the only cause and after the session prefix.
    EXPECT_EQ(chain.text(), "torrent session error: " + chain.causes()[0]);

    // A local ".torrent" path that does not exist.
    auto missing = add_torrent_source(session, (tmp / "missing.torrent").string());
    ASSERT_FALSE(missing.ok());
    // The text holds the OS error with its number, then the path that could not be opened.
    EXPECT_EQ(missing.error().message(),
              "torrent session error: No such file or directory (os error 2): " + (tmp / "missing.torrent").string());

    // A local file above the cap is refused before it is parsed.
    {
        std::ofstream big(tmp / "big.torrent", std::ios::binary);
        // One byte over kMaxTorrentFileBytes, so the size check alone decides the outcome.
        big << std::string(kMaxTorrentFileBytes + 1, 'd');
    }
    auto big = add_torrent_source(session, (tmp / "big.torrent").string());
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message(), "torrent session error: torrent file is larger than 10485760 bytes");

    // A local file that is no torrent.
    std::ofstream(tmp / "junk.torrent") << "not bencoded";
    auto junk = add_torrent_source(session, (tmp / "junk.torrent").string());
    ASSERT_FALSE(junk.ok());
    // Only the kind is checked; the parser's wording is left open.
    EXPECT_NE(junk.error().get<TorrentError::Session>(), nullptr);
}

TEST(AddTorrentSource, MagnetWithSurroundingSpacesDownloadsFromLoopbackSeeder) {
    TempDir tmp;
    std::string content = pattern(200000, 7);
    zyq::test::TorrentSpec spec;
    spec.name = "payload.bin";
    spec.files = {{{}, content}};
    zyq::test::TorrentSeeder seeder(tmp / "seed", spec);

    auto session = loopback_session(tmp / "out");
    // Two leading spaces and a trailing newline must be trimmed before the magnet link is
    // recognised.
    auto added = add_torrent_source(session, "  " + seeder.magnet() + "\n");
    ASSERT_TRUE(added.ok()) << added.error().message();
    TorrentHandlePtr handle = std::move(added).value();
    TorrentStats st = wait_finished(*handle);
    ASSERT_FALSE(st.error) << *st.error;
    ASSERT_TRUE(st.finished);
    EXPECT_EQ(st.bytes_done, content.size());
    EXPECT_EQ(st.total_bytes, content.size());
    // The handle goes first, then the session, whose release makes the payload readable on disk.
    handle.reset();
    session.reset();  // flushes the data
    EXPECT_EQ(read_file(tmp / "out" / "payload.bin"), content);
}

TEST(AddTorrentSource, LocalTorrentFileWithHostilePathsStaysInsideOutputFolder) {
    TempDir tmp;
    zyq::test::TorrentSpec spec;
    // The torrent's name is ".." and its file paths contain "..", "/" and a "sub/../.." climb;
    // only ok.txt is plain.
    spec.name = "..";
    spec.files = {
        {{"..", "..", "escape.txt"}, pattern(20000, 1)},
        {{"/", "etc", "abs.txt"}, pattern(30000, 2)},
        {{"sub", "..", "..", "up.txt"}, pattern(1000, 3)},
        {{"ok.txt"}, pattern(5000, 4)},
    };
    zyq::test::TorrentSeeder seeder(tmp / "seed" / "a" / "b", spec);
    fs::path torrent_path = tmp / "hostile.torrent";
    std::ofstream(torrent_path, std::ios::binary) << seeder.torrent_file();

    // The output folder sits two levels down in tmp/dl/out, so a single ".." escape would land in
    // tmp/dl, which the test requires to hold nothing but out.
    fs::path out = tmp / "dl" / "out";
    fs::create_directories(out);
    auto session = loopback_session(out);
    auto added = add_torrent_source(session, torrent_path.string());
    ASSERT_TRUE(added.ok()) << added.error().message();
    TorrentHandlePtr handle = std::move(added).value();
    // This spec sets no trackers, so the peer is reached by connecting straight to the seeder's
    // loopback port.
    handle->engine_handle().connect_peer(
        libtorrent::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), seeder.port()));
    TorrentStats st = wait_finished(*handle);
    ASSERT_FALSE(st.error) << *st.error;
    ASSERT_TRUE(st.finished);
    handle.reset();
    session.reset();

    // Everything written lies under the output folder; its parent holds nothing else.
    std::vector<fs::path> outside;
    for (const auto& e : fs::directory_iterator(tmp / "dl"))
        if (e.path() != out) outside.push_back(e.path());
    EXPECT_TRUE(outside.empty());
    std::string all;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        ++files;
        auto rel = fs::relative(e.path(), out);
        // A path relative to out that begins with ".." would lie outside it.
        EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << e.path();
        all += read_file(e.path());
    }
    EXPECT_EQ(files, 4u);
    // Four files of 20000 + 30000 + 1000 + 5000 bytes; their concatenation must be all 56000
    // bytes, so no file's data went missing or elsewhere.
    EXPECT_EQ(all.size(), 56000u);
}

TEST(AddTorrentSource, TorrentUrlFetchedOverHttpWithLoopbackTracker) {
    clear_proxy_env();
    TempDir tmp;
    zyq::test::HttpServer server;
    std::string content = pattern(100000, 9);
    zyq::test::TorrentSpec spec;
    spec.name = "data.bin";
    spec.files = {{{}, content}};
    // The tracker is the same HTTP server, which answers announces with the seeder's canned reply,
    // so peers are found without direct connections.
    spec.trackers = {server.url("/announce")};
    zyq::test::TorrentSeeder seeder(tmp / "seed", spec);
    server.add_file("/files/data.torrent", seeder.torrent_file());
    server.add_file("/announce", seeder.tracker_reply());

    auto session = loopback_session(tmp / "out");
    auto added = add_torrent_source(session, server.url("/files/data.torrent"));
    ASSERT_TRUE(added.ok()) << added.error().message();
    TorrentHandlePtr handle = std::move(added).value();
    TorrentStats st = wait_finished(*handle);
    ASSERT_FALSE(st.error) << *st.error;
    ASSERT_TRUE(st.finished);
    handle.reset();
    session.reset();
    EXPECT_EQ(read_file(tmp / "out" / "data.bin"), content);
    // The .torrent must be fetched by exactly one GET.
    EXPECT_EQ(server.request_count("/files/data.torrent", "GET"), 1u);
}

TEST(AddTorrentSource, TorrentUrlFailures) {
    clear_proxy_env();
    TempDir tmp;
    zyq::test::HttpServer server;
    zyq::test::Reply not_found;
    not_found.status = 404;
    server.script("/missing.torrent", "", not_found);
    zyq::test::Reply unavailable;
    unavailable.status = 503;
    server.script("/busy.torrent", "", unavailable);
    server.add_file("/huge.torrent", std::string(kMaxTorrentFileBytes + 1, 'd'));
    server.add_file("/junk.torrent", "<html>not a torrent</html>");
    auto session = loopback_session(tmp.path());

    auto missing = add_torrent_source(session, server.url("/missing.torrent"));
    ASSERT_FALSE(missing.ok());
    // A 404 gets its own text, while other error statuses such as 503 get a general one that names
    // the URL.
    EXPECT_EQ(missing.error().message(), "torrent session error: resource not found (404)");
    auto busy = add_torrent_source(session, server.url("/busy.torrent"));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message(),
              "torrent session error: unexpected HTTP status 503 for " + server.url("/busy.torrent"));

    auto huge = add_torrent_source(session, server.url("/huge.torrent"));
    ASSERT_FALSE(huge.ok());
    // Downloads over HTTP are capped like local files, with the same message.
    EXPECT_EQ(huge.error().message(), "torrent session error: torrent file is larger than 10485760 bytes");

    auto junk = add_torrent_source(session, server.url("/junk.torrent"));
    ASSERT_FALSE(junk.ok());
    EXPECT_NE(junk.error().get<TorrentError::Session>(), nullptr);

    // Nothing listens on this port: the HTTP client's error, with its cause below.
    zyq::test::HttpServer closed;
    std::string dead = closed.url("/x.torrent");
    // The URL is taken while the server runs, so it names a real port; stopping it leaves that
    // port closed.
    closed.stop();
    auto refused = add_torrent_source(session, dead);
    ASSERT_FALSE(refused.ok());
    // Only a cause's presence is checked, since the text comes from the HTTP client.
    EXPECT_GE(refused.error().chain().causes().size(), 1u);
}

// What the output folder held under the torrent's file name before the run, and how the
// torrent was named: every case ends with the torrent's exact bytes in a regular file there,
// and nothing outside the folder changed.
TEST(AddTorrentSource, FileOfWrongLengthOrLinkAtTheFileNameEndsAsTheTorrentsBytes) {
    // The name at out/payload.bin holds one of four things before the run: a longer file, a link
    // to a 20-byte file outside, a link to an outside file that starts with the payload, or a
    // dangling link.
    enum class Before { Longer, LinkOutside, LinkOutsideHoldingThePayload, DanglingLink };
    enum class Source { Magnet, TorrentFile };
    struct Case { Before before; Source source; const char* what; };
    const Case cases[] = {
        {Before::Longer, Source::Magnet, "the payload plus 27 bytes, magnet"},
        {Before::Longer, Source::TorrentFile, "the payload plus 27 bytes, .torrent file"},
        {Before::LinkOutside, Source::Magnet, "a link to a 20-byte file outside, magnet"},
        {Before::LinkOutside, Source::TorrentFile, "a link to a 20-byte file outside, .torrent file"},
        {Before::LinkOutsideHoldingThePayload, Source::TorrentFile, "a link to the payload outside"},
        {Before::DanglingLink, Source::Magnet, "a link to nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string content = pattern(200000, 5);
        zyq::test::TorrentSpec spec;
        spec.name = "payload.bin";
        spec.files = {{{}, content}};
        zyq::test::TorrentSeeder seeder(tmp / "seed", spec);

        fs::path out = tmp / "out";
        fs::create_directories(out);
        fs::path at = out / "payload.bin";
        fs::path outside = tmp / "outside.txt";
        std::string outside_bytes = "twenty bytes, mine.\n";
        switch (c.before) {
        case Before::Longer:
            // The right bytes plus 27 more, so finishing must cut the file to the torrent's
            // length.
            std::ofstream(at, std::ios::binary) << content << std::string(27, 'x');
            break;
        case Before::LinkOutside:
            std::ofstream(outside, std::ios::binary) << outside_bytes;
            fs::create_symlink(outside, at);
            break;
        case Before::LinkOutsideHoldingThePayload:
            // The outside target already begins with the payload, with "tail" after it; it must
            // stay unchanged, payload and tail alike.
            outside_bytes = content + "tail";
            std::ofstream(outside, std::ios::binary) << outside_bytes;
            fs::create_symlink(outside, at);
            break;
        case Before::DanglingLink:
            // The link points at outside.txt, which does not exist; the run must not create it.
            fs::create_symlink(outside, at);
            break;
        }

        auto session = loopback_session(out);
        std::string source = seeder.magnet();
        if (c.source == Source::TorrentFile) {
            source = (tmp / "payload.torrent").string();
            std::ofstream(source, std::ios::binary) << seeder.torrent_file();
        }
        auto added = add_torrent_source(session, source);
        ASSERT_TRUE(added.ok()) << added.error().message();
        TorrentHandlePtr handle = std::move(added).value();
        // A .torrent file source names no peer, so the seeder is connected by hand as in the
        // hostile-paths test.
        if (c.source == Source::TorrentFile)
            handle->engine_handle().connect_peer(
                libtorrent::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), seeder.port()));
        TorrentStats st = wait_finished(*handle);
        ASSERT_FALSE(st.error) << *st.error;
        ASSERT_TRUE(st.finished);
        EXPECT_EQ(st.bytes_done, content.size());
        // Complete means the file already has the torrent's length, before the session ends.
        struct stat lst{};
        // lstat, not stat, so a link left at the name shows as a link rather than as its target.
        ASSERT_EQ(::lstat(at.c_str(), &lst), 0);
        EXPECT_TRUE(S_ISREG(lst.st_mode));
        EXPECT_EQ(static_cast<std::uint64_t>(lst.st_size), content.size());
        handle.reset();
        session.reset();

        // Compared as flags: a payload-sized mismatch would fill the log.
        EXPECT_TRUE(read_file(at) == content);
        if (c.before == Before::DanglingLink) {
            // Writing through the dangling link would have created the outside file.
            EXPECT_FALSE(fs::exists(outside));
        } else if (c.before != Before::Longer) {
            // Each outside target must keep its size and bytes; the Longer case has no outside
            // file.
            std::string now = read_file(outside);
            EXPECT_EQ(now.size(), outside_bytes.size());
            EXPECT_TRUE(now == outside_bytes);
        }
    }
}
