/*
 * A minimal HTTP/1.1 client over raw loopback sockets for testing the serve dashboard. Requests
 * are built as text, sent in full, and read until the Content-Length body is complete or the
 * connection stops giving data. parse_head and dechunk turn the bytes into an HttpReply. https
 * sends the same text over a Boost.Asio TLS stream. EventStreamReader keeps one /api/events
 * connection open and decodes server-sent events as bytes arrive. The campaign helpers build on
 * get and post_json, checking the JSON API's results with gtest and polling with
 * tq_ctl::poll_until.
 */
#include "http_test_client.h"

#include "controller_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace tq_serve_test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is there within the time left; false at end or on timeout.
bool read_into(int fd, std::string& out, Clock::time_point deadline) {
    // A deadline already past becomes a zero-wait poll, so the call only takes data that is
    // already queued.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) {
        left = 0;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
        return false;
    }
    char buf[65536];
    // A single recv per call; a false return can mean either end of stream or timeout, and callers
    // that care check which.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
        return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Status and headers from "HTTP/1.1 200 OK\r\nName: value\r\n...".
void parse_head(const std::string& head, HttpReply& reply) {
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    std::size_t space = status_line.find(' ');
    if (space != std::string::npos) {
        // atoi reads the digits after the first space, so "HTTP/1.1 404 Not Found" gives 404.
        // Without a space, status keeps its default.
        reply.status = std::atoi(status_line.c_str() + space + 1);
    }
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) {
            end = head.size();
        }
        std::string line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // Only leading spaces are stripped, so "Content-Length:  12" stores "12". A repeated
            // header keeps its last value.
            value.erase(0, value.find_first_not_of(' '));
            reply.headers[lower(line.substr(0, colon))] = value;
        }
        pos = end + 2;
    }
}

// Decodes as much of a chunked body as has arrived; true at its last chunk.
bool dechunk(std::string& raw, std::string& out) {
    for (;;) {
        std::size_t line_end = raw.find("\r\n");
        if (line_end == std::string::npos) {
            return false;
        }
        // strtoul stops at the first non-hex character, so a chunk extension after ';' is ignored.
        std::size_t size = std::strtoul(raw.substr(0, line_end).c_str(), nullptr, 16);
        if (size == 0) {
            // The zero-size chunk counts as the end only once another CRLF has arrived. Tracing
            // "5\r\nhello\r\n0\r\n\r\n": "hello" is appended, 10 bytes are erased, then the zero
            // line and the following CRLF give true.
            return raw.find("\r\n", line_end + 2) != std::string::npos;
        }
        // A chunk whose data or closing CRLF has not fully arrived stays in raw for the next call.
        if (raw.size() < line_end + 2 + size + 2) {
            return false;
        }
        out.append(raw, line_end + 2, size);
        raw.erase(0, line_end + 2 + size + 2);
    }
}

// A reply whose body has a length and has arrived whole (the server may keep
// the connection open after it).
bool complete_reply(const std::string& raw) {
    std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return false;
    }
    HttpReply r;
    parse_head(raw.substr(0, head_end), r);
    std::string length = r.header("Content-Length");
    // Chunked replies and replies without a length are never complete here; reading them ends only
    // when the read fails or times out.
    return !length.empty() && raw.size() >= head_end + 4 + std::stoul(length);
}

} // namespace

int connect_to(int port, const std::string& from, int receive_buffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != "127.0.0.1") {
        if (::inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
    }
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_until_closed(int fd, std::string& out, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (!read_into(fd, out, deadline)) {
            pollfd p{fd, POLLIN, 0};
            char c;
            // After a failed read, a readable socket whose peek returns 0 or an error means the
            // peer ended; a timeout leaves nothing readable and gives false.
            return ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK) <= 0;
        }
    }
    return false;
}

