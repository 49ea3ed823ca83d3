#include "controller/http/server.h"

#include "controller/http/api_routes.h"
#include "controller/http/event_stream.h"
#include "controller/http/request_guard.h"

#include "controller/farm/asio.h"
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

namespace tqc {

using nlohmann::json;

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

HttpRequest request_of(const httplib::Request& req) {
    HttpRequest r;
    r.method = req.method;
    r.path = req.path;
    r.query.assign(req.params.begin(), req.params.end());
    r.headers.assign(req.headers.begin(), req.headers.end());
    r.body = req.body;
    r.remote_addr = req.remote_addr;
    r.remote_port = req.remote_port;
    return r;
}

void put(const HttpResponse& from, httplib::Response& to) {
    to.status = from.status;
    for (const auto& [name, value] : from.headers) {
        to.set_header(name, value);
    }
    to.set_content(from.body, from.content_type);
}

} // namespace

struct HttpServer::Impl {
    FarmApi& farm;
    HttpOptions options;
    httplib::Server server;
    std::thread thread;
    int bound_port = 0;
    int subscription = -1;
    bool started = false;
    std::atomic<bool> listen_ended{false};
    EventStreams streams;
    RequestGuard guard;
    ApiRoutes routes;

    Impl(FarmApi& f, HttpOptions o)
        : farm(f), options(std::move(o)),
          streams(options.max_event_streams, options.stream_queue_limit), guard(options.host),
          routes(f, [this](PrometheusText& out) { streams.write_metrics(out); }) {
        setup();
    }

    void log(const std::string& line) {
        if (options.log) {
            options.log(line);
        }
    }

    void serve_events(const httplib::Request& req, httplib::Response& res) {
        auto opened = streams.open(req.remote_addr + ":" + std::to_string(req.remote_port));
        if (!opened) {
            put(json_error(503, opened.error()), res);
            return;
        }
        std::shared_ptr<EventStreams::Stream> stream = *opened;
        log("event stream opened for " + stream->peer);
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink& sink) {
                auto text = streams.next(*stream, options.heartbeat);
                if (!text) {
                    sink.done();
                    return true;
                }
                return sink.write(text->data(), text->size());
            },
            [this, stream](bool) {
                streams.close(stream);
                log("event stream closed for " + stream->peer);
            });
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        HttpRequest request = request_of(req);
        if (ApiRoutes::is_event_stream(request)) {
            serve_events(req, res);
            return;
        }
        put(routes.handle(request), res);
    }

    void setup() {
        server.new_task_queue = [n = options.max_event_streams + 8] {
            return new httplib::ThreadPool(n);
        };
        server.set_payload_max_length(options.max_body);
        // The library's default also sets SO_REUSEPORT, which lets a second
        // server bind the same port and silently take half of the requests.
        // SO_REUSEADDR alone allows a quick restart and still refuses a
        // port that another server listens on.
        server.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // A closed page must not hold a thread (or delay a stop) for long.
        server.set_keep_alive_timeout(2);
        server.set_read_timeout(options.io_timeout.count());
        server.set_write_timeout(options.io_timeout.count());

        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (auto refused = guard.refuse(request_of(req), url())) {
                put(*refused, res);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Every path goes to the routes, which answer unknown ones too.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        };
        server.Get(".*", handler);
        server.Post(".*", handler);
        server.Put(".*", handler);
        server.Patch(".*", handler);
        server.Delete(".*", handler);
        server.Options(".*", handler);

        // What the library refuses itself (body too large, bad request
        // line) gets a JSON body too.
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request& req,
               httplib::Response& res) -> httplib::Server::HandlerResponse {
                if (!res.body.empty()) {
                    return httplib::Server::HandlerResponse::Unhandled;
                }
                std::string message;
                switch (res.status) {
                case 404:
                    message = "no such path: " + req.path;
                    break;
                case 413:
                    message = "request body too large";
                    break;
                case 414:
                    message = "request line too long";
                    break;
                case 405:
                    message = req.method + " is not allowed on " + req.path;
                    break;
                default:
                    message = "bad request (HTTP status " + std::to_string(res.status) + ")";
                }
                res.set_content(dump_json(json{{"error", message}}) + "\n", "application/json");
                return httplib::Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler(
            [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
                std::string what = "unknown exception";
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                log("internal error on " + req.method + " " + req.path + ": " + what);
                put(json_error(500, "internal error: " + what), res);
            });
        // The page reckons "12 s ago" by the server's clock, not the browser's.
        server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
            if (!res.has_header("Date")) {
                res.set_header("Date", http_date());
            }
        });
        server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            // Reads that succeed are not worth a line each; everything that
            // changes the farm, and everything refused, is.
            if (req.method == "GET" && res.status < 400) {
                return;
            }
            std::string line = req.remote_addr + " " + req.method + " " + req.path + " " +
                               std::to_string(res.status);
            if (res.status >= 400) {
                try {
                    line += ": " + json::parse(res.body).value("error", std::string());
                } catch (const std::exception&) {
                }
            }
            log(line);
        });
    }

    std::string url() const {
        std::string host = options.host;
        if (host.find(':') != std::string::npos && host.front() != '[') {
            host = "[" + host + "]";
        }
        if (host == "0.0.0.0" || host == "[::]") {
            host = host == "0.0.0.0" ? "127.0.0.1" : "[::1]";
        }
        return "http://" + host + ":" + std::to_string(bound_port) + "/";
    }

    // Why the address cannot be bound, in the system's words.
    std::string bind_failure() const {
        asio::io_context io;
        boost::system::error_code ec;
        asio::ip::address address = asio::ip::make_address(options.host, ec);
        if (ec) {
            asio::ip::tcp::resolver resolver(io);
            auto results = resolver.resolve(options.host, std::to_string(options.port), ec);
            if (ec || results.empty()) {
                return "cannot resolve '" + options.host + "'" +
                       (ec ? ": " + ec.message() : std::string());
            }
            address = results.begin()->endpoint().address();
        }
        asio::ip::tcp::acceptor acceptor(io);
        asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
            acceptor.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        return ec ? ec.message() : "the address cannot be used";
    }
};

