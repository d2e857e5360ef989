#include "zyq/common/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

#include "zyq/common/text.hpp"

namespace zyq::log {

namespace {

constexpr std::string_view kLevelNames[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColors[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// -1 for "off", else the index of the least severe level that passes; -2 when unknown.
int parse_level(std::string_view s) {
    auto l = text::ascii_lowercase(text::trim(s));
    if (l == "off") return -1;
    if (l == "error") return 0;
    if (l == "warn") return 1;
    if (l == "info") return 2;
    if (l == "debug") return 3;
    if (l == "trace") return 4;
    return -2;
}

struct Logger {
    Filter filter;
    std::FILE* destination;
    bool colors;
    std::mutex write_lock;
};

// Installed once and kept for the life of the process (never freed: other threads may
// still log while static objects are destroyed at exit).
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

Filter::Filter(std::string_view directives) {
    while (!directives.empty()) {
        auto comma = directives.find(',');
        auto item = text::trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        Directive d;
        if (eq == std::string_view::npos) {
            int lvl = parse_level(item);
            if (lvl == -2) {
                // A bare word that is no level names a target with every level on.
                d.target = std::string(item);
                d.max_level = 4;
            } else {
                d.max_level = lvl;
            }
        } else {
            int lvl = parse_level(item.substr(eq + 1));
            if (lvl == -2) continue;  // an unreadable directive is ignored
            d.target = std::string(text::trim(item.substr(0, eq)));
            d.max_level = lvl;
        }
        directives_.push_back(std::move(d));
    }
}

bool Filter::passes(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best && static_cast<int>(level) <= best->max_level;
}

bool colors_from_env() {
    const char* v = std::getenv("NO_COLOR");
    if (!v || !*v) return true;
    return !text::is_valid_utf8(v);
}

void install(Config config) {
    auto* logger = new Logger{Filter(config.filter), config.destination, config.colors, {}};
    Logger* expected = nullptr;
    if (!g_logger.compare_exchange_strong(expected, logger)) delete logger;
}

bool enabled(Level level, std::string_view target) {
    const Logger* l = g_logger.load(std::memory_order_acquire);
    return l && l->filter.passes(level, target);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colors) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto secs = us / 1'000'000;
    auto micros = us % 1'000'000;
    if (micros < 0) {  // before 1970: keep the fraction positive
        micros += 1'000'000;
        secs -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    const auto li = static_cast<std::size_t>(level);
    std::string out;
    if (colors) {
        out = fmt::format("{}{}{} {}{}{} {}{}:{} ", kDim, stamp, kReset, kLevelColors[li], kLevelNames[li], kReset,
                          kDim, target, kReset);
    } else {
        out = fmt::format("{} {} {}: ", stamp, kLevelNames[li], target);
    }
    out += message;
    bool first = message.empty();
    for (const auto& f : fields) {
        if (!first) out.push_back(' ');
        first = false;
        if (colors)
            out += fmt::format("{}{}{}{}={}{}", kItalic, f.name, kReset, kDim, kReset, f.value);
        else
            out += fmt::format("{}={}", f.name, f.value);
    }
    out.push_back('\n');
    return out;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (!l || !l->filter.passes(level, target)) return;
    auto line = format_line(std::chrono::system_clock::now(), level, target, message, fields, l->colors);
    std::lock_guard lk(l->write_lock);
    // Flush what others printed through stdio first, then write the line with one system
    // call so that it reaches the stream whole.
    std::fflush(l->destination);
    const int fd = ::fileno(l->destination);
    std::size_t off = 0;
    while (off < line.size()) {
        auto n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a log line that cannot be written is dropped
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace zyq::log
