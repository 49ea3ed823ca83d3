/*
 * Runs the HTTP server's life on the farm's event loop. bind() loads the TLS files, binds the
 * acceptor and builds url from the bound port. start() subscribes to farm events, relays them to
 * the event streams on the loop, and spawns accept_loop. stop(), called from another thread, posts
 * the closing of everything to the loop, then waits on mutex and changed until open is zero and
 * accepting is false, and finally joins the route workers. accept_loop takes a connection slot in
 * per_address and open with take_slot; free_slot gives it back.
 */
#include "controller/http/server.h"

#include "controller/http/http_shared.h"

#include <fmt/format.h>

namespace tqc {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// Labels for the refused_total metric; count_ is no reason and falls through to "?".
const char* to_string(Refusal r) {
    switch (r) {
    case Refusal::total_connections:
        return "total_connections";
    case Refusal::address_connections:
        return "address_connections";
    case Refusal::timeout:
        return "timeout";
    case Refusal::header_too_large:
        return "header_too_large";
    case Refusal::body_too_large:
        return "body_too_large";
    case Refusal::bad_request:
        return "bad_request";
    case Refusal::foreign:
        return "foreign";
    case Refusal::unauthorized:
        return "unauthorized";
    case Refusal::count_:
        break;
    }
    return "?";
}

// Members initialize in declaration order, and options comes before guard, login, streams and
// routes. They therefore read the moved-in options, never the moved-from o.
HttpShared::HttpShared(asio::io_context& io_context, FarmApi& farm, HttpOptions o)
    : io(io_context), options(std::move(o)), guard(options.host, options.allow_hosts),
      login(options.tokens, options.private_reads),
      streams(options.max_event_streams, options.stream_queue_limit),
      routes(
          farm, options.bodies, [this](PrometheusText& out) { write_metrics(out); },
          options.automation),
      workers(options.route_threads), acceptor(io_context) {}

void HttpShared::write_metrics(PrometheusText& out) const {
    streams.write_metrics(out);
    out.family("tq_http_connections", "gauge", "HTTP connections open now.");
    {
        // open is read under mutex, because stop() waits on it from another thread.
        std::lock_guard lock(mutex);
        out.sample("tq_http_connections", static_cast<double>(open));
    }
    out.family("tq_http_connections_accepted_total", "counter", "HTTP connections accepted.");
    out.sample("tq_http_connections_accepted_total", static_cast<double>(accepted.load()));
    out.family("tq_http_refused_total", "counter",
               "HTTP connections and requests refused or cut, by reason.");
    // One sample per reason, zero counts included, labelled like reason="timeout".
    for (int i = 0; i < static_cast<int>(Refusal::count_); ++i) {
        out.sample("tq_http_refused_total",
                   fmt::format("reason=\"{}\"", to_string(static_cast<Refusal>(i))),
                   static_cast<double>(refusals[i].load()));
    }
}

std::optional<Refusal> HttpShared::take_slot(const std::string& address) {
    // operator[] inserts a zero count for a new address. The reference stays valid through inserts
    // of other keys, and the map needs no lock because only the loop touches it.
    std::size_t& mine = per_address[address];
    std::lock_guard lock(mutex);
    if (open >= options.max_connections || mine >= options.max_connections_per_address) {
        // The total cap is tested first and wins when both are full. For example, a peer already
        // holding 32 of 32 per-address slots gets address_connections.
        Refusal why = open >= options.max_connections ? Refusal::total_connections
                                                      : Refusal::address_connections;
        // A refused newcomer would leave a zero entry behind, so it is erased.
        if (mine == 0) {
            per_address.erase(address);
        }
        return why;
    }
    ++mine;
    ++open;
    return std::nullopt;
}

void HttpShared::free_slot(const std::string& address) {
    auto it = per_address.find(address);
    if (it != per_address.end() && --it->second == 0) {
        per_address.erase(it);
    }
    {
        std::lock_guard lock(mutex);
        --open;
    }
    // Wakes stop(), which waits for open to reach zero.
    changed.notify_all();
}

namespace {

// Refused at the door: a short answer if the socket takes it at once, never
// a wait; the socket is closed either way.
void turn_away(tcp::socket& socket, Refusal why) {
    // take_slot returns only the two connection-cap refusals, so any reason other than
    // total_connections is the per-address one.
    const std::string body =
        why == Refusal::total_connections
            ? "{\"error\":\"too many connections to this server; try again later\"}\n"
            : "{\"error\":\"too many connections from your address; try again later\"}\n";
    const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: "
                              "application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::system::error_code ec;
    // Non-blocking mode makes write_some return at once if the send buffer is full. Errors are
    // ignored because the socket is closed regardless.
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(reply), ec);
    socket.close(ec);
}

// The shared_ptr held here keeps HttpShared alive for as long as the loop runs.
awaitable<void> accept_loop(std::shared_ptr<HttpShared> s) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await s->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        // stop() closes the acceptor, which fails the pending accept. Checking this before ec
        // keeps that failure from being retried as a transient error.
        if (s->stopping || !s->acceptor.is_open()) {
            break;
        }
        if (ec) {
            // Out of file descriptors or a connection that went away before
            // it was taken: wait a little rather than spin, then go on.
            asio::steady_timer pause(s->io, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        std::string address = socket.remote_endpoint(ec).address().to_string();
        // The peer may already be gone; the socket closes when it goes out of scope.
        if (ec) {
            continue;
        }
        if (auto refused = s->take_slot(address)) {
            s->refused(*refused);
            turn_away(socket, *refused);
            continue;
        }
        s->accepted.fetch_add(1);
        // serve_connection now holds the slot and a shared_ptr to s, and it frees the slot when it
        // ends.
        asio::co_spawn(s->io, serve_connection(s, std::move(socket), std::move(address)),
                       asio::detached);
    }
    {
        std::lock_guard lock(s->mutex);
        s->accepting = false;
    }
    // Lets stop()'s wait finish once no connection is open either.
    s->changed.notify_all();
}

// Why the address cannot be bound, in the system's words; the acceptor
// bound and listening when it can.
Result<void> bind_acceptor(HttpShared& s) {
    const HttpOptions& o = s.options;
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(o.host, ec);
    // A host that is not an IP literal is resolved, and only the first result is used.
    if (ec) {
        tcp::resolver resolver(s.io);
        auto results = resolver.resolve(o.host, std::to_string(o.port), ec);
        if (ec || results.empty()) {
            return fail("cannot resolve '" + o.host + "'" +
                        (ec ? ": " + ec.message() : std::string()));
        }
        address = results.begin()->endpoint().address();
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(o.port));
    s.acceptor.open(endpoint.protocol(), ec);
    // SO_REUSEADDR alone allows a quick restart and still refuses a port
    // that another server listens on (SO_REUSEPORT would share it).
    if (!ec) {
        s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        s.acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        std::string why = ec.message();
        s.acceptor.close(ec);
        return fail(why);
    }
    // With port 0 the system picks a free port, and local_endpoint reports which one it chose.
    s.bound_port = s.acceptor.local_endpoint(ec).port();
    s.loopback = address.is_loopback();
    return {};
}

// The TLS context of the certificate and key files.
Result<void> load_tls(HttpShared& s) {
    const HttpOptions& o = s.options;
    // TLS is enabled when either file is named. If only one is named, the empty path fails when it
    // is loaded.
    if (o.tls_cert.empty() && o.tls_key.empty()) {
        return {};
    }
    asio::ssl::context tls(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                    ec);
    tls.use_certificate_chain_file(o.tls_cert, ec);
    if (ec) {
        return fail("--tls-cert: " + o.tls_cert + ": " + ec.message());
    }
    tls.use_private_key_file(o.tls_key, asio::ssl::context::pem, ec);
    if (ec) {
        // OpenSSL checks that the key is the certificate's ("key values
        // mismatch").
        return fail("--tls-key: " + o.tls_key + ": " + ec.message());
    }
    // tls is set only after both files load, so its presence means TLS is served.
    s.tls.emplace(std::move(tls));
    return {};
}

} // namespace

