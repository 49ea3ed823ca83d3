// What the HTTP server and every connection of it share. Connections hold
// it by shared_ptr, so it outlives the last of them however they end.
// Members marked "loop" are touched only on the event loop's thread.
#pragma once

#include "controller/farm/asio.h"
#include "controller/farm/metrics.h"
#include "controller/http/api_login.h"
#include "controller/http/api_routes.h"
#include "controller/http/event_stream.h"
#include "controller/http/request_guard.h"
#include "controller/http/server.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tqc {

// Why a request or a connection was refused or cut, for /metrics.
enum class Refusal {
    total_connections,   // the server's connection cap
    address_connections, // the cap per peer address
    timeout,             // the request did not arrive whole in time
    header_too_large,    // header bytes or lines over their caps
    body_too_large,      // body over its route's cap
    bad_request,         // not HTTP this server reads
    foreign,             // Host or Origin of another site
    unauthorized,        // no token or a wrong one
    count_
};
const char* to_string(Refusal r);

struct HttpShared {
    HttpShared(asio::io_context& io_context, FarmApi& farm, HttpOptions o);

    void log(const std::string& line) const {
        if (options.log) {
            options.log(line);
        }
    }
    void refused(Refusal why) { refusals[static_cast<int>(why)].fetch_add(1); }
    void write_metrics(PrometheusText& out) const;

    // loop: a connection from address may start (the caps allow it); its
    // slot is taken. Else why not.
    std::optional<Refusal> take_slot(const std::string& address);
    // loop: the connection from address has ended.
    void free_slot(const std::string& address);

    asio::io_context& io;
    const HttpOptions options;
    RequestGuard guard;
    ApiLogin login;
    EventStreams streams;
    ApiRoutes routes;
    asio::thread_pool workers;
    asio::ip::tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;
    int bound_port = 0;
    bool loopback = true;
    std::string url;

    bool stopping = false;                                  // loop
    std::map<std::uint64_t, std::function<void()>> closers; // loop: close each open connection
    std::uint64_t next_connection = 1;                      // loop
    std::map<std::string, std::size_t> per_address;         // loop

    // Open connections and whether the accept loop runs, for stop() to wait
    // for.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t open = 0;
    bool accepting = false;

    std::atomic<std::uint64_t> refusals[static_cast<int>(Refusal::count_)] = {};
    std::atomic<std::uint64_t> accepted{0};
};

// Serves one accepted connection until it ends (its slot taken); on the
// loop.
asio::awaitable<void> serve_connection(std::shared_ptr<HttpShared> shared,
                                       asio::ip::tcp::socket socket, std::string address);

} // namespace tqc
