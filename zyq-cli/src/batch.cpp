#include "zyq/cli/batch.hpp"

#include "zyq/cli/commands.hpp"
#include "zyq/cli/http_run.hpp"
#include "zyq/common/text.hpp"
#include "zyq/platform/fd.hpp"
#include "zyq/platform/io_error.hpp"
#include "zyq/protocol/http_client.hpp"
#include "zyq/url/url.hpp"
#include "zyq/common/program.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

namespace zyq::cli {

namespace fs = std::filesystem;

namespace {

bool is_delimiter(char32_t c) {
    switch (c) {
        case U'"': case U'\'': case U'(': case U')': case U'<': case U'>': return true;
        default: return text::is_unicode_whitespace(c);
    }
}

bool qualifies(std::string_view token) {
    static constexpr std::array<std::string_view, 5> prefixes{"https://", "http://", "ftp://", "ftps://", "magnet:?"};
    auto lower = text::ascii_lowercase(token.substr(0, 8));
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return lower.starts_with(p); });
}

// The link as the file holds it, without its password, and safe for a terminal.
std::string shown_link(std::string_view link, const url::Url& parsed) {
    if (!parsed.password()) return text::escape_controls(link);
    // Cut ":password" (and an '@' left with no user name) out of the text as typed.
    std::string cut(link);
    const std::size_t scheme_end = cut.find("://");
    if (scheme_end != std::string::npos) {
        const std::size_t auth = scheme_end + 3;
        const std::size_t auth_end = std::min(cut.find_first_of("/?#\\", auth), cut.size());
        const std::size_t at = cut.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
        const std::size_t colon = cut.find(':', auth);
        if (at != std::string::npos && at >= auth && colon < at) {
            if (colon == auth) cut.erase(auth, at + 1 - auth);
            else cut.erase(colon, at - colon);
        }
    }
    // Whatever the text looked like, no password may be left in it.
    auto check = url::Url::parse(cut);
    if (!check || check->password()) return text::escape_controls(parsed.redacted());
    return text::escape_controls(cut);
}

// Reads the whole file, which must be UTF-8. A file that cannot be read is named in the error.
Result<std::string, platform::IoError> read_text_file(const fs::path& path) {
    auto data = platform::read_file(path);
    if (!data) return make_err(std::move(data).error().at(path));
    if (!text::is_valid_utf8(*data))
        return make_err(platform::IoError::custom(platform::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    return data;
}

// The batch's output folder is created (with its parents) before the first download, so that
// every link lands inside it instead of each one overwriting a file of that name.
Result<void, ErrorChain> ensure_output_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    if (fs::exists(folder, ec))
        return make_err(ErrorChain::message(platform::IoError::from_errno(EEXIST).at(folder).message()));
    fs::create_directories(folder, ec);
    if (ec) return make_err(ErrorChain::message(platform::IoError::from_errno(ec.value()).at(folder).message()));
    return {};
}

}  // namespace

std::vector<std::string> collect_links(std::string_view text) {
    std::vector<std::string> links;
    // Views into `text`, which outlives the set: duplicates are found in constant time.
    std::unordered_set<std::string_view> seen;
    auto take = [&](std::string_view token) {
        while (!token.empty() && (token.back() == '.' || token.back() == ',' || token.back() == ';'))
            token.remove_suffix(1);
        if (token.empty() || !qualifies(token)) return;
        if (!seen.insert(token).second) return;
        links.emplace_back(token);
    };
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        const auto c = zyq::text::decode_utf8_at(text, i);
        i += c.len;
        if (is_delimiter(c.cp)) {
            take(text.substr(start, at - start));
            start = i;
        }
    }
    take(text.substr(start));
    return links;
}

Result<void, ErrorChain> run_batch(Batch batch, const Config& config) {
    auto content = read_text_file(batch.file);
    if (!content) return make_err(ErrorChain::message(content.error().message()));
    auto links = collect_links(*content);
    print_or_die(fmt::format("Found {} links in {}\n", links.size(), text::from_utf8_lossy(batch.file.native())));

    fs::path output = batch.output ? *batch.output : config.download_dir;
    auto client = protocol::build_http_client({});
    if (!client) return make_err(client.error().chain());

    bool folder_ready = false;
    std::set<fs::path> written;  // no download of this batch replaces an earlier one's file
    for (const auto& link : links) {
        auto parsed = url::Url::parse(link);
        if (!parsed) continue;
        if (parsed->scheme() != "http" && parsed->scheme() != "https") continue;
        if (!folder_ready) {
            if (auto made = ensure_output_folder(output); !made) return made;
            folder_ready = true;
        }
        print_or_die(fmt::format("-> {}\n", shown_link(link, *parsed)));
        auto run = run_http_download(std::move(*parsed), output, std::nullopt, *client, 0, batch.connections, false,
                                     &written);
        if (!run) return run;
    }
    return {};
}

}  // namespace zyq::cli
