#include "zyq/common/program.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "zyq/common/os_error.hpp"
#include "zyq/common/text.hpp"

namespace zyq {

namespace {

// The text of the exception being handled, for the fatal line.
std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string("uncaught exception: ") + ex.what();
    } catch (...) {
        return "uncaught exception of unknown type";
    }
}

[[noreturn]] void on_terminate() {
    if (auto e = std::current_exception()) fatal(exception_text(e));
    fatal("terminate called without an active exception");
}

// A program started with standard input, output or error closed would hand that number to the
// next file or socket it opens, and what is meant for the closed stream (log lines, printed
// text) would then land in that file or connection. /dev/null takes each closed one, before
// main and before any other static set-up of the program can open anything; the text meant for
// a closed stream is then dropped and the program runs as usual.
[[gnu::constructor(101)]] void reserve_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() returns the lowest free number, which is `fd` (the lower ones are open by now).
        const int taken = ::open("/dev/null", O_RDWR);
        if (taken < 0) return;
        if (taken != fd) {
            ::close(taken);
            return;
        }
    }
}

}  // namespace

void fatal(std::string_view message) {
    std::string line = "fatal: ";
    line += message;
    line += '\n';
    // Straight to the descriptor: stderr's stdio state is not to be trusted here.
    std::size_t off = 0;
    while (off < line.size()) {
        const auto n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    std::_Exit(kFatalStatus);
}

void print_or_die(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        const int code = errno;
        fatal("failed printing to stdout: " + os_error_text(code));
    }
}

int run_program(const log::Config& log, const std::function<Result<void, ErrorChain>()>& body) {
    std::signal(SIGPIPE, SIG_IGN);
    // Exceptions escaping any thread end here instead of in abort().
    std::set_terminate(on_terminate);
    if (!log::install(log)) fatal("Unable to install global subscriber");
    Result<void, ErrorChain> result;
    try {
        result = body();
    } catch (...) {
        fatal(exception_text(std::current_exception()));
    }
    std::fflush(stdout);
    if (!result.ok()) {
        // Error texts carry outside text (server replies, entry names, child programs' output):
        // it reaches the terminal without raw control characters.
        const std::string text = "Error: " + text::escape_controls(format_error_chain(result.error()), true) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

}  // namespace zyq
