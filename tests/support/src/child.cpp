/*
 * Starts a program with posix_spawn and lets a test talk to it and collect its result. Standard
 * input comes from a file, /dev/null or a pipe. Standard output goes to a file or a pipe, and
 * standard error always goes to a file under io_. Piped output is read through pump() into
 * buffered_, which read_line() and read_bytes() consume. reap() gathers the exit status once and
 * caches it in done_, so wait() and wait_for() can be called again. The destructor closes the
 * pipes and kills and reaps a process that is still running.
 */
#include "zyq/test/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zyq::test {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the parent's environment, then applies `extra`: the value kUnset removes a name, and any
// other value sets it. Entries with no '=' are dropped, and the result is sorted by name. Example:
// extra {"HOME": kUnset, "X": "1"} yields no HOME and adds X=1.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) {
        if (v == kUnset) all.erase(k);
        else all[k] = v;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// Resets fd to -1, so a second call does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Clamped at zero, because a negative timeout makes poll wait forever.
std::chrono::milliseconds left_until(Clock::time_point until) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& cwd, const Streams& streams) {
    // argv[0] is the program itself. The char pointers point into argv_s and env_s, which must
    // outlive the posix_spawn call.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = merged_env(env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Our ends are close-on-exec; the child's are dup2'ed onto 0 and 1, which clears the flag.
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((streams.input_pipe && ::pipe2(in, O_CLOEXEC) != 0) || (streams.output_pipe && ::pipe2(out, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // An empty input path gives /dev/null, so the child never reads the test's own standard input.
    const auto input = streams.input.empty() ? std::string("/dev/null") : streams.input.string();
    if (streams.input_pipe) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    const auto out_path = (io_.path() / "out").string();
    const auto err_path = (io_.path() / "err").string();
    if (streams.output_pipe) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error goes to a file even when output is piped; reap() reads it back.
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int fd : streams.closed) posix_spawn_file_actions_addclose(&fa, fd);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Resets every signal to its default action and unblocks all signals, so dispositions and
    // masks of the test process do not carry over into the child.
    sigset_t def, empty;
    sigemptyset(&empty);
    sigfillset(&def);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (streams.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child lead a new group whose id is its pid. That is how signal() and
        // the destructor reach its descendants through -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    // posix_spawn returns an error number instead of setting errno.
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent drops the child's pipe ends, so the output pipe reports end of stream once every
    // holder of the write end has exited.
    close_fd(in[0]);
    close_fd(out[1]);
    in_ = in[1];
    out_ = out[0];
    piped_output_ = streams.output_pipe;
    own_group_ = streams.own_group;
    if (rc != 0) {
        close_fd(in_);
        close_fd(out_);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
}

Child::~Child() {
    close_input();
    close_output();
    if (pid_ <= 0) return;
    // The group is killed even after reaping, because members of the group can outlive its leader.
    if (own_group_) ::kill(-pid_, SIGKILL);
    if (!done_) {
        if (!own_group_) ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

void Child::signal(int sig) { ::kill(own_group_ ? -pid_ : pid_, sig); }

long Child::peak_rss_kib() const {
    // After reaping, the /proc entry is gone. Example: the line "VmHWM:   1234 kB" yields 1234,
    // because atol skips the leading spaces.
    if (done_) return 0;
    std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
}

// Loops because write may take only part of the bytes; EINTR is retried.
void Child::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("write to the child failed: " + std::string(std::strerror(errno)));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Child::close_input() { close_fd(in_); }

void Child::close_output() { close_fd(out_); }

// Returns 1 when bytes were appended, 0 on timeout or interruption, and -1 at end of stream or
// with no pipe. At end of stream it closes out_, so later calls return -1 at once.
int Child::pump(std::chrono::milliseconds limit) {
    if (out_ < 0) return -1;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return 0;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return 0;
    if (n <= 0) {
        close_output();
        return -1;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
    return 1;
}

// The line comes back without its '\n'. On timeout or end of stream, a partial line stays in
// buffered_.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        const auto left = left_until(until);
        if (left.count() == 0 || pump(left) < 0) return std::nullopt;
    }
}

// When fewer than n bytes arrive in time, nothing is consumed and the bytes stay buffered.
std::optional<std::string> Child::read_bytes(std::size_t n, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (buffered_.size() < n) {
        const auto left = left_until(until);
        if (left.count() == 0 || pump(left) < 0) return std::nullopt;
    }
    std::string bytes = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return bytes;
}

std::string Child::out_so_far() const { return read_file(io_.path() / "out"); }

std::optional<RunResult> Child::reap(bool block, std::chrono::milliseconds limit) {
    if (done_) return done_;
    int st = 0;
    rusage usage{};
    if (block) {
        // To the output's end first, so that a full pipe cannot hold the child up.
        while (pump(std::chrono::hours(1)) >= 0) {
        }
        while (::wait4(pid_, &st, 0, &usage) < 0)
            if (errno != EINTR) throw std::runtime_error("wait4: " + std::string(std::strerror(errno)));
    } else {
        // The output is left alone meanwhile: a test may be keeping it full on purpose.
        const auto until = Clock::now() + limit;
        for (;;) {
            const pid_t r = ::wait4(pid_, &st, WNOHANG, &usage);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) throw std::runtime_error("wait4: " + std::string(std::strerror(errno)));
            if (Clock::now() >= until) return std::nullopt;
            ::usleep(10000);
        }
    }
    // What the child wrote before it ended is all in the pipe by now.
    while (pump(std::chrono::milliseconds(0)) > 0) {
    }
    RunResult result;
    // Mirrors the shell: the exit code, or 128 plus the signal number, so SIGKILL (9) gives 137.
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Moving out of buffered_ leaves it empty for later reads.
    result.out = piped_output_ ? std::move(buffered_) : read_file(io_.path() / "out");
    result.err = read_file(io_.path() / "err");
    // On Linux ru_maxrss is in KiB.
    result.peak_rss_kib = usage.ru_maxrss;
    done_ = result;
    return result;
}

RunResult Child::wait() {
    // A blocking reap never returns nullopt.
    auto r = reap(true, {});
    return *r;
}

std::optional<RunResult> Child::wait_for(std::chrono::milliseconds limit) { return reap(false, limit); }

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
              const Streams& streams) {
    Child c(program, args, env, cwd, streams);
    return c.wait();
}

// Collects whole "NAME=value" entries whose names end in SAN_OPTIONS, such as ASAN_OPTIONS or
// UBSAN_OPTIONS.
std::vector<std::string> sanitizer_settings() {
    std::vector<std::string> settings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view item(*e);
        const auto name = item.substr(0, item.find('='));
        if (name.ends_with("SAN_OPTIONS")) settings.emplace_back(item);
    }
    return settings;
}

}  // namespace zyq::test
