/*
 * Starts zyq_cli: runs the command-line main body through run_program, with the "zyq=warn" log
 * setting, standard output and colours taken from the environment.
 */
#include "zyq/cli/commands.hpp"
#include "zyq/common/log.hpp"
#include "zyq/common/program.hpp"

int main(int argc, char** argv) {
    return zyq::run_program({"zyq=warn", stdout, zyq::log::colors_from_env()},
                            [&] { return zyq::cli::async_main(argc, argv); });
}