HttpServer::HttpServer(asio::io_context& io, FarmApi& farm, HttpOptions options)
    : shared_(std::make_shared<HttpShared>(io, farm, std::move(options))), farm_(farm) {}

HttpServer::~HttpServer() {
    stop();
}

Result<void> HttpServer::bind() {
    const HttpOptions& o = shared_->options;
    if (o.port < 0 || o.port > 65535) {
        return fail("HTTP port " + std::to_string(o.port) + " is out of range");
    }
    // TLS is loaded before binding, so a bad certificate fails without ever holding the port.
    if (auto tls = load_tls(*shared_); !tls) {
        return tls;
    }
    if (auto bound = bind_acceptor(*shared_); !bound) {
        return fail("cannot listen for HTTP on " + o.host + ":" + std::to_string(o.port) + ": " +
                    bound.error());
    }
    std::string host = o.host;
    if (host == "0.0.0.0" || host == "::") {
        host = host == "0.0.0.0" ? "127.0.0.1" : "::1";
    }
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    shared_->url =
        fmt::format("{}://{}:{}/", shared_->tls ? "https" : "http", host, shared_->bound_port);
    return {};
}

int HttpServer::port() const {
    return shared_->bound_port;
}

bool HttpServer::loopback() const {
    return shared_->loopback;
}

