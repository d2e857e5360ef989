#pragma once
// The process-wide logger: one fixed line format, a target/level filter and optional colours.
//
//   2024-05-01T12:00:00.123456Z  WARN zyq_core::segment: retrying attempt=2 error=timeout
//
// Events before `install` are dropped. Lines are written whole, one write per line, so events
// from several threads never interleave.
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zyq::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// One extra field of an event; `value` is already formatted by the caller.
struct Field {
    std::string_view name;
    std::string value;
};

// Writes the event when a logger is installed and its filter passes (target, level).
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
    event(Level::Error, target, message, f);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
    event(Level::Warn, target, message, f);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
    event(Level::Info, target, message, f);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
    event(Level::Debug, target, message, f);
}

struct Config {
    // Comma-separated directives: "target=level" (the target is a prefix of the event's
    // target) or a bare "level" for every target. The longest matching target wins;
    // an event that no directive matches is dropped. Example: "zyq=warn".
    std::string filter;
    // The stream to write to. The logger writes through its own duplicate of the stream's
    // file descriptor, so the caller may close the stream later. Standard output and
    // standard error are flushed before each line so that lines keep their place among
    // what the program prints through stdio.
    std::FILE* destination = stdout;
    bool colors = false;
};

// Colours are on unless NO_COLOR is set to a non-empty, valid UTF-8 text.
bool colors_from_env();

// Installs the process-wide logger. Only the first call takes effect: it returns true; later
// calls change nothing and return false (as does a destination without a file descriptor). A
// destination whose descriptor is closed is installed and drops every line.
bool install(Config config);

// True when an installed logger would write an event of this level and target.
bool enabled(Level level, std::string_view target);

// Test helper: while alive, collects every event that its own filter passes, formatted
// without colours, whether or not a logger is installed (an installed logger still writes
// its lines too). One capture at a time per process.
class Capture {
public:
    explicit Capture(std::string_view filter);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // Every captured line, each with its line feed.
    std::string text() const;

    struct State;

private:
    State* state_;
};

// A filter made from directives, as `Config::filter` describes.
class Filter {
public:
    explicit Filter(std::string_view directives);
    bool passes(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        int max_level;       // -1: off; else the least severe level index that passes
    };
    std::vector<Directive> directives_;
};

// One log line with its line feed, for the given time.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colors);

}  // namespace zyq::log
