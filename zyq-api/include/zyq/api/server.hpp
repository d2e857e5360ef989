#pragma once
// The HTTP/1.1 server of the REST API: the listening socket and one task per connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "zyq/api/app_state.hpp"
#include "zyq/common/result.hpp"
#include "zyq/platform/io_error.hpp"

namespace zyq::api {

struct ServerOptions {
    // A connection is closed when a whole request (head and body) has not arrived within this
    // time, counted from its accept or from the end of its previous answer, and when an answer
    // takes longer than this to write. The wait for the desktop application is not counted.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
    // A test seam: when set, each connection's task calls it first, on the connection's strand,
    // so a test can make a task fail.
    std::function<void()> connection_start;
};

// Creates, binds and listens (backlog 128) on `address`. SO_REUSEADDR lets a restart bind while
// old connections linger in TIME_WAIT; a second live listener on the address still fails.
Result<boost::asio::ip::tcp::acceptor, platform::IoError> open_listener(boost::asio::io_context& context,
                                                                         const boost::asio::ip::tcp::endpoint& address);

// Accepts connections for ever, each served by its own task on its own strand. A task that ends
// by an exception is logged (ERROR, target zyq_api::server, with the exception's text); the
// server goes on accepting.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const AppState> state,
                                   ServerOptions options = {});

}  // namespace zyq::api
