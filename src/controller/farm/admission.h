// Who gets a connection: the listening socket and its accept loop. A peer
// outside --allow-clients is closed before a byte of it is read. Client
// connections never take the descriptors kept in reserve for the HTTP
// side, the database and the logs: when the farm is full, the oldest
// connection that never completed a task makes room for a new one; when
// every connection works, new ones wait in the system's queue.
#pragma once

#include "controller/farm/connection.h"
#include "controller/farm/options.h"
#include "controller/farm/rate_limit.h"
#include "controller/result.h"

#include "controller/farm/asio.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tqc {

class FarmMetrics;
class PrometheusText;

class Admission {
  public:
    Admission(asio::io_context& io, const FarmThread& thread, const FarmOptions& options,
              Sessions& sessions, FarmMetrics& metrics)
        : io_(io), thread_(thread), options_(options), sessions_(sessions), metrics_(metrics) {}

    // Binds and listens ("127.0.0.1", 5000; port 0 takes a free one), or
    // says why not ("Address already in use").
    Result<void> listen(const std::string& host, std::uint16_t port);
    // "127.0.0.1:5000", as really listened on.
    const std::string& local_address() const { return local_address_; }
    // Takes the open-file limit and what is open now, and starts accepting
    // (farm thread).
    void start();
    void stop();
    // The open-file limit, the reserve, and how many client connections
    // may be open at once.
    void write_metrics(PrometheusText& out) const;

  private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> pause(std::chrono::milliseconds how_long);
    void note(const std::string& line);

    asio::io_context& io_;
    const FarmThread& thread_;
    const FarmOptions& options_;
    Sessions& sessions_;
    FarmMetrics& metrics_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::string local_address_;
    long open_file_limit_ = -1; // -1: none
    std::size_t reserve_ = 0;
    std::size_t capacity_ = 0; // client connections at most; 0: no bound
    bool full_ = false;        // waiting for room, said once per spell
    RateLimit lines_{1, 10};   // log lines of refusals and shortages
};

} // namespace tqc