std::string HttpServer::url() const {
    return shared_->url;
}

void HttpServer::start() {
    // Calling start() twice does nothing, and so does calling it when bind() has not succeeded.
    if (started_ || !shared_->acceptor.is_open()) {
        return;
    }
    started_ = true;
    // The farm's callback holds only a weak_ptr, so it never keeps HttpShared alive. Once
    // HttpShared is destroyed, events are dropped.
    std::weak_ptr<HttpShared> weak = shared_;
    subscription_ = farm_.subscribe([weak](const std::string& name, const nlohmann::json& data) {
        auto s = weak.lock();
        if (!s || !s->streams.anyone()) {
            return; // nobody listens: no text is made
        }
        // The text is built on the farm's calling thread, but publish is dispatched to the loop
        // because streams are loop state.
        auto text = std::make_shared<const std::string>(EventStreams::text_of(name, data));
        asio::dispatch(s->io, [s, text] { s->streams.publish(text); });
    });
    {
        // accepting is set before the spawn, so a stop() right after start() still waits for
        // accept_loop to exit.
        std::lock_guard lock(shared_->mutex);
        shared_->accepting = true;
    }
    asio::co_spawn(shared_->io, accept_loop(shared_), asio::detached);
}

void HttpServer::stop() {
    if (!started_) {
        return;
    }
    started_ = false;
    farm_.unsubscribe(subscription_);
    // This copy keeps HttpShared alive for the posted task and for the wait below.
    std::shared_ptr<HttpShared> s = shared_;
    // Runs on the loop, because stopping, acceptor and closers are touched only there.
    asio::post(s->io, [s] {
        s->stopping = true;
        boost::system::error_code ec;
        s->acceptor.close(ec);
        s->streams.close_all();
        for (auto& [id, close] : s->closers) {
            close();
        }
    });
    {
        // Every connection ends at once now (its socket is closed); the
        // bound only matters when the loop no longer runs.
        std::unique_lock lock(s->mutex);
        // The 10-second limit matters only if the loop is not running. In that case the posted
        // task never runs and open never drops.
        s->changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return s->open == 0 && !s->accepting; });
    }
    // Joined after connections end, so routes still queued for them finish first.
    s->workers.join();
}

} // namespace tqc
