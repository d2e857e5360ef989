#pragma once
// Archives written by the tests themselves, so every header field is under their control, and
// the checks the format tests share.
#include "zyq/archive/archive.hpp"
#include "zyq/test/files.hpp"

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zyq::archive::fixtures {

// What every archive test uses; a test file takes it all with `using namespace`.
namespace fs = std::filesystem;
using archive::ArchiveError;
using archive::extract_archive;
using test::read_file;
using test::TempDir;
using test::write_file;

// Everything under `root`, as relative paths, for "nothing written here" checks.
std::vector<std::string> tree(const fs::path& root);

// tree(), with the six random characters of every name an extraction writes an entry under
// before it takes its own name ("NAME.zyq-extract.k3Xq9Z") shown as "XXXXXX".
std::vector<std::string> tree_with_fresh_names(const fs::path& root);

// The error's text, or "<ok>".
inline std::string message_of(const decltype(extract_archive("", ""))& r) {
    return r.ok() ? "<ok>" : r.error().message();
}

// ---- ZIP, written with libzip ----

struct ZipEntry {
    std::string name;
    std::string data;  // ignored for names ending in '/'
    zip_int32_t method = ZIP_CM_DEFLATE;
    bool encrypt = false;
};

void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries);

// ---- ZIP written byte by byte, for header fields that libzip will not write ----

struct RawZipEntry {
    std::string name;
    std::string data;
    bool deflate = false;
    std::optional<std::uint32_t> declared_size = {};  // the uncompressed size in both headers
    std::string extra = {};                           // central and local extra fields
};

std::uint32_t crc_of(const std::string& s);

// An Info-ZIP Unicode path field that claims to belong to a stored name with CRC-32 `name_crc`.
std::string unicode_path_field(std::uint32_t name_crc, const std::string& utf8_name);

std::string raw_zip(const std::vector<RawZipEntry>& entries);

// ---- tar: raw ustar records ----

struct TarEntry {
    std::string name;
    char type = '0';
    std::string data = {};
    std::string link = {};
    unsigned mode = 0644;
    long long mtime = 1600000000;
};

std::string tar_record(const TarEntry& e);

// An old-GNU sparse entry ('S'): `data` holds the stored pieces back to back, `map` says where
// each lies in a file of `real_size` bytes; the rest is holes.
std::string gnu_sparse_record(const std::string& name, unsigned long long real_size,
                              const std::vector<std::pair<unsigned long long, unsigned long long>>& map,
                              const std::string& data);

// The records of `entries` and the end-of-archive marker.
std::string tar_bytes(const std::vector<TarEntry>& entries);

// A pax header entry ('x' for the next entry, 'g' global) holding one record.
TarEntry pax(char type, const std::string& key, const std::string& value);

// `data` compressed by the gzip program, as one member.
std::string gzip(const std::string& data);

}  // namespace zyq::archive::fixtures
