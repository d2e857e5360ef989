/*
 * Runs the browser's native-messaging host: the command line picks registering the manifests,
 * removing them, or, by default, relaying framed messages. If both flags are given, only
 * registering runs. Any IoError becomes an error chain whose message is its debug text, and that
 * result is handed to run_program.
 */
#include <cstdio>

#include "zyq/browser_host/cli.hpp"
#include "zyq/browser_host/manifests.hpp"
#include "zyq/browser_host/relay.hpp"
#include "zyq/common/log.hpp"
#include "zyq/common/program.hpp"

namespace {

using namespace zyq;
using namespace zyq::browser_host;

Result<void, ErrorChain> native_host_main(int argc, char** argv) {
    const Cli cli = cli_from_matches(args::parse_or_exit(cli_command(), argc, argv));

    Result<void, platform::IoError> outcome = cli.register_     ? register_manifests(cli.extension_id)
                                              : cli.unregister ? unregister_manifests()
                                                               : relay_messages();
    if (!outcome) return make_err(ErrorChain::message(outcome.error().debug()));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // The host logs nothing of its own; standard output belongs to the frames.
    return run_program({"zyq=warn", stderr, log::colors_from_env()}, [&] { return native_host_main(argc, argv); });
}