std::string HttpReply::header(const std::string& name) const {
    // Names are stored lowercased, so lookup ignores case; a missing header gives an empty string.
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

nlohmann::json HttpReply::json() const {
    return nlohmann::json::parse(body, nullptr, false);
}

std::string raw_exchange(int port, const std::string& bytes, milliseconds timeout,
                         bool half_close) {
    int fd = connect_to(port);
    if (fd < 0) {
        return "";
    }
    send_all(fd, bytes);
    if (half_close) {
        ::shutdown(fd, SHUT_WR);
    }
    std::string out;
    auto deadline = Clock::now() + timeout;
    // The loop stops at a complete Content-Length reply, so keep-alive connections do not hold the
    // call until the timeout.
    while (!complete_reply(out) && read_into(fd, out, deadline)) {
    }
    ::close(fd);
    return out;
}

std::string request_text(int port, const std::string& method, const std::string& path,
                         const std::string& body,
                         const std::map<std::string, std::string>& headers) {
    std::map<std::string, std::string> h;
    h["Host"] = "127.0.0.1:" + std::to_string(port);
    h["Connection"] = "close";
    if (method != "GET") {
        h["Content-Length"] = std::to_string(body.size());
    }
    // Caller headers override the defaults, and an empty value drops a header entirely; for
    // example {{"Connection",""}} sends no Connection line. Output is ordered by header name.
    for (const auto& [k, v] : headers) {
        h[k] = v;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [k, v] : h) {
        if (!v.empty()) {
            request.append(k).append(": ").append(v).append("\r\n");
        }
    }
    return request + "\r\n" + body;
}

HttpReply parse_reply(const std::string& raw) {
    HttpReply reply;
    std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return reply;
    }
    parse_head(raw.substr(0, head_end), reply);
    std::string rest = raw.substr(head_end + 4);
    if (lower(reply.header("Transfer-Encoding")) == "chunked") {
        // Only the chunks that have fully arrived go into the body.
        dechunk(rest, reply.body);
    } else {
        reply.body = rest;
    }
    return reply;
}

HttpReply http(int port, const std::string& method, const std::string& path,
               const std::string& body, const std::map<std::string, std::string>& headers,
               milliseconds timeout) {
    return parse_reply(
        raw_exchange(port, request_text(port, method, path, body, headers), timeout));
}

HttpReply https(int port, const std::string& method, const std::string& path,
                const std::string& body, const std::map<std::string, std::string>& headers,
                milliseconds timeout) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    // Certificate checks are off, so the server's own test certificate is accepted.
    context.set_verify_mode(asio::ssl::verify_none); // the test's own certificate
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    boost::system::error_code ec;
    std::string raw;
    stream.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    // The socket's own time limits: a server that never answers fails the
    // read rather than the test's time.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Each step runs only if the previous one succeeded; the first error_code stops the chain, and
    // whatever arrived by then is still parsed.
    if (!ec) {
        stream.handshake(asio::ssl::stream_base::client, ec);
    }
    if (!ec) {
        asio::write(stream, asio::buffer(request_text(port, method, path, body, headers)), ec);
    }
    while (!ec && !complete_reply(raw)) {
        char buf[16384];
        std::size_t n = stream.read_some(asio::buffer(buf), ec);
        // read_some may report bytes together with an error such as end of stream; those bytes are
        // appended before the loop sees ec.
        raw.append(buf, n);
    }
    return parse_reply(raw);
}

HttpReply get(int port, const std::string& path) {
    return http(port, "GET", path);
}

HttpReply post_json(int port, const std::string& path, const std::string& body) {
    return http(port, "POST", path, body, {{"Content-Type", "application/json"}});
}

double metric(int port, const std::string& name) {
    const std::string text = get(port, "/metrics").body;
    std::smatch m;
    // The name must start a line and be followed by one space and a number; for "tq_up 3\n" and
    // name "tq_up" the result is 3. A missing metric gives -1.
    const std::regex line("(^|\n)" + name + " ([-0-9.e+]+)");
    return std::regex_search(text, m, line) ? std::stod(m[2].str()) : -1;
}

// ------------------------------------------------------- event stream reader

EventStreamReader::EventStreamReader(int port, int receive_buffer,
                                     const std::map<std::string, std::string>& headers) {
    fd_ = connect_to(port, "127.0.0.1", receive_buffer);
    if (fd_ >= 0) {
        // No "Connection: close" is sent, so the server may keep the stream open. A failed connect
        // marks the reader as already ended.
        std::string request =
            "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nAccept: text/event-stream\r\n";
        for (const auto& [k, v] : headers) {
            request.append(k).append(": ").append(v).append("\r\n");
        }
        send_all(fd_, request + "\r\n");
    } else {
        ended_ = true;
    }
}

EventStreamReader::~EventStreamReader() {
    close();
}

void EventStreamReader::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool EventStreamReader::read_some(milliseconds timeout) {
    if (ended_ || fd_ < 0) {
        return false;
    }
    if (!read_into(fd_, raw_, Clock::now() + timeout)) {
        // Tell an end from a timeout: poll said readable and recv gave 0.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            char c;
            if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) {
                ended_ = true;
            }
        }
        // Bytes read before the timeout or end are decoded too, so events that have already
        // arrived are never left behind.
        decode();
        return false;
    }
    decode();
    return true;
}

