#pragma once
// Child processes with captured output.
#include <string>
#include <vector>

#include "zyq/common/result.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::platform {

struct ProcessOutput {
    int exit_code = 0;  // the exit status; -1 when the child was killed by a signal
    bool success() const { return exit_code == 0; }
    std::string stdout_text;
    std::string stderr_text;
};

// Where a child's standard input comes from.
enum class ChildStdin { Null, Inherit };

// Runs `program` (looked up through PATH when it has no "/") with `args` as separate items,
// standard input from /dev/null (or ours, with ChildStdin::Inherit), and standard output and
// standard error captured to their end. The child starts with default signal dispositions and
// an empty signal mask. Fails with the system's error when the program cannot be started
// (ENOENT when missing).
Result<ProcessOutput, IoError> run_process(const std::string& program, const std::vector<std::string>& args,
                                           ChildStdin stdin_from = ChildStdin::Null);

}  // namespace zyq::platform