HttpServer::HttpServer(FarmApi& farm, HttpOptions options)
    : impl_(std::make_unique<Impl>(farm, std::move(options))) {}

HttpServer::~HttpServer() {
    stop();
}

Result<void> HttpServer::bind() {
    const HttpOptions& o = impl_->options;
    if (o.port < 0 || o.port > 65535) {
        return fail("HTTP port " + std::to_string(o.port) + " is out of range");
    }
    if (o.port == 0) {
        int port = impl_->server.bind_to_any_port(o.host);
        if (port > 0) {
            impl_->bound_port = port;
            return {};
        }
    } else if (impl_->server.bind_to_port(o.host, o.port)) {
        impl_->bound_port = o.port;
        return {};
    }
    return fail("cannot listen for HTTP on " + o.host + ":" + std::to_string(o.port) + ": " +
                impl_->bind_failure());
}

int HttpServer::port() const {
    return impl_->bound_port;
}

std::string HttpServer::url() const {
    return impl_->url();
}

void HttpServer::start() {
    if (impl_->started) {
        return;
    }
    impl_->started = true;
    // The library writes to sockets without MSG_NOSIGNAL: a page closed in
    // the middle of a reply must not end the whole server.
    std::signal(SIGPIPE, SIG_IGN);
    Impl* impl = impl_.get();
    impl->subscription = impl->farm.subscribe(
        [impl](const std::string& name, const json& data) { impl->streams.publish(name, data); });
    impl->thread = std::thread([impl] {
        impl->server.listen_after_bind();
        impl->listen_ended = true;
    });
    // The library's stop() does nothing before its accept loop runs: wait
    // for the loop, so that a stop() right after start() is not lost.
    while (!impl->server.is_running() && !impl->listen_ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void HttpServer::stop() {
    if (!impl_ || !impl_->started) {
        return;
    }
    impl_->started = false;
    impl_->farm.unsubscribe(impl_->subscription);
    impl_->streams.close_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

} // namespace tqc
