#pragma once
// The skeleton every program's `main` shares: how it starts, how it reports a failed body and
// how it stops on a fatal error.
//
//   int main() { return zyq::run_program({"zyq=warn", stderr, zyq::log::colors_from_env()}, [] { return body(); }); }
#include <functional>
#include <string_view>

#include "zyq/common/error_chain.hpp"
#include "zyq/common/log.hpp"
#include "zyq/common/result.hpp"

namespace zyq {

// Exit status of a fatal stop.
inline constexpr int kFatalStatus = 101;

// Ignores SIGPIPE (a closed pipe becomes a write error), installs the process's logger with
// `log` (a logger already installed is the fatal stop "Unable to install global subscriber"),
// runs `body` and flushes standard output. Returns 0 on success; on an error writes "Error: "
// and the chain on standard error and returns 1. An exception that escapes `body`, or any
// thread, is a fatal stop.
int run_program(const log::Config& log, const std::function<Result<void, ErrorChain>()>& body);

// A fatal stop: writes "fatal: " + message on standard error and ends the process at once
// with status 101 (no unwinding, no static destructors: other threads may still run).
[[noreturn]] void fatal(std::string_view message);

// Writes all of `text` to standard output and flushes it; a failed write is a fatal stop
// "failed printing to stdout: " with the system's error text.
void print_or_die(std::string_view text);

}  // namespace zyq
