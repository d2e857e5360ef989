// zyq_api: the REST API and dashboard of the desktop application, on one TCP address.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <memory>
#include <string>

#include "zyq/api/server.hpp"
#include "zyq/common/args.hpp"
#include "zyq/common/log.hpp"
#include "zyq/common/program.hpp"
#include "zyq/ipc/runtime.hpp"
#include "zyq/platform/fd.hpp"

namespace {

using tcp = boost::asio::ip::tcp;

zyq::args::Command command_line() {
    zyq::args::Command cmd;
    cmd.name = "zyq-api";
    cmd.about = "ZYQ REST API & Remote Dashboard";
    zyq::args::Arg listen;
    listen.id = "listen";
    listen.short_name = 'l';
    listen.long_name = "listen";
    listen.value_name = "LISTEN";
    listen.help = "Listen address (e.g. 127.0.0.1:7890 or 0.0.0.0:7890)";
    listen.default_value = "127.0.0.1:7890";
    listen.type = zyq::args::ValueType::SocketAddr;
    zyq::args::Arg token;
    token.id = "token";
    token.long_name = "token";
    token.value_name = "TOKEN";
    token.help = "Optional Bearer token required for /api/* routes";
    cmd.args = {listen, token};
    return cmd;
}

// Blanks every --token value in the process's own argument memory once it has been parsed, so
// the token does not show in the process list (/proc/PID/cmdline) for other users to read.
void hide_token(int argc, char** argv) {
    constexpr std::string_view kOption = "--token";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg == kOption && i + 1 < argc) {
            ++i;
            std::fill_n(argv[i], std::strlen(argv[i]), 'x');
        } else if (arg.starts_with(kOption) && arg.size() > kOption.size() && arg[kOption.size()] == '=') {
            char* value = argv[i] + kOption.size() + 1;
            std::fill_n(value, std::strlen(value), 'x');
        }
    }
}

tcp::endpoint endpoint_of(const zyq::SocketAddress& address) {
    if (!address.v6) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy_n(address.ip.begin(), bytes.size(), bytes.begin());
        return {boost::asio::ip::address_v4(bytes), address.port};
    }
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy_n(address.ip.begin(), bytes.size(), bytes.begin());
    return {boost::asio::ip::address_v6(bytes, address.scope_id), address.port};
}

zyq::Result<void, zyq::ErrorChain> api_main(int argc, char** argv) {
    const zyq::args::Matches matches = zyq::args::parse_or_exit(command_line(), argc, argv);
    // Started once the command line is read: --help and a refused line start no thread.
    const auto pool = zyq::ipc::Runtime::start_or_die();
    zyq::ipc::Runtime& runtime = *pool;
    auto state = std::make_shared<zyq::api::AppState>();
    state->token = matches.text("token");
    hide_token(argc, argv);
    const zyq::SocketAddress listen = *matches.socket_addr("listen");

    auto acceptor = zyq::api::open_listener(runtime.context(), endpoint_of(listen));
    if (!acceptor) return zyq::make_err(zyq::ErrorChain(acceptor.error().debug()));
    zyq::print_or_die("ZYQ REST API & Dashboard listening at http://" + listen.to_string() + "\n");

    boost::asio::co_spawn(runtime.context(), zyq::api::serve(*acceptor, state), boost::asio::detached);
    runtime.wait();  // serving never ends on its own
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // An answer line, or a body built from one, of a megabyte or more gets a mapping of its own,
    // given back to the system once freed: glibc would otherwise raise this threshold to 32 MiB
    // after the first such buffer, and the pool threads' arenas would keep what they freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // Every request in progress holds its HTTP connection and a socket to the application.
    zyq::platform::raise_open_file_limit();
    return zyq::run_program({"zyq=info", stdout, zyq::log::colors_from_env()},
                            [&] { return api_main(argc, argv); });
}
