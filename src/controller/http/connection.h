// One HTTP connection, plain or TLS: requests read under their deadline and
// caps, checked (guard, login), handed to the routes on the worker threads,
// answered; or the event stream, fed from the page's queue. Everything
// here runs on the event loop; a peer that sends slowly or not at all holds
// nothing but its socket. The connection is a template of its stream,
// built for plain TCP in connection_plain.cpp and for TLS in
// connection_tls.cpp, its plain functions in connection.cpp. Every answer
// goes out as text through one write of the stream (write_all): each
// message type written by the library's own writes would build its writer
// once more for each stream, the bulk of these units.
#pragma once

#include "controller/http/http_shared.h"

#include "controller/wire.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <array>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tqc::http_connection {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

// "Sun, 06 Nov 1994 08:49:37 GMT": the page reckons "12 s ago" by the
// server's clock, not the browser's.
std::string http_date();
// The path of a request target, percent-decoded, without its query.
std::string path_of(std::string_view target);
// The query's parameters, decoded, in order: "a=1&b&c=x+y" -> (a,1) (b,) (c,x y).
std::vector<std::pair<std::string, std::string>> query_of(std::string_view target);
// An end of the connection that is no fault worth a word.
bool quiet_end(const error_code& ec);
// The head of a response as it goes on the wire, its empty last line
// included.
std::string head_text(const http::response_header<>& head);
// The size line of a chunk of a chunked body.
std::string chunk_size_line(std::size_t size);
// The routes, on a worker thread: the database and large JSON texts never
// hold up the loop.
awaitable<HttpResponse> run_route(std::shared_ptr<HttpShared> s, HttpRequest req);

