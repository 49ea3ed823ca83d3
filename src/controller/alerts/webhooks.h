// Delivery of the farm's alerts to webhooks: a JSON POST of each alert to
// every webhook, on a thread of its own with libcurl, so that the farm's
// thread only queues. The queue is bounded (an alert that finds it full is
// dropped and counted); each attempt has a timeout, a failed one (no answer,
// or a status other than 2xx) is tried again after a pause that doubles, up
// to a number of attempts, then given up with a line in the log. Redirects
// are not followed and only http and https are spoken. stop() ends the
// thread at once: what is still pending is given up and counted.
#pragma once

#include "controller/alerts/webhook_url.h"
#include "controller/farm/alerts.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tqc {

struct WebhookOptions {
    double timeout_s = 10; // per attempt, connecting included
    int attempts = 5;
    double first_retry_s = 1; // the pause before the second attempt, doubling
    double max_retry_s = 60;
    std::size_t queue_cap = 1000; // deliveries held (waiting, pausing, under way)
    std::size_t parallel = 4;     // deliveries under way at once
    std::function<void(const std::string&)> log;
};

struct WebhookCounts {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;    // given up after the last attempt
    std::uint64_t retried = 0;   // attempts after the first
    std::uint64_t dropped = 0;   // the queue was full
    std::uint64_t abandoned = 0; // still pending at stop()
};

class Webhooks : public AlertSink {
  public:
    Webhooks(std::vector<WebhookUrl> urls, WebhookOptions options);
    ~Webhooks() override; // stop()s
    Webhooks(const Webhooks&) = delete;
    Webhooks& operator=(const Webhooks&) = delete;

    void start();
    // Ends the thread promptly; pending deliveries are given up (counted
    // as abandoned, and one log line says how many).
    void stop();

    // AlertSink (any thread; never waits for the network).
    void post(const nlohmann::json& alert) override;
    void write_metrics(PrometheusText& out) const override;

    WebhookCounts counts() const;

  private:
    struct Delivery {
        std::size_t url = 0; // index into urls_
        std::string body;
        int attempt = 0; // attempts made
        std::chrono::steady_clock::time_point due;
    };
    void loop();
    void wake();

    const std::vector<WebhookUrl> urls_;
    const WebhookOptions options_;
    std::thread thread_;
    void* multi_ = nullptr; // the thread's CURLM

    mutable std::mutex mutex_;
    std::deque<Delivery> incoming_; // posted, not yet taken by the thread
    std::size_t held_ = 0;          // incoming and the thread's, against the cap
    bool stopping_ = false;

    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> retried_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> abandoned_{0};
};

} // namespace tqc
