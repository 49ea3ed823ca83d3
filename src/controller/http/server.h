// The controller's HTTP side for `tq_controller serve`: the transport
// (cpp-httplib, on its own threads) for the routes (api_routes), the guard
// against foreign pages (request_guard) and the live event stream
// (event_stream). It reaches the farm only through FarmApi, whose calls are
// thread-safe.
#pragma once

#include "controller/farm/farm_api.h"
#include "controller/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tqc {

struct HttpOptions {
    std::string host = "127.0.0.1";
    int port = 8080; // 0: any free port (port() tells which)
    // Largest request body accepted (a plan is a few hundred bytes).
    std::size_t max_body = 64 * 1024;
    // Event streams open at once (each holds one server thread); more are
    // refused with 503 so that they cannot starve the API.
    std::size_t max_event_streams = 16;
    // Events waiting for one slow stream; beyond that its backlog is dropped
    // and the page is told to reload its data ("resync" event).
    std::size_t stream_queue_limit = 4096;
    // A comment line on an idle stream this often, so that a closed page is
    // noticed and proxies keep the connection.
    std::chrono::milliseconds heartbeat{15000};
    // A request must arrive, and a blocked write to a browser go on, within
    // this time; then the connection is closed.
    std::chrono::seconds io_timeout{10};
    // Receives one line per thing worth logging (requests that change
    // something, refused requests, event streams opening and closing).
    std::function<void(const std::string&)> log;
};

class HttpServer {
  public:
    HttpServer(FarmApi& farm, HttpOptions options);
    ~HttpServer(); // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the address, or says why not in one line (port taken, address
    // not on this machine, bad host).
    Result<void> bind();
    // The bound port.
    int port() const;
    // Where the page is: "http://127.0.0.1:8080/".
    std::string url() const;
    // Subscribes to the farm's events and serves on threads of its own.
    void start();
    // Ends every event stream, stops serving and waits for the threads.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tqc