void EventStreamReader::decode() {
    if (!have_head_) {
        std::size_t end = raw_.find("\r\n\r\n");
        if (end == std::string::npos) {
            return;
        }
        head_ = raw_.substr(0, end);
        raw_.erase(0, end + 4);
        have_head_ = true;
        HttpReply r;
        parse_head(head_, r);
        status_ = r.status;
        // The head is parsed once. Body bytes received in the same read stay in raw_ and are
        // decoded below.
        chunked_ = lower(r.header("Transfer-Encoding")) == "chunked";
    }
    if (chunked_) {
        if (dechunk(raw_, text_)) {
            // The terminating zero chunk marks the stream as ended even while the socket is still
            // open.
            ended_ = true;
        }
    } else {
        text_ += raw_;
        raw_.clear();
    }
    for (;;) {
        std::size_t end = text_.find("\n\n");
        if (end == std::string::npos) {
            return;
        }
        std::string block = text_.substr(0, end);
        text_.erase(0, end + 2);
        Event ev;
        bool has_data = false;
        std::size_t pos = 0;
        while (pos <= block.size()) {
            std::size_t nl = block.find('\n', pos);
            std::string line = block.substr(pos, nl == std::string::npos ? nl : nl - pos);
            // Lines starting with ':' only increase comments_. Only "event: " and "data: ", with
            // one space after the colon, are read. "event: x\ndata: a\ndata: b" gives name x and
            // data "a\nb".
            if (!line.empty() && line[0] == ':') {
                ++comments_;
            } else if (line.rfind("event: ", 0) == 0) {
                ev.name = line.substr(7);
            } else if (line.rfind("data: ", 0) == 0) {
                ev.data += (has_data ? "\n" : "") + line.substr(6);
                has_data = true;
            }
            if (nl == std::string::npos) {
                break;
            }
            pos = nl + 1;
        }
        // Blocks without any data line, such as comment-only keep-alives, produce no event.
        if (has_data) {
            events_.push_back(ev);
        }
    }
}

bool EventStreamReader::wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                                 milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // done is checked before any read, so events already collected can satisfy it at once.
    while (!done(events_)) {
        if (ended_ || Clock::now() >= deadline) {
            return done(events_);
        }
        read_some(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    }
    return true;
}

int EventStreamReader::wait_status(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Returns status_ as it stands if the head has not arrived before the deadline or the end.
    while (!have_head_ && !ended_ && Clock::now() < deadline) {
        read_some(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    }
    return status_;
}

bool EventStreamReader::wait_ended(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!ended_ && Clock::now() < deadline) {
        read_some(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    }
    return ended_;
}

nlohmann::json update_scan_collect_plan() {
    return {{"update", "full"},
            {"scan", true},
            {"tests", 1},
            {"poll_s", 0.2},
            {"collect", {".\\scan1\\flagged.exe"}},
            {"reply_timeout_s", 60},
            {"timeout_s", 240}};
}

nlohmann::json clients_by_id(int port) {
    nlohmann::json by_id = nlohmann::json::object();
    for (const auto& c : get(port, "/api/clients").json()) {
        // Keys the /api/clients array by each client's "id" string, so tests can look clients up
        // directly.
        by_id[c["id"].get<std::string>()] = c;
    }
    return by_id;
}

bool all_connected(int port, const std::vector<std::string>& ids) {
    nlohmann::json by_id = clients_by_id(port);
    for (const auto& id : ids) {
        // Every id must be present and report connected true; an empty list gives true.
        if (!by_id.contains(id) || !by_id[id]["connected"].get<bool>()) {
            return false;
        }
    }
    return true;
}

nlohmann::json run_campaign(int port, const nlohmann::json& plan, milliseconds timeout) {
    HttpReply started = post_json(port, "/api/campaigns", plan.dump());
    EXPECT_EQ(started.status, 201) << started.body;
    // The id comes from the 201 reply's JSON, or 0 when it is missing.
    const std::string path = "/api/campaigns/" + std::to_string(started.json().value("id", 0));
    nlohmann::json k;
    EXPECT_TRUE(tq_ctl::poll_until(timeout, [&] {
        k = get(port, path).json();
        // Polling stops at any state other than "running". The last fetched campaign is returned
        // even when the timeout has failed the test.
        return k.is_object() && k.value("state", "") != "running";
    })) << k.dump();
    return k;
}

} // namespace tq_serve_test
