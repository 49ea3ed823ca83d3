#include "controller/farm/admission.h"

#include "controller/farm/metrics.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <filesystem>

namespace tqc {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// Descriptors this process has open now; a guess where /proc cannot tell.
std::size_t descriptors_open() {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    // The iterator's own descriptor was among them.
    return ec || n == 0 ? 64 : n - 1;
}

} // namespace

Result<void> Admission::listen(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return fail(host + ": not an IP address");
    }
    tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        // A connection taken only when it is there; a peer that is gone
        // by then is no wait.
        acceptor_.non_blocking(true, ec);
    }
    if (ec) {
        std::string text = endpoint_text(endpoint) + ": " + ec.message();
        acceptor_.close(ec);
        return fail(text);
    }
    local_address_ = endpoint_text(acceptor_.local_endpoint(ec));
    return {};
}

void Admission::start() {
    thread_.check();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        open_file_limit_ = static_cast<long>(limit.rlim_cur);
        const auto total = static_cast<std::size_t>(open_file_limit_);
        reserve_ = std::min(options_.descriptor_reserve, total / 4);
        const std::size_t in_use = descriptors_open() + reserve_;
        capacity_ = total > in_use ? total - in_use : 1;
    }
    if (acceptor_.is_open()) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
    }
}

void Admission::stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
}

void Admission::note(const std::string& line) {
    if (!options_.log || !lines_.take()) {
        return;
    }
    const std::uint64_t unsaid = lines_.take_refused_since_pass();
    options_.log(unsaid == 0 ? line
                             : fmt::format("{} ({} more such lines left out)", line, unsaid));
}

awaitable<void> Admission::pause(std::chrono::milliseconds how_long) {
    asio::steady_timer timer(io_, how_long);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

awaitable<void> Admission::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                      asio::redirect_error(use_awaitable, ec));
        if (!acceptor_.is_open()) {
            co_return;
        }
        // Someone waits to connect. Room first: a descriptor of the reserve
        // is never taken for a client.
        if (capacity_ > 0 && sessions_.open_count() >= capacity_) {
            if (auto who = sessions_.evict_one()) {
                note(fmt::format("descriptors run short ({} client connections, {} more kept "
                                 "for the API and the database): closed the connection of {}, "
                                 "the oldest that never completed a task",
                                 sessions_.open_count() + 1, reserve_, *who));
            } else {
                if (!full_) {
                    full_ = true;
                    metrics_.accept_paused();
                    note(fmt::format("descriptors run short ({} client connections, each working): "
                                     "new connections wait until one closes",
                                     sessions_.open_count()));
                }
                co_await pause(std::chrono::milliseconds(250));
                continue;
            }
        }
        full_ = false;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (!acceptor_.is_open()) {
            co_return;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            continue;
        }
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
            // Others took what the reserve kept: the connection waits in the
            // system's queue rather than the farm spinning on it.
            metrics_.out_of_descriptors();
            note("no descriptor for a new client connection (" + ec.message() +
                 "): accepting again in a second");
            co_await pause(std::chrono::milliseconds(1000));
            continue;
        }
        if (ec) {
            // A connection that went away before it was taken.
            continue;
        }
        tcp::endpoint remote = socket.remote_endpoint(ec);
        if (ec) {
            continue;
        }
        if (!options_.allow_clients.allows(remote.address())) {
            metrics_.refused();
            socket.close(ec);
            note("refused a connection from " + endpoint_text(remote) +
                 ": not in --allow-clients " + options_.allow_clients.text());
            continue;
        }
        sessions_.accept(std::move(socket));
    }
}

void Admission::write_metrics(PrometheusText& out) const {
    auto gauge = [&out](const char* name, const char* help, double value) {
        out.family(name, "gauge", help);
        out.sample(name, value);
    };
    gauge("tq_open_files_limit", "The process's open-file limit (-1: none).",
          static_cast<double>(open_file_limit_));
    gauge("tq_descriptors_reserved",
          "Descriptors no client connection takes: the API's, the database's, the logs'.",
          static_cast<double>(reserve_));
    gauge("tq_client_connections_limit",
          "Client connections open at most (0: no limit); beyond it the oldest that never "
          "completed a task makes room.",
          static_cast<double>(capacity_));
    gauge("tq_client_connections_open", "Client connections open now, registered or not.",
          static_cast<double>(sessions_.open_count()));
}

} // namespace tqc
