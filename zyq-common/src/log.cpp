#include "zyq/common/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zyq/common/os_error.hpp"
#include "zyq/common/program.hpp"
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
    int fd;                  // our own duplicate (the caller's stream may be closed later); -1: drop lines
    std::FILE* std_stream;   // stdout or stderr, flushed before each line; else nullptr
    bool colors;
    std::mutex write_lock;
};

// Installed once and kept for the life of the process (never freed: other threads may
// still log while static objects are destroyed at exit).
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

struct Capture::State {
    Filter filter;
    std::string text;
};

namespace {
// The active capture; read without the lock only to skip the lock when there is none.
std::atomic<Capture::State*> g_capture{nullptr};
std::mutex g_capture_lock;
}  // namespace

Capture::Capture(std::string_view filter) : state_(new State{Filter(filter), {}}) {
    std::lock_guard lk(g_capture_lock);
    if (g_capture.load() != nullptr) {
        std::fputs("zyq::log::Capture: a capture is already active\n", stderr);
        std::abort();
    }
    g_capture.store(state_);
}

Capture::~Capture() {
    {
        std::lock_guard lk(g_capture_lock);
        g_capture.store(nullptr);
    }
    delete state_;
}

std::string Capture::text() const {
    std::lock_guard lk(g_capture_lock);
    return state_->text;
}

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

bool install(Config config) {
    if (g_logger.load(std::memory_order_acquire) != nullptr || config.destination == nullptr) return false;
    const int source = ::fileno(config.destination);
    if (source < 0) return false;
    std::FILE* std_stream = config.destination == stdout ? stdout : config.destination == stderr ? stderr : nullptr;
    // What the caller already buffered in its own stream goes first.
    std::fflush(config.destination);
    // A destination whose descriptor is closed takes no lines: the logger is installed all the
    // same and drops them, so that a program started without that stream still runs.
    const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
    if (fd < 0 && errno != EBADF) return false;
    auto* logger = new Logger{Filter(config.filter), fd, std_stream, config.colors, {}};
    Logger* expected = nullptr;
    if (!g_logger.compare_exchange_strong(expected, logger)) {
        if (fd >= 0) ::close(fd);
        delete logger;
        return false;
    }
    return true;
}

bool enabled(Level level, std::string_view target) {
    const Logger* l = g_logger.load(std::memory_order_acquire);
    if (l && l->filter.passes(level, target)) return true;
    if (g_capture.load(std::memory_order_acquire) == nullptr) return false;
    std::lock_guard lk(g_capture_lock);
    const Capture::State* c = g_capture.load();
    return c && c->filter.passes(level, target);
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
    const auto now = std::chrono::system_clock::now();
    if (g_capture.load(std::memory_order_acquire) != nullptr) {
        std::lock_guard lk(g_capture_lock);
        Capture::State* c = g_capture.load();
        if (c && c->filter.passes(level, target)) c->text += format_line(now, level, target, message, fields, false);
    }
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (!l || l->fd < 0 || !l->filter.passes(level, target)) return;
    auto line = format_line(now, level, target, message, fields, l->colors);
    std::lock_guard lk(l->write_lock);
    // Flush what others printed through stdio first, then write the line with one system
    // call so that it reaches the stream whole.
    if (l->std_stream) std::fflush(l->std_stream);
    std::size_t off = 0;
    while (off < line.size()) {
        auto n = ::write(l->fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // Standard output that cannot take a line is a fatal stop, as for every other line
        // printed there; a line for another destination is dropped.
        if (n < 0 && l->std_stream == stdout) fatal("failed printing to stdout: " + os_error_text(errno));
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace zyq::log
