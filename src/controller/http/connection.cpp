// The connection's plain functions, and the choice of its stream.
#include "controller/http/connection.h"

#include <sstream>

namespace tqc {

namespace http_connection {

// "Sun, 06 Nov 1994 08:49:37 GMT": the page reckons "12 s ago" by the
// server's clock, not the browser's.
std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// The path of a request target, percent-decoded, without its query.
std::string path_of(std::string_view target) {
    return percent_decoded(target.substr(0, target.find('?')), false);
}

// The query's parameters, decoded, in order: "a=1&b&c=x+y" -> (a,1) (b,) (c,x y).
std::vector<std::pair<std::string, std::string>> query_of(std::string_view target) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) {
        return out;
    }
    std::string_view rest = target.substr(mark + 1);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (item.empty()) {
            continue;
        }
        const std::size_t eq = item.find('=');
        out.emplace_back(percent_decoded(item.substr(0, eq), true),
                         eq == std::string_view::npos ? std::string()
                                                      : percent_decoded(item.substr(eq + 1), true));
    }
    return out;
}

std::string head_text(const http::response_header<>& head) {
    std::ostringstream text;
    text << head;
    return text.str();
}

std::string chunk_size_line(std::size_t size) {
    return fmt::format("{:x}\r\n", size);
}

bool quiet_end(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
           ec == asio::error::bad_descriptor;
}

// The routes, on a worker thread: the database and large JSON texts never
// hold up the loop.
awaitable<HttpResponse> run_route(std::shared_ptr<HttpShared> s, HttpRequest req) {
    HttpResponse res;
    try {
        res = s->routes.handle(req);
    } catch (const std::exception& e) {
        s->log("internal error on " + req.method + " " + req.path + ": " + e.what());
        res = json_error(500, std::string("internal error: ") + e.what());
    }
    co_return res;
}

} // namespace http_connection

asio::awaitable<void> serve_connection(std::shared_ptr<HttpShared> shared,
                                       asio::ip::tcp::socket socket, std::string address) {
    if (shared->tls) {
        co_await http_connection::serve_tls(std::move(shared), std::move(socket),
                                            std::move(address));
    } else {
        co_await http_connection::serve_plain(std::move(shared), std::move(socket),
                                              std::move(address));
    }
}

} // namespace tqc
