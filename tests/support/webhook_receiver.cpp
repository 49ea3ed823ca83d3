/*
 * Runs a blocking HTTP/1.1 server on a loopback ephemeral port in its own thread, answering one
 * request per connection. Statuses are taken in order from the list given to the constructor, then
 * 200 for every later request; a status of 0 sends nothing and keeps the socket open in held. Each
 * request is recorded under the mutex and changed wakes wait_for_requests; requests() returns a
 * copy, which alerts() filters. The destructor sets ending and makes one connection so the
 * blocking accept returns and the thread ends.
 */
#include "webhook_receiver.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>

namespace tq_serve_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

struct WebhookReceiver::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<int> statuses;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<WebhookRequest> requests;
    // Holding the socket keeps the connection open, unanswered, for as long as State lives.
    std::vector<std::shared_ptr<tcp::socket>> held; // unanswered until the end
    std::atomic<bool> ending{false};
};

nlohmann::json WebhookRequest::json() const {
    return nlohmann::json::parse(body, nullptr, false);
}

WebhookReceiver::WebhookReceiver(std::vector<int> statuses) : state_(std::make_shared<State>()) {
    state_->statuses = std::move(statuses);
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(at.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(at);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    // The thread starts after the acceptor listens, so a client given url() right after
    // construction is queued in the backlog.
    thread_ = std::thread([this] { serve(); });
}

WebhookReceiver::~WebhookReceiver() {
    // ending is set before the poke, so serve returns on accepting it instead of reading a
    // request; a failed connect is ignored.
    state_->ending = true;
    // The accept waits: a connection of our own ends it.
    boost::system::error_code ec;
    tcp::socket poke(state_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
}

std::string WebhookReceiver::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void WebhookReceiver::serve() {
    State& s = *state_;
    std::size_t answered = 0;
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(s.io);
        boost::system::error_code ec;
        s.acceptor.accept(*socket, ec);
        // An accept error also ends serving for good.
        if (s.ending || ec) {
            return;
        }
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> req;
        bhttp::read(*socket, buffer, req, ec);
        // A request that cannot be read is dropped without a record and uses up no status, since
        // answered counts only read requests.
        if (ec) {
            continue;
        }
        WebhookRequest r;
        r.read = std::chrono::steady_clock::now();
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        r.content_type = std::string(req[bhttp::field::content_type]);
        r.body = req.body();
        // With statuses {500, 0}: the first request gets 500, the second no reply, the third and
        // later 200.
        const int status = answered < s.statuses.size() ? s.statuses[answered] : 200;
        ++answered;
        r.answered = status;
        if (status != 0) {
            // 11 is the HTTP version 1.1.
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
            res.set(bhttp::field::content_type, "text/plain");
            if (status >= 300 && status < 400) {
                // Elsewhere on this receiver: a client that followed would
                // come again.
                res.set(bhttp::field::location, "/moved");
            }
            // Sends "Connection: close": each connection carries one request.
            res.keep_alive(false);
            res.body() = "ok";
            res.prepare_payload();
            bhttp::write(*socket, res, ec);
            socket->shutdown(tcp::socket::shutdown_both, ec);
        }
        // The record is added after the reply is written, so a waiter sees a request only once its
        // answer went out.
        std::lock_guard lock(s.mutex);
        if (status == 0) {
            s.held.push_back(socket);
        }
        s.requests.push_back(std::move(r));
        s.changed.notify_all();
    }
}

std::vector<WebhookRequest> WebhookReceiver::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<nlohmann::json> WebhookReceiver::alerts(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (const WebhookRequest& r : requests()) {
        nlohmann::json j = r.json();
        // Only requests answered 2xx whose body is a JSON object with a matching "event" count; a
        // missing "event" compares as "".
        if (r.answered >= 200 && r.answered < 300 && j.is_object() &&
            j.value("event", "") == event) {
            out.push_back(j);
        }
    }
    return out;
}

bool WebhookReceiver::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate is checked before waiting and after each wakeup; false when timeout passes
    // first.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

std::uint16_t closed_port() {
    asio::io_context io;
    // The acceptor is destroyed on return, so the port is closed afterwards and connects to it are
    // refused unless something else takes it.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

} // namespace tq_serve_test
