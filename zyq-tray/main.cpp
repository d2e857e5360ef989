// zyq_tray: a console status monitor for the running desktop application.
#include <csignal>

#include "zyq/tray/tray.hpp"
#include "zyq/common/args.hpp"
#include "zyq/common/log.hpp"
#include "zyq/common/program.hpp"
#include "zyq/tray/tray.hpp"

namespace {

// The command line names the program and four subcommands; with none given, "watch" runs.
zyq::args::Command command_line() {
    zyq::args::Command cli;
    cli.name = "zyq-tray";
    cli.about = "Zyqora \u2014 Tray Monitor";
    for (auto [name, about] : {std::pair{"status", "Query status once from the running ZYQ instance"},
                               std::pair{"pause-all", "Pause all active downloads in the running ZYQ instance"},
                               std::pair{"resume-all", "Resume downloads in the running ZYQ instance"},
                               std::pair{"watch", "Watch live status in a loop (daemon mode)"}}) {
        zyq::args::Command sub;
        sub.name = name;
        sub.about = about;
        cli.subcommands.push_back(std::move(sub));
    }
    cli.default_subcommand = "watch";
    return cli;
}

// Any subcommand other than the first three, including the default, runs the watch loop.
void tray_main(int argc, char** argv) {
    const auto matches = zyq::args::parse_or_exit(command_line(), argc, argv);
    const std::string& command = matches.subcommand_name();
    if (command == "status") {
        zyq::tray::status_command();
    } else if (command == "pause-all") {
        zyq::tray::pause_all_command();
    } else if (command == "resume-all") {
        zyq::tray::resume_all_command();
    } else {
        zyq::tray::watch_loop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Logs at info level and above for "zyq" to stdout, colours from the environment. The lambda
    // always returns success, because the commands report their own failures.
    return zyq::run_program({"zyq=info", stdout, zyq::log::colors_from_env()},
                            [&]() -> zyq::Result<void, zyq::ErrorChain> {
                                tray_main(argc, argv);
                                return {};
                            });
}
