/*
 * Seeds a generated torrent from a local libtorrent session for tests. make_torrent_file turns a
 * TorrentSpec into bencoded metainfo. The TorrentSeeder constructor parses that same text, writes
 * each file's content where the engine looks for it, adds the torrent to a loopback-only session
 * and blocks until it is seeding on a known port. magnet() and tracker_reply() then point a client
 * at that port, so they rely on the constructor having returned.
 */
#include "zyq/test/torrent_seeder.hpp"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace lt = libtorrent;

namespace zyq::test {

// Listens on an ephemeral loopback port and turns off DHT, local discovery, UPnP and NAT-PMP, so
// the session never reaches beyond 127.0.0.1. Several connections per IP are allowed because every
// test peer shares that one address.
lt::settings_pack loopback_only_settings() {
    lt::settings_pack s;
    s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    s.set_bool(lt::settings_pack::enable_dht, false);
    s.set_bool(lt::settings_pack::enable_lsd, false);
    s.set_bool(lt::settings_pack::enable_upnp, false);
    s.set_bool(lt::settings_pack::enable_natpmp, false);
    s.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    return s;
}

std::string make_torrent_file(const TorrentSpec& spec) {
    std::string data;
    for (const auto& f : spec.files) data += f.content;

    std::string pieces;
    // All file contents are hashed as one stream, so a piece may span files. For a piece_length of
    // 16384 and 40000 bytes, the pieces are 16384, 16384 and 7232 bytes, giving three 20-byte
    // SHA-1 digests. No data at all gives an empty pieces string.
    for (std::size_t off = 0; off < data.size(); off += static_cast<std::size_t>(spec.piece_length)) {
        std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(spec.piece_length), data.size() - off);
        lt::hasher h(data.data() + off, static_cast<int>(len));
        auto digest = h.final();
        pieces.append(digest.data(), digest.size());
    }

    lt::entry info(lt::entry::dictionary_t);
    info["name"] = spec.name;
    info["piece length"] = spec.piece_length;
    info["pieces"] = pieces;
    // A single file with an empty path takes the single-file layout with one length. Anything
    // else, even one file with a path, is listed under files.
    if (spec.files.size() == 1 && spec.files[0].path.empty()) {
        info["length"] = static_cast<std::int64_t>(spec.files[0].content.size());
    } else {
        lt::entry::list_type files;
        for (const auto& f : spec.files) {
            lt::entry fe(lt::entry::dictionary_t);
            fe["length"] = static_cast<std::int64_t>(f.content.size());
            lt::entry::list_type path;
            for (const auto& p : f.path) path.emplace_back(p);
            fe["path"] = path;
            files.push_back(fe);
        }
        info["files"] = files;
    }

    lt::entry root(lt::entry::dictionary_t);
    // Only the first tracker is written, as announce.
    if (!spec.trackers.empty()) root["announce"] = spec.trackers.front();
    if (!spec.web_seeds.empty()) {
        lt::entry::list_type seeds;
        for (const auto& w : spec.web_seeds) seeds.emplace_back(w);
        root["url-list"] = seeds;
    }
    root["info"] = info;
    std::string out;
    lt::bencode(std::back_inserter(out), root);
    return out;
}

std::string torrent_info_hash_hex(const std::string& torrent_file) {
    lt::torrent_info ti(lt::span<const char>(torrent_file.data(), static_cast<long>(torrent_file.size())),
                        lt::from_span);
    return lt::aux::to_hex(ti.info_hashes().v1);
}

TorrentSeeder::TorrentSeeder(std::filesystem::path dir, const TorrentSpec& spec)
    : torrent_file_(make_torrent_file(spec)) {
    auto ti = std::make_shared<lt::torrent_info>(
        lt::span<const char>(torrent_file_.data(), static_cast<long>(torrent_file_.size())), lt::from_span);

    // Lay the data out where the engine looks for it (after its own path sanitising).
    const auto& fs = ti->files();
    for (lt::file_index_t i{0}; i < fs.end_file(); ++i) {
        if (fs.pad_file_at(i)) continue;
        std::filesystem::path p = fs.file_path(i, dir.string());
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        // The generated torrent has no pad files, so the engine's file index equals the position
        // in spec.files.
        const auto& content = spec.files[static_cast<std::size_t>(static_cast<int>(i))].content;
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    session_ = std::make_unique<lt::session>(lt::session_params(loopback_only_settings()));
    lt::add_torrent_params params;
    params.ti = ti;
    params.save_path = dir.string();
    lt::torrent_handle h = session_->add_torrent(std::move(params));

    // Polls every 20 ms for up to 30 s. The listen port is read first, then the status must show
    // seeding, which needs the written files to match the piece hashes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_ == 0) port_ = session_->listen_port();
        if (port_ != 0 && h.status().is_seeding) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the test seeder did not start seeding");
}

TorrentSeeder::~TorrentSeeder() = default;

std::string TorrentSeeder::magnet() const {
    // x.pe names the seeder as a peer, so a client can connect without a tracker or DHT.
    return "magnet:?xt=urn:btih:" + info_hash_hex() + "&x.pe=127.0.0.1:" + std::to_string(port_);
}

std::string TorrentSeeder::tracker_reply() const {
    const std::string peers = {'\x7f', '\0', '\0', '\x01', static_cast<char>(port_ >> 8),
                               static_cast<char>(port_ & 0xff)};
    return "d8:intervali60e5:peers6:" + peers + "e";
}

}  // namespace zyq::test
