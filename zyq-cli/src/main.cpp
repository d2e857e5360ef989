/*
 * Hands the raw arguments to async_main under run_program and returns its exit status.
 */
#include "zyq/cli/commands.hpp"
#include "zyq/common/program.hpp"

int main(int argc, char** argv) {
    return zyq::run_program([&] { return zyq::cli::async_main(argc, argv); });
}
