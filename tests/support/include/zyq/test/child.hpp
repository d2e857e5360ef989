#pragma once
// The one way tests start a program (a built one, a tool, a server) as a child process:
// standard input from /dev/null, a file or a pipe the test writes to; standard output captured
// to a file or read through a pipe; standard error captured to a file. The program is named by
// its path (tools found through PATH run under /usr/bin/env) and gets its arguments as they are,
// without a shell; it starts with default signal dispositions and an empty mask.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyq/test/files.hpp"
#include "zyq/test/wait.hpp"

namespace zyq::test {

// An environment value that removes the variable from the child's environment.
inline const std::string kUnset = "\x01unset";

struct RunResult {
    int status = -1;  // exit status, or 128 + signal when killed by one
    std::string out;  // with a piped output: what was not read before the end
    std::string err;
    long peak_rss_kib = 0;  // the most memory the child held at once
};

// What a child's standard streams are, beyond the defaults (input from /dev/null, both
// outputs captured to files), and whether it leads a process group of its own.
struct Streams {
    std::filesystem::path input;  // read standard input from this file
    std::vector<int> closed;      // start with these of 0, 1 and 2 closed (a closed output captures nothing)
    bool input_pipe = false;      // standard input is a pipe: send(), close_input()
    bool output_pipe = false;     // standard output is a pipe: read_line(), read_bytes()
    // The child leads a new process group, which signal() and the destructor's SIGKILL reach
    // whole: a server that forks its sessions is ended with them.
    bool own_group = false;

    // Standard input and output both on pipes, as a program driven over them is run.
    static Streams pipes() {
        Streams s;
        s.input_pipe = s.output_pipe = true;
        return s;
    }
};

class Child {
public:
    // `env` adds to or replaces variables of this process's environment; kUnset removes one.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, const std::filesystem::path& cwd = {},
          const Streams& streams = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // To the child, or to its whole process group when it leads one (even once it has ended).
    void signal(int sig);
    // The most memory the running child has held at once so far (its resident set), in KiB;
    // 0 once it has ended. Unlike RunResult's figure, which also counts what this process held
    // while the child shared it before starting the program, this is the program's own.
    long peak_rss_kib() const;

    // Writes all of `bytes` to the piped standard input; throws when the write fails.
    void send(std::string_view bytes);
    void close_input();
    // The test stops reading the piped output: the child's writes fail from then on.
    void close_output();
    // The next line of the piped output without its line feed; nothing when the output ends or
    // nothing comes within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = kWaitLimit);
    // Exactly `n` bytes of the piped output; nothing when it ends first or they take longer
    // than `limit`.
    std::optional<std::string> read_bytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::minutes(1));
    // Standard output so far, when it goes to a file.
    std::string out_so_far() const;

    // Waits for the end, reading a piped output to its end first so that a full pipe cannot
    // hold the child up.
    RunResult wait();
    // Waits at most `limit` for the end, leaving a piped output unread meanwhile; nothing when
    // the child still runs then.
    std::optional<RunResult> wait_for(std::chrono::milliseconds limit);

private:
    // Reads what the piped output holds, waiting up to `limit` for something: 1 when it read
    // some, 0 when nothing came, -1 at the output's end.
    int pump(std::chrono::milliseconds limit);
    std::optional<RunResult> reap(bool block, std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    TempDir io_{"zyq-child"};
    int in_ = -1;
    int out_ = -1;
    bool piped_output_ = false;
    bool own_group_ = false;
    std::string buffered_;
    std::optional<RunResult> done_;
};

// Runs the child to its end.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}, const std::filesystem::path& cwd = {},
              const Streams& streams = {});

// The sanitizers' settings of this process's environment (ASAN_OPTIONS and the like) as
// "NAME=value" items, for a child started with a cleared environment: its reports then go where
// every other program's go.
std::vector<std::string> sanitizer_settings();

}  // namespace zyq::test
