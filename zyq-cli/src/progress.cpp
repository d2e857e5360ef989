/*
 * Turns byte counts and download snapshots into console text, and prints progress lines as
 * snapshots arrive. format_bytes picks a binary unit, and progress_line builds one line, led by a
 * carriage return, for downloading or verifying snapshots only. progress_task loops on a watch
 * receiver and prints the newest snapshot each time the value changes, until the sender is gone.
 */
#include "zyq/cli/progress.hpp"

#include "zyq/cli/commands.hpp"
#include "zyq/common/text.hpp"
#include "zyq/common/program.hpp"

#include <fmt/format.h>

namespace zyq::cli {

namespace {

// glibc's printf rounds the exact binary value, half to even, as these texts expect.
std::string fixed(double value, int digits) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    // A negative return from snprintf marks an encoding error, and gives an empty string.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
    // Below 1024 the count is printed as a whole number with no decimals.
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
    double x = static_cast<double>(bytes);
    int unit = 0;
    // Divides until the value drops below 1024 or the unit reaches GiB. For 1048575 that is
    // 1023.999 KiB; it stays in KiB and then rounds to "1024.00 KiB".
    do {
        ++unit;
        x /= 1024.0;
    } while (unit < 3 && x >= 1024.0);
    return fixed(x, 2) + " " + kUnits[unit];
}

std::string format_speed(std::uint64_t bytes_per_second) { return format_bytes(bytes_per_second) + "/s"; }

std::optional<std::string> progress_line(const core::DownloadProgress& p) {
    if (p.status != core::DownloadStatus::Downloading && p.status != core::DownloadStatus::Verifying)
        return std::nullopt;
    std::string percent = "?";
    // A known total of zero gives "?" rather than dividing by zero.
    if (p.total_bytes && *p.total_bytes != 0) {
        percent = fixed(static_cast<double>(p.downloaded_bytes) / static_cast<double>(*p.total_bytes) * 100.0, 1) + "%";
    }
    std::string total = p.total_bytes ? format_bytes(*p.total_bytes) : "?";
    // A missing ETA shows a placeholder character instead of a number.
    std::string eta = p.eta_secs ? fmt::format("{}s", *p.eta_secs) : "\u2014";
    // The line starts with a carriage return so that it overwrites the previous one. The trailing
    // spaces cover the end of a longer line printed before it.
    return fmt::format("\r{} | {} | {} / {} | {} | conns: {} | ETA: {}   ", text::escape_controls(p.file_name), percent,
                       format_bytes(p.downloaded_bytes), total, format_speed(p.speed_bps), p.connections, eta);
}

void progress_task(core::ProgressReceiver receiver, std::FILE* out) {
    // Values sent between two looks are skipped, so only the latest is printed. The loop ends once
    // the sender is dropped and no unseen value is left.
    while (receiver.changed()) {
        core::DownloadProgress snapshot = receiver.borrow_and_update();
        if (auto line = progress_line(snapshot)) {
            if (out == stdout) {
                print_or_die(*line);
            } else {
                // A stream other than stdout is written and flushed at once, so a reader sees each
                // whole line as soon as it is made.
                std::fwrite(line->data(), 1, line->size(), out);
                std::fflush(out);
            }
        }
    }
}

}  // namespace zyq::cli
