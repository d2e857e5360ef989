#pragma once
// A BitTorrent seeder for tests: a second engine session that listens on 127.0.0.1 only, with
// DHT, local peer discovery, UPnP and NAT-PMP off, seeding one torrent whose data it wrote.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace libtorrent {
struct session;
struct settings_pack;
}  // namespace libtorrent

namespace zyq::test {

// Settings that keep an engine session on the loopback interface: listening on
// 127.0.0.1 (any free port), no DHT, LSD, UPnP or NAT-PMP.
libtorrent::settings_pack loopback_only_settings();

// One file of a torrent: its path elements inside the torrent as written into the metadata
// (not checked, so tests can write hostile ones), and its bytes.
struct TorrentFileSpec {
    std::vector<std::string> path;
    std::string content;
};

struct TorrentSpec {
    std::string name;                  // the torrent's name (the single file's name, or the folder)
    std::vector<TorrentFileSpec> files;  // one entry: a single-file torrent
    std::vector<std::string> trackers;
    std::vector<std::string> web_seeds;
    int piece_length = 16384;
};

// The bencoded metadata (a v1 torrent) of `spec`.
std::string make_torrent_file(const TorrentSpec& spec);

// The hex info-hash of bencoded torrent metadata.
std::string torrent_info_hash_hex(const std::string& torrent_file);

class TorrentSeeder {
public:
    // Writes the files of `spec` under `dir` where the engine expects them and seeds the torrent
    // from 127.0.0.1. Throws std::runtime_error when seeding does not start within 30 s.
    TorrentSeeder(std::filesystem::path dir, const TorrentSpec& spec);
    ~TorrentSeeder();
    TorrentSeeder(const TorrentSeeder&) = delete;
    TorrentSeeder& operator=(const TorrentSeeder&) = delete;

    const std::string& torrent_file() const { return torrent_file_; }
    std::string info_hash_hex() const { return torrent_info_hash_hex(torrent_file_); }
    std::uint16_t port() const { return port_; }
    // "magnet:?xt=urn:btih:HEX&x.pe=127.0.0.1:PORT"
    std::string magnet() const;
    // A tracker's answer (bencoded, compact peer list) naming this seeder on 127.0.0.1.
    std::string tracker_reply() const;

private:
    std::unique_ptr<libtorrent::session> session_;
    std::string torrent_file_;
    std::uint16_t port_ = 0;
};

}  // namespace zyq::test
