#include "controller/http/http_server.h"

#include "controller/http/web_assets.h"
#include "controller/plan.h"

#include <utility>

#include <boost/asio.hpp>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tqc {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Text from clients (host names, status texts) may hold any bytes: invalid
// UTF-8 is replaced rather than thrown on.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dump(body) + "\n", "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"error", message}});
}

// A campaign id in a path: a positive whole number that fits.
std::optional<std::int64_t> parse_id(const std::string& text) {
    std::int64_t id = 0;
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    std::from_chars(text.data(), text.data() + text.size(), id);
    if (id <= 0) {
        return std::nullopt;
    }
    return id;
}

// The library's messages start with "[json.exception.parse_error.101] ".
std::string json_message(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        std::size_t end = text.find("] ");
        if (end != std::string::npos) {
            text.erase(0, end + 2);
        }
    }
    return text;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

bool is_loopback_name(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// "name:port" or "[v6]:port" without the port.
std::string host_without_port(const std::string& host) {
    if (!host.empty() && host.front() == '[') {
        std::size_t end = host.find(']');
        return end == std::string::npos ? host : host.substr(0, end + 1);
    }
    std::size_t colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// One open event stream (a dashboard page): its own bounded queue, filled by
// the farm's thread and drained by the HTTP thread that serves the stream.
struct EventStream {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool overflowed = false;
    bool closed = false;
    std::string peer;
};

} // namespace

struct HttpServer::Impl {
    FarmApi& farm;
    HttpOptions options;
    httplib::Server server;
    std::thread thread;
    int bound_port = 0;
    bool loopback_only = false;
    int subscription = -1;
    bool started = false;
    std::atomic<bool> listen_ended{false};

    std::mutex streams_mutex;
    std::list<std::shared_ptr<EventStream>> streams;
    bool stopping = false; // no new streams once stop() began
    std::atomic<std::uint64_t> resyncs{0};
    std::atomic<std::uint64_t> streams_opened{0};

    Impl(FarmApi& f, HttpOptions o) : farm(f), options(std::move(o)) {
        loopback_only = is_loopback_name(options.host);
        setup();
    }

    void log(const std::string& line) {
        if (options.log) {
            options.log(line);
        }
    }

    // ------------------------------------------------------------ events

    // Runs on the farm's thread: serialise once, queue for every stream,
    // never wait for a browser.
    void publish(const std::string& name, const json& data) {
        std::lock_guard<std::mutex> lock(streams_mutex);
        if (streams.empty()) {
            return;
        }
        auto text = std::make_shared<const std::string>("event: " + name + "\ndata: " + dump(data) +
                                                        "\n\n");
        for (auto& stream : streams) {
            std::lock_guard<std::mutex> stream_lock(stream->mutex);
            if (stream->closed) {
                continue;
            }
            if (stream->queue.size() >= options.stream_queue_limit) {
                // The page fell behind: drop its backlog. It is told to
                // reload its data before the events that follow.
                stream->queue.clear();
                if (!stream->overflowed) {
                    stream->overflowed = true;
                    resyncs.fetch_add(1);
                }
            }
            stream->queue.push_back(text);
            stream->ready.notify_one();
        }
    }

    void serve_events(const httplib::Request& req, httplib::Response& res) {
        auto stream = std::make_shared<EventStream>();
        stream->peer = req.remote_addr + ":" + std::to_string(req.remote_port);
        {
            std::lock_guard<std::mutex> lock(streams_mutex);
            if (stopping) {
                send_error(res, 503, "the server is stopping");
                return;
            }
            if (streams.size() >= options.max_event_streams) {
                send_error(res, 503,
                           "too many event streams open (" +
                               std::to_string(options.max_event_streams) +
                               "); close a dashboard page and try again");
                return;
            }
            streams.push_back(stream);
        }
        streams_opened.fetch_add(1);
        log("event stream opened for " + stream->peer);
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no");
        auto first = std::make_shared<bool>(true);
        auto heartbeat = options.heartbeat;
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream, first, heartbeat](std::size_t, httplib::DataSink& sink) {
                if (*first) {
                    *first = false;
                    // The page reconnects after 2 s when the stream breaks.
                    static const char hello[] = "retry: 2000\n: connected\n\n";
                    return sink.write(hello, sizeof hello - 1);
                }
                std::deque<std::shared_ptr<const std::string>> batch;
                bool resync = false;
                {
                    std::unique_lock<std::mutex> lock(stream->mutex);
                    stream->ready.wait_for(lock, heartbeat, [&] {
                        return !stream->queue.empty() || stream->overflowed || stream->closed;
                    });
                    if (stream->closed) {
                        sink.done();
                        return true;
                    }
                    resync = stream->overflowed;
                    stream->overflowed = false;
                    batch.swap(stream->queue);
                }
                std::string out;
                if (resync) {
                    out = "event: resync\ndata: {}\n\n";
                }
                if (batch.empty() && !resync) {
                    out = ": keep-alive\n\n";
                }
                for (const auto& text : batch) {
                    out += *text;
                }
                return sink.write(out.data(), out.size());
            },
            [this, stream](bool) { close_stream(stream); });
    }

    void close_stream(const std::shared_ptr<EventStream>& stream) {
        {
            std::lock_guard<std::mutex> lock(streams_mutex);
            streams.remove(stream);
        }
        log("event stream closed for " + stream->peer);
    }

    void close_all_streams() {
        std::lock_guard<std::mutex> lock(streams_mutex);
        stopping = true;
        for (auto& stream : streams) {
            std::lock_guard<std::mutex> stream_lock(stream->mutex);
            stream->closed = true;
            stream->ready.notify_one();
        }
    }

    std::size_t open_streams() {
        std::lock_guard<std::mutex> lock(streams_mutex);
        return streams.size();
    }

    // ------------------------------------------------------------ routes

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
            return refuse_foreign(req, res) ? httplib::Server::HandlerResponse::Handled
                                            : httplib::Server::HandlerResponse::Unhandled;
        });

        for (const auto& [url, file] : page_routes()) {
            const EmbeddedFile* f = file;
            server.Get(url, [f](const httplib::Request&, httplib::Response& res) {
                res.set_header("Cache-Control", "no-cache");
                res.set_header("X-Content-Type-Options", "nosniff");
                res.set_header("Content-Security-Policy",
                               "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'");
                res.set_content(std::string(f->body), std::string(f->content_type).c_str());
            });
        }

        server.Get("/api/clients", [this](const httplib::Request&, httplib::Response& res) {
            send_json(res, 200, farm.clients());
        });
        server.Get("/api/campaigns", [this](const httplib::Request&, httplib::Response& res) {
            send_json(res, 200, farm.campaigns());
        });
        server.Get(R"(/api/campaigns/([^/]+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       auto id = campaign_id(req, res);
                       if (!id) {
                           return;
                       }
                       auto campaign = farm.campaign(*id);
                       if (!campaign) {
                           send_error(res, 404, "no campaign " + std::to_string(*id));
                           return;
                       }
                       send_json(res, 200, *campaign);
                   });
        server.Post("/api/campaigns", [this](const httplib::Request& req, httplib::Response& res) {
            start_campaign(req, res);
        });
        server.Post(R"(/api/campaigns/([^/]+)/stop)",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        stop_campaign(req, res);
                    });
        server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            serve_events(req, res);
        });
        server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(metrics(), "text/plain; version=0.0.4; charset=utf-8");
        });

        // A known path with another method: 405 naming the allowed one.
        struct Known {
            const char* pattern;
            const char* allow;
        };
        static const Known known[] = {
            {"/api/clients", "GET"},
            {"/api/campaigns", "GET, POST"},
            {R"(/api/campaigns/([^/]+))", "GET"},
            {R"(/api/campaigns/([^/]+)/stop)", "POST"},
            {"/api/events", "GET"},
            {"/metrics", "GET"},
        };
        for (const auto& k : known) {
            std::string allow = k.allow;
            auto refuse = [allow](const httplib::Request& req, httplib::Response& res) {
                res.set_header("Allow", allow);
                send_error(res, 405,
                           req.method + " is not allowed on " + req.path + " (only " + allow + ")");
            };
            if (allow.find("POST") == std::string::npos) {
                server.Post(k.pattern, refuse);
            }
            if (allow.find("GET") == std::string::npos) {
                server.Get(k.pattern, refuse);
            }
            server.Put(k.pattern, refuse);
            server.Patch(k.pattern, refuse);
            server.Delete(k.pattern, refuse);
        }

        // Every other error (no such path, body too large, bad request line)
        // gets a JSON body too, unless a handler already wrote one.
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
                res.set_content(dump(json{{"error", message}}) + "\n", "application/json");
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
                send_error(res, 500, "internal error: " + what);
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

    static std::vector<std::pair<std::string, const EmbeddedFile*>> page_routes() {
        std::vector<std::pair<std::string, const EmbeddedFile*>> routes;
        for (std::size_t i = 0; i < embedded_file_count; ++i) {
            std::string url(embedded_files[i].url);
            // A regular expression that matches this path only.
            std::string pattern;
            for (char c : url) {
                if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) {
                    pattern += '\\';
                }
                pattern += c;
            }
            routes.emplace_back(pattern, &embedded_files[i]);
        }
        return routes;
    }

    // Refuses what a foreign web page could make a browser send: a page of
    // another site reaching a server on this machine by a rebound name, or
    // posting to it across origins. True when refused.
    bool refuse_foreign(const httplib::Request& req, httplib::Response& res) {
        std::string host = req.get_header_value("Host");
        if (loopback_only && !host.empty() && !is_loopback_name(host_without_port(host))) {
            send_error(res, 403,
                       "the Host header names another server (" + host + "); open " + url() +
                           " instead");
            return true;
        }
        if (req.method != "GET" && req.method != "HEAD" && req.has_header("Origin")) {
            std::string origin = req.get_header_value("Origin");
            if (origin != "http://" + host) {
                send_error(res, 403,
                           "cross-origin request refused (Origin " + origin + ", Host " + host +
                               ")");
                return true;
            }
        }
        return false;
    }

    std::optional<std::int64_t> campaign_id(const httplib::Request& req, httplib::Response& res) {
        std::string text = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
        auto id = parse_id(text);
        if (!id) {
            send_error(res, 400, "a campaign id is a positive whole number, not '" + text + "'");
        }
        return id;
    }

    void start_campaign(const httplib::Request& req, httplib::Response& res) {
        std::string type = req.get_header_value("Content-Type");
        if (type.rfind("application/json", 0) != 0) {
            send_error(res, 415,
                       "a plan is sent as JSON with Content-Type: application/json (got '" + type +
                           "')");
            return;
        }
        json plan;
        try {
            plan = json::parse(req.body);
        } catch (const json::exception& e) {
            send_error(res, 400, "the plan is not valid JSON: " + json_message(e));
            return;
        }
        if (!plan.is_object()) {
            send_error(res, 400, "a plan is a JSON object, not " + std::string(plan.type_name()));
            return;
        }
        // What is wrong with the plan itself is the request's fault (400);
        // what the farm then refuses (no client, a campaign running) is a
        // conflict with its state (409).
        auto checked = plan_from_json(plan);
        if (const auto* error = std::get_if<std::string>(&checked)) {
            send_error(res, 400, *error);
            return;
        }
        auto result = farm.start_campaign(plan);
        if (const auto* error = std::get_if<std::string>(&result)) {
            send_error(res, 409, *error);
            return;
        }
        std::int64_t id = std::get<std::int64_t>(result);
        res.set_header("Location", "/api/campaigns/" + std::to_string(id));
        auto campaign = farm.campaign(id);
        send_json(res, 201, campaign ? *campaign : json{{"id", id}});
    }

    void stop_campaign(const httplib::Request& req, httplib::Response& res) {
        auto id = campaign_id(req, res);
        if (!id) {
            return;
        }
        if (!farm.campaign(*id)) {
            send_error(res, 404, "no campaign " + std::to_string(*id));
            return;
        }
        if (auto error = farm.stop_campaign(*id)) {
            send_error(res, 409, *error);
            return;
        }
        send_json(res, 200, json{{"id", *id}, {"stopping", true}});
    }

    std::string metrics() {
        std::string text = farm.metrics();
        if (!text.empty() && text.back() != '\n') {
            text += '\n';
        }
        text += "# HELP tq_http_event_streams Event streams (open dashboard pages) now open.\n"
                "# TYPE tq_http_event_streams gauge\n"
                "tq_http_event_streams " +
                std::to_string(open_streams()) +
                "\n"
                "# HELP tq_http_event_streams_opened_total Event streams opened since start.\n"
                "# TYPE tq_http_event_streams_opened_total counter\n"
                "tq_http_event_streams_opened_total " +
                std::to_string(streams_opened.load()) +
                "\n"
                "# HELP tq_http_event_stream_resyncs_total Times a stream fell behind, lost its "
                "backlog and was told to reload.\n"
                "# TYPE tq_http_event_stream_resyncs_total counter\n"
                "tq_http_event_stream_resyncs_total " +
                std::to_string(resyncs.load()) + "\n";
        return text;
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

std::optional<std::string> HttpServer::bind() {
    const HttpOptions& o = impl_->options;
    if (o.port < 0 || o.port > 65535) {
        return "HTTP port " + std::to_string(o.port) + " is out of range";
    }
    if (o.port == 0) {
        int port = impl_->server.bind_to_any_port(o.host);
        if (port > 0) {
            impl_->bound_port = port;
            return std::nullopt;
        }
    } else if (impl_->server.bind_to_port(o.host, o.port)) {
        impl_->bound_port = o.port;
        return std::nullopt;
    }
    return "cannot listen for HTTP on " + o.host + ":" + std::to_string(o.port) + ": " +
           impl_->bind_failure();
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
        [impl](const std::string& name, const json& data) { impl->publish(name, data); });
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
    impl_->close_all_streams();
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

} // namespace tqc
