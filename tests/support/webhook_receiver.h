// A webhook receiver for the tests: a real HTTP server on 127.0.0.1 on a
// thread of its own that keeps every request it gets and answers each with
// the next status of its script (200 once the script is used up; a 3xx
// points to /moved), or holds it unanswered until the receiver ends.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tq_serve_test {

struct WebhookRequest {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    int answered = 0;                           // the status sent back (0: held)
    std::chrono::steady_clock::time_point read; // when it had been read whole
    nlohmann::json json() const;
};

class WebhookReceiver {
  public:
    // statuses: the answers to the first requests, in turn; 0 holds the
    // request without an answer.
    explicit WebhookReceiver(std::vector<int> statuses = {});
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    // http://127.0.0.1:PORT + path.
    std::string url(const std::string& path = "/hook") const;
    std::vector<WebhookRequest> requests() const;
    // The alerts taken (answered 2xx) whose "event" is event, in order.
    std::vector<nlohmann::json> alerts(const std::string& event) const;
    // Waits until at least n requests came, or the timeout.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    struct State;
    void serve();
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (taken, then let go).
std::uint16_t closed_port();

} // namespace tq_serve_test
