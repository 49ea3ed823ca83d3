// The controller's HTTP side for `tq_controller serve`: HTTP/1.1 (and TLS)
// on the farm's own event loop, one coroutine per connection, so a slow
// peer costs a socket and never a thread. Every request has a deadline
// (headers and body together), capped header bytes and lines, a body cap
// per route, and connections are capped per peer address and in all. The
// routes (api_routes) run on a small pool of threads of their own, so the
// loop never waits for the database or for a large JSON text; they reach
// the farm only through FarmApi, whose calls are thread-safe.
#pragma once

#include "controller/farm/asio.h"
#include "controller/farm/farm_api.h"
#include "controller/http/api_login.h"
#include "controller/http/api_routes.h"
#include "controller/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tqc {

struct HttpOptions {
    std::string host = "127.0.0.1";
    int port = 8080; // 0: any free port (port() tells which)
    // Names besides this server's own that Host and Origin may carry (a
    // reverse proxy's, --http-allow-host).
    std::vector<std::string> allow_hosts;
    // The login: none without tokens; with private_reads reading needs the
    // token too.
    std::optional<ApiTokens> tokens;
    bool private_reads = false;
    // TLS with this certificate (chain) and key, both PEM files; none when
    // empty.
    std::string tls_cert;
    std::string tls_key;

    RouteLimits bodies;
    // Saved plans and triggers (/api/plans, /api/triggers); none: empty lists.
    AutomationApi* automation = nullptr;
    // A request's header (request line and fields) at most this large, in
    // at most this many fields.
    std::size_t max_header_bytes = std::size_t{16} * 1024;
    std::size_t max_header_fields = 100;
    // A request (TLS handshake, headers and body) must arrive whole within
    // this time; an idle kept-alive connection is closed after idle_timeout;
    // a write to a browser must end within write_timeout.
    std::chrono::milliseconds request_timeout{10000};
    std::chrono::milliseconds idle_timeout{15000};
    std::chrono::milliseconds write_timeout{10000};
    // Connections at once: in all, and from one peer address.
    std::size_t max_connections = 256;
    std::size_t max_connections_per_address = 32;
    // Threads that run the routes.
    std::size_t route_threads = 2;

    // Event streams open at once; more are refused with 503.
    std::size_t max_event_streams = 16;
    // Events waiting for one slow stream; beyond that its backlog is dropped
    // and the page is told to reload its data ("resync" event).
    std::size_t stream_queue_limit = 4096;
    // A comment line on an idle stream this often, so that a closed page is
    // noticed and proxies keep the connection.
    std::chrono::milliseconds heartbeat{15000};
    // Receives one line per thing worth logging (requests that change
    // something, refused requests, event streams opening and closing); from
    // the server's thread.
    std::function<void(const std::string&)> log;
};

struct HttpShared;

class HttpServer {
  public:
    // Serves on io, which the caller runs (the farm's loop).
    HttpServer(asio::io_context& io, FarmApi& farm, HttpOptions options);
    ~HttpServer(); // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Reads the TLS files and binds the address, or says why not in one
    // line: "--tls-cert: ..." or "--tls-key: ..." (unreadable, not a
    // certificate, not its key), or "cannot listen for HTTP on ..." (port
    // taken, address not on this machine, bad host).
    Result<void> bind();
    // The bound port.
    int port() const;
    // Whether the bound address is a loopback one.
    bool loopback() const;
    // Where the page is: "http://127.0.0.1:8080/".
    std::string url() const;
    // Subscribes to the farm's events and accepts connections on io.
    void start();
    // From another thread than io's: closes every connection and event
    // stream, stops accepting and waits until every connection has ended.
    void stop();

  private:
    std::shared_ptr<HttpShared> shared_;
    FarmApi& farm_;
    int subscription_ = -1;
    bool started_ = false;
};

} // namespace tqc
