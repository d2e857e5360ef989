/*
 * Runs a program found through PATH with posix_spawnp, passing it this process's environment, and
 * collects everything it writes to stdout and stderr through two pipes. Stdin comes from /dev/null
 * for ChildStdin::Null and is otherwise inherited. The parent closes its write ends and drains
 * both pipes with poll until each reports end of file or fails. It then reaps the child and
 * returns its exit status.
 */
#include "zyq/platform/process.hpp"

#include "zyq/platform/fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zyq::platform {

namespace {

// Frees the spawn attributes and file actions whatever way we leave.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // Set only after the matching init succeeds, so the destructor never destroys an object that
    // was not initialised.
    bool actions_ok = false, attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<ProcessOutput, IoError> run_process(const std::string& program, const std::vector<std::string>& args,
                                           ChildStdin stdin_from) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return make_err(std::move(out_pipe).error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return make_err(std::move(err_pipe).error());
    UniqueFd out_r = std::move(out_pipe->read), out_w = std::move(out_pipe->write);
    UniqueFd err_r = std::move(err_pipe->read), err_w = std::move(err_pipe->write);

    SpawnSetup s;
    int rc = posix_spawn_file_actions_init(&s.actions);
    if (rc != 0) return make_err(IoError::from_errno(rc));
    s.actions_ok = true;
    rc = posix_spawnattr_init(&s.attr);
    if (rc != 0) return make_err(IoError::from_errno(rc));
    s.attr_ok = true;

    // Short-circuiting stops at the first failing action and leaves its error in rc.
    if ((stdin_from == ChildStdin::Null &&
         (rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) != 0) ||
        (rc = posix_spawn_file_actions_adddup2(&s.actions, out_w.get(), 1)) != 0 ||
        (rc = posix_spawn_file_actions_adddup2(&s.actions, err_w.get(), 2)) != 0)
        return make_err(IoError::from_errno(rc));

    // Default dispositions for every signal (our SIGPIPE is ignored, and ignored signals are
    // inherited) and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if ((rc = posix_spawnattr_setsigdefault(&s.attr, &all)) != 0 ||
        (rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0 ||
        (rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) != 0)
        return make_err(IoError::from_errno(rc));

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // argv[0] is the program name as given, and the array ends with the null pointer that
    // posix_spawnp needs.
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
    if (rc != 0) return make_err(IoError::from_errno(rc));
    // The child has its own copies of the write ends. Until the parent closes these, the read ends
    // never reach end of file and the loop below would not finish.
    out_w.reset();
    err_w.reset();

    ProcessOutput result;
    // Drain both pipes together so that a child filling one of them never blocks.
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
    int open_count = 2;
    std::optional<IoError> read_error;
    char buf[65536];
    while (open_count > 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_error = IoError::last();
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents. The read then returns 0, and the pipe is dropped from
            // the set.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            auto got = read_some(fds[i].fd, buf, sizeof buf);
            if (got && *got > 0) {
                sinks[i]->append(buf, *got);
            } else {
                // Only the first read error is kept, and the other pipe is still drained.
                if (!got && !read_error) read_error = std::move(got).error();
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open_count;
            }
        }
    }
    out_r.reset();
    err_r.reset();

    int status = 0;
    // The child is reaped even after a read error, and that error is reported only afterwards.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return make_err(IoError::last());
    }
    if (read_error) return make_err(*read_error);
    // A child ended by a signal reports -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace zyq::platform