template <class Stream> class Connection {
  public:
    static constexpr bool secure = !std::is_same_v<Stream, beast::tcp_stream>;

    Connection(std::shared_ptr<HttpShared> s, asio::ip::tcp::socket socket, std::string address)
        : s_(std::move(s)), stream_(make_stream(std::move(socket), *s_)),
          address_(std::move(address)) {
        error_code ec;
        port_ = lowest().socket().remote_endpoint(ec).port();
    }

    awaitable<void> run() {
        // The connection's place among the open ones, given back however it
        // ends.
        struct Slot {
            HttpShared& s;
            const std::string& address;
            std::uint64_t id;
            ~Slot() {
                s.closers.erase(id);
                s.free_slot(address);
            }
        } slot{*s_, address_, s_->next_connection++};
        s_->closers[slot.id] = [this] { lowest().close(); };
        lowest().expires_after(s_->options.request_timeout);
        bool ok = true;
        if constexpr (secure) {
            error_code ec;
            co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(use_awaitable, ec));
            ok = !ec;
            if (ec == beast::error::timeout) {
                s_->refused(Refusal::timeout);
            }
        }
        for (bool first = true; ok && !s_->stopping; first = false) {
            std::optional<HttpRequest> req = co_await read_request(first);
            if (!req) {
                break;
            }
            if (ApiRoutes::is_event_stream(*req) && req->method == "GET") {
                co_await serve_events(*req);
                break;
            }
            HttpResponse res =
                co_await asio::co_spawn(s_->workers, run_route(s_, *req), use_awaitable);
            const bool keep = keep_alive_ && !s_->stopping;
            ok = co_await respond(*req, res, keep);
            ok = ok && keep;
        }
        lowest().close();
    }

  private:
    static Stream make_stream(asio::ip::tcp::socket socket, HttpShared& s) {
        if constexpr (secure) {
            return Stream(std::move(socket), *s.tls);
        } else {
            static_cast<void>(s);
            return Stream(std::move(socket));
        }
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // A refusal: the answer, and what it counts as.
    struct Refused {
        HttpResponse response;
        std::optional<Refusal> why;
    };

    // The next request whole, or nullopt when the connection is to end (it
    // closed, timed out, or was answered with a refusal). g++ 12 mishandles
    // some temporaries inside co_await expressions: every awaited call here
    // gets named values.
    awaitable<std::optional<HttpRequest>> read_request(bool first) {
        const HttpOptions& o = s_->options;
        error_code ec;
        if (!first) {
            // Kept alive: wait for the next request's first bytes, then give
            // it its whole deadline.
            if (buffer_.size() == 0) {
                lowest().expires_after(o.idle_timeout);
                std::size_t n = co_await stream_.async_read_some(
                    buffer_.prepare(4096), asio::redirect_error(use_awaitable, ec));
                if (ec) {
                    co_return std::nullopt;
                }
                buffer_.commit(n);
            }
            lowest().expires_after(o.request_timeout);
        }
        http::request_parser<http::empty_body> head;
        head.header_limit(static_cast<std::uint32_t>(o.max_header_bytes));
        head.body_limit(std::max(o.bodies.max_body, o.bodies.max_plan_body));
        co_await http::async_read_header(stream_, buffer_, head,
                                         asio::redirect_error(use_awaitable, ec));
        HttpRequest req;
        std::optional<Refused> refused = ec ? refusal_of_failed_read(ec) : checked(head, req);
        if (!refused && !ec) {
            const std::size_t limit = s_->routes.body_limit(req.method, req.path);
            http::request_parser<http::string_body> parser(std::move(head));
            parser.body_limit(limit);
            if (!parser.is_done()) {
                co_await read_body(parser, ec);
            }
            if (ec == http::error::body_limit) {
                refused = Refused{too_large(limit), Refusal::body_too_large};
            } else if (ec) {
                refused = refusal_of_failed_read(ec);
            } else {
                req.body = std::move(parser.get().body());
                co_return req;
            }
        }
        if (refused) {
            co_await refuse(req, *refused);
        }
        co_return std::nullopt;
    }

    // The request of a header, and whether it may go on: a version this
    // server speaks, fields within their cap, a Host and Origin of this
    // server, the token where one is needed, a body within its route's cap.
    std::optional<Refused> checked(const http::request_parser<http::empty_body>& head,
                                   HttpRequest& req) {
        const HttpOptions& o = s_->options;
        const auto& h = head.get();
        req.method = std::string(h.method_string());
        const std::string_view target(h.target().data(), h.target().size());
        req.path = path_of(target);
        req.raw_path = std::string(target.substr(0, target.find('?')));
        req.query = query_of(target);
        for (const auto& field : h) {
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        req.remote_addr = address_;
        req.remote_port = port_;
        req.secure = secure;
        version_ = h.version();
        keep_alive_ = h.keep_alive();
        if (version_ != 10 && version_ != 11) {
            version_ = 11;
            return Refused{json_error(505, "HTTP version not supported"), Refusal::bad_request};
        }
        if (req.headers.size() > o.max_header_fields) {
            return Refused{json_error(431, "more than " + std::to_string(o.max_header_fields) +
                                               " header fields"),
                           Refusal::header_too_large};
        }
        if (auto refused = s_->guard.refuse(req, s_->url)) {
            return Refused{std::move(*refused), Refusal::foreign};
        }
        if (auto refused = s_->login.refuse(req)) {
            return Refused{std::move(*refused), Refusal::unauthorized};
        }
        const std::size_t limit = s_->routes.body_limit(req.method, req.path);
        if (head.content_length() && *head.content_length() > limit) {
            return Refused{too_large(limit), Refusal::body_too_large};
        }
        return std::nullopt;
    }

    // The body, after a "100 Continue" when the peer waits for one.
    awaitable<void> read_body(http::request_parser<http::string_body>& parser, error_code& ec) {
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            const http::response<http::empty_body> go_on{http::status::continue_, version_};
            const std::string head = head_text(go_on.base());
            lowest().expires_after(s_->options.write_timeout);
            ec = co_await write_all(head);
            lowest().expires_after(s_->options.request_timeout);
        }
        if (!ec) {
            co_await http::async_read(stream_, buffer_, parser,
                                      asio::redirect_error(use_awaitable, ec));
        }
    }

    static HttpResponse too_large(std::size_t limit) {
        return json_error(413, "request body too large (at most " + std::to_string(limit) +
                                   " bytes here)");
    }

    // What a failed read means: the peer went away (nothing to say), took
    // too long (the socket is closed already), or sent what is no HTTP
    // request of ours.
    std::optional<Refused> refusal_of_failed_read(const error_code& ec) {
        if (ec == beast::error::timeout) {
            s_->refused(Refusal::timeout);
            s_->log(fmt::format("{}: request not complete within {:g} s: connection closed", peer(),
                                s_->options.request_timeout.count() / 1000.0));
            return std::nullopt;
        }
        if (quiet_end(ec)) {
            return std::nullopt;
        }
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            // Without a whole first line yet, the request line itself is the
            // long part.
            std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            if (got.find('\n') == std::string_view::npos) {
                return Refused{json_error(414, "request line too long"), Refusal::header_too_large};
            }
            return Refused{json_error(431, "request header too large (at most " +
                                               std::to_string(s_->options.max_header_bytes) +
                                               " bytes)"),
                           Refusal::header_too_large};
        }
        if (ec == http::error::body_limit) {
            const RouteLimits& b = s_->options.bodies;
            return Refused{too_large(std::max(b.max_body, b.max_plan_body)),
                           Refusal::body_too_large};
        }
        return Refused{json_error(400, "bad request: " + ec.message()), Refusal::bad_request};
    }

    std::string peer() const { return address_ + ":" + std::to_string(port_); }

    // Answers and ends the connection: what was not read of the request is
    // read and dropped for a moment, so that the peer gets the answer
    // rather than a reset.
    awaitable<void> refuse(const HttpRequest& req, Refused& refused) {
        if (refused.why) {
            s_->refused(*refused.why);
        }
        bool sent = co_await respond(req, refused.response, false);
        if (!sent) {
            co_return;
        }
        error_code ec;
        lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        lowest().expires_after(std::chrono::seconds(1));
        std::vector<char> scratch(16384);
        for (std::size_t drained = 0; !ec && drained < (1u << 20);) {
            std::size_t n = co_await lowest().async_read_some(
                asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
            drained += n;
        }
    }

    awaitable<bool> respond(const HttpRequest& req, const HttpResponse& from, bool keep_alive) {
        http::response<http::empty_body> res{static_cast<http::status>(from.status),
                                             version_ == 10 ? 10u : 11u};
        for (const auto& [name, value] : from.headers) {
            res.set(name, value);
        }
        if (!from.content_type.empty()) {
            res.set(http::field::content_type, from.content_type);
        }
        res.set(http::field::date, http_date());
        res.keep_alive(keep_alive);
        res.content_length(from.body.size());
        log_request(req, from.status, from.body);
        const std::string head = head_text(res.base());
        const std::string_view body = req.method == "HEAD" ? std::string_view() : from.body;
        lowest().expires_after(s_->options.write_timeout);
        const error_code ec = co_await write_all(head, body);
        co_return !ec;
    }

    // The parts, whole, one after the other.
    awaitable<error_code> write_all(std::string_view a, std::string_view b = {},
                                    std::string_view c = {}) {
        const std::array<asio::const_buffer, 3> parts{asio::buffer(a), asio::buffer(b),
                                                      asio::buffer(c)};
        error_code ec;
        co_await asio::async_write(stream_, parts, asio::redirect_error(use_awaitable, ec));
        co_return ec;
    }

    // Reads that succeed are not worth a line each; everything that
    // changes the farm, and everything refused, is.
    void log_request(const HttpRequest& req, int status, const std::string& body) {
        if ((req.method == "GET" || req.method == "HEAD") && status < 400) {
            return;
        }
        std::string line = address_ +
                           (req.method.empty() ? "" : " " + req.method + " " + req.path) + " " +
                           std::to_string(status);
        if (status >= 400) {
            try {
                line += ": " + nlohmann::json::parse(body).value("error", std::string());
            } catch (const std::exception&) {
            }
        }
        s_->log(printable(line, whole_text));
    }

    awaitable<void> serve_events(const HttpRequest& req) {
        asio::steady_timer wake(s_->io);
        auto opened = s_->streams.open(peer(), [&wake] { wake.cancel(); });
        if (!opened) {
            Refused busy{json_error(503, opened.error()), std::nullopt};
            co_await refuse(req, busy);
            co_return;
        }
        std::shared_ptr<EventStreams::Stream> stream = *opened;
        s_->log("event stream opened for " + peer());
        http::response<http::empty_body> res{http::status::ok, version_};
        res.set(http::field::content_type, "text/event-stream");
        res.set(http::field::cache_control, "no-cache");
        res.set("X-Accel-Buffering", "no");
        res.set(http::field::date, http_date());
        res.keep_alive(false);
        res.chunked(true);
        const std::string head = head_text(res.base());
        lowest().expires_after(s_->options.write_timeout);
        error_code ec = co_await write_all(head);
        while (!ec && !stream->closed) {
            std::string text = s_->streams.next(*stream);
            if (text.empty()) {
                error_code woken;
                wake.expires_after(s_->options.heartbeat);
                co_await wake.async_wait(asio::redirect_error(use_awaitable, woken));
                if (woken || stream->closed) {
                    continue; // something to send, or the end
                }
                text = ": keep-alive\n\n";
            }
            lowest().expires_after(s_->options.write_timeout);
            const std::string size = chunk_size_line(text.size());
            const std::string_view end = "\r\n";
            ec = co_await write_all(size, text, end);
        }
        if (!ec) {
            lowest().expires_after(s_->options.write_timeout);
            const std::string_view last = "0\r\n\r\n";
            ec = co_await write_all(last);
        }
        s_->streams.close(stream);
        s_->log("event stream closed for " + peer());
    }

    std::shared_ptr<HttpShared> s_;
    Stream stream_;
    std::string address_;
    unsigned short port_ = 0;
    beast::flat_buffer buffer_{std::size_t{64} * 1024};
    unsigned version_ = 11;
    bool keep_alive_ = false;
};

// Serves the connection on a plain or a TLS stream until it ends.
awaitable<void> serve_plain(std::shared_ptr<HttpShared> shared, asio::ip::tcp::socket socket,
                            std::string address);
awaitable<void> serve_tls(std::shared_ptr<HttpShared> shared, asio::ip::tcp::socket socket,
                          std::string address);

} // namespace tqc::http_connection
