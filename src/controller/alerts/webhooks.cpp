/*
 * Delivers alerts on one thread that drives a libcurl multi handle. post() turns each alert into
 * JSON once, queues one Delivery per URL under the mutex and counts it in held_ against queue_cap,
 * then wakes the thread. The loop moves queued deliveries into its own waiting list and starts the
 * due ones up to the parallel limit. It then counts each finished transfer as sent, schedules a
 * retry after a doubling pause, or gives up. held_ drops only when a delivery ends for good, so
 * deliveries that are pausing for a retry still take up queue room.
 */
#include "controller/alerts/webhooks.h"

#include "controller/farm/metrics.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace tqc {

namespace {

using steady = std::chrono::steady_clock;

// Rounds to the nearest millisecond: 0.0015 s gives 2 ms.
std::chrono::milliseconds millis(double s) {
    return std::chrono::milliseconds(static_cast<long long>(std::llround(s * 1000)));
}

// A response's body is of no interest: taken and let go.
size_t discard(char* /*data*/, size_t size, size_t count, void* /*user*/) {
    // Returning the full byte count tells libcurl the data was taken; a smaller count would fail
    // the transfer.
    return size * count;
}

// One attempt under way: its easy handle and request headers.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
};

} // namespace

Webhooks::Webhooks(std::vector<WebhookUrl> urls, WebhookOptions options)
    : urls_(std::move(urls)), options_(std::move(options)) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // With a null multi handle start() makes no thread and wake() does nothing.
    multi_ = curl_multi_init();
}

Webhooks::~Webhooks() {
    stop();
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void Webhooks::start() {
    if (!thread_.joinable() && multi_ != nullptr) {
        thread_ = std::thread([this] { loop(); });
    }
}

void Webhooks::stop() {
    {
        std::lock_guard lock(mutex_);
        // A second stop(), such as the destructor's, returns here, so the abandoned count and its
        // log line happen once.
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::size_t pending = 0;
    {
        std::lock_guard lock(mutex_);
        // After the join the thread's lists are gone, so held_ is exactly what was still queued,
        // pausing or under way.
        pending = held_;
        incoming_.clear();
        held_ = 0;
    }
    abandoned_ += pending;
    if (pending > 0 && options_.log) {
        options_.log(fmt::format("webhook: {} deliver{} given up at stop", pending,
                                 pending == 1 ? "y" : "ies"));
    }
}

void Webhooks::wake() {
    if (multi_ != nullptr) {
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    }
}

void Webhooks::post(const nlohmann::json& alert) {
    if (urls_.empty()) {
        return;
    }
    // Bytes of other systems (file paths) may be no UTF-8: replaced.
    std::string body = alert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        // With a cap of 1000 and three URLs, an alert that arrives at 999 held is queued for the
        // first URL and dropped for the other two.
        for (std::size_t k = 0; k < urls_.size(); ++k) {
            if (held_ >= options_.queue_cap) {
                ++dropped;
                continue;
            }
            incoming_.push_back(Delivery{k, body, 0, steady::now()});
            ++held_;
        }
    }
    dropped_ += dropped;
    wake();
}

void Webhooks::loop() {
    auto* multi = static_cast<CURLM*>(multi_);
    // waiting and under_way belong to this thread alone and are never locked.
    std::deque<Delivery> waiting; // new, or pausing before the next attempt
    std::map<CURL*, std::pair<Transfer, Delivery>> under_way;

    auto begin = [&](Delivery d) {
        Transfer t;
        t.easy = curl_easy_init();
        if (t.easy == nullptr) {
            return false;
        }
        for (const char* h :
             {"Content-Type: application/json", "User-Agent: tq_controller", "Expect:"}) {
            t.headers = curl_slist_append(t.headers, h);
        }
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, urls_[d.url].url.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(d.body.size()));
        // The size is set first, so COPYPOSTFIELDS copies exactly body.size() bytes into libcurl,
        // and the Delivery's body may move afterwards.
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, d.body.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(millis(options_.timeout_s).count()));
        // NOSIGNAL keeps libcurl from using signals for timeouts, which it must not do on a thread
        // other than the main one.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        ++d.attempt;
        if (d.attempt > 1) {
            ++retried_;
        }
        curl_multi_add_handle(multi, e);
        under_way.emplace(e, std::make_pair(t, std::move(d)));
        return true;
    };
    auto release = [&](CURL* e) {
        auto it = under_way.find(e);
        // The handle leaves the multi before cleanup, and the headers are freed only after the
        // easy handle that refers to them is gone.
        curl_multi_remove_handle(multi, e);
        curl_easy_cleanup(e);
        curl_slist_free_all(it->second.first.headers);
        Delivery d = std::move(it->second.second);
        under_way.erase(it);
        return d;
    };
    auto let_go = [this](std::size_t n) {
        std::lock_guard lock(mutex_);
        held_ -= std::min(held_, n);
    };
    auto finished = [&](CURL* e, CURLcode result) {
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        Delivery d = release(e);
        // Only a transfer with no curl error and a 2xx status counts as sent; a 3xx fails, because
        // redirects are not followed.
        if (result == CURLE_OK && status >= 200 && status < 300) {
            ++sent_;
            let_go(1);
            return;
        }
        const std::string why =
            result != CURLE_OK ? curl_easy_strerror(result) : fmt::format("HTTP status {}", status);
        if (d.attempt < options_.attempts) {
            // With first_retry_s 1 and max_retry_s 60, failures of attempts 1 to 4 pause 1, 2, 4
            // and 8 s; a failure of attempt 7 would give 64 s, cut to 60.
            const double pause = std::min(options_.max_retry_s,
                                          options_.first_retry_s * std::pow(2.0, d.attempt - 1));
            d.due = steady::now() + millis(pause);
            waiting.push_back(std::move(d));
            return;
        }
        ++failed_;
        let_go(1);
        if (options_.log) {
            options_.log(fmt::format("webhook: gave up on {} after {} attempt{}: {}",
                                     urls_[d.url].shown, d.attempt, d.attempt == 1 ? "" : "s",
                                     why));
        }
    };

    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                break;
            }
            while (!incoming_.empty()) {
                waiting.push_back(std::move(incoming_.front()));
                incoming_.pop_front();
            }
        }
        const auto now = steady::now();
        // Due deliveries start in queue order until parallel transfers are under way; the others
        // wait for a later turn.
        for (auto it = waiting.begin();
             it != waiting.end() && under_way.size() < options_.parallel;) {
            if (it->due > now) {
                ++it;
                continue;
            }
            Delivery d = std::move(*it);
            it = waiting.erase(it);
            // An easy handle that cannot be made ends the delivery as failed, with no retry.
            if (!begin(d)) {
                ++failed_;
                let_go(1);
            }
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                finished(msg->easy_handle, msg->data.result);
            }
        }
        // Until something happens on a transfer, a delivery is posted, or
        // the next pause ends.
        auto wait = std::chrono::milliseconds(1000);
        if (under_way.size() < options_.parallel) {
            for (const Delivery& d : waiting) {
                wait =
                    std::min(wait, std::max(std::chrono::milliseconds(0),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                d.due - steady::now())));
            }
        }
        // The poll returns on transfer activity, on wake(), or after wait; a delivery that is
        // already due makes wait 0.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // Transfers cut off here are freed without being counted; stop() counts them through held_.
    while (!under_way.empty()) {
        release(under_way.begin()->first);
    }
}

WebhookCounts Webhooks::counts() const {
    return {sent_.load(), failed_.load(), retried_.load(), dropped_.load(), abandoned_.load()};
}

void Webhooks::write_metrics(PrometheusText& out) const {
    const WebhookCounts n = counts();
    auto counter = [&out](const char* name, const char* help, std::uint64_t value) {
        out.family(name, "counter", help);
        out.sample(name, static_cast<double>(value));
    };
    counter("tq_webhook_sent_total", "Alerts delivered to a webhook (a 2xx answer).", n.sent);
    counter("tq_webhook_failed_total", "Alert deliveries given up after the last attempt failed.",
            n.failed);
    counter("tq_webhook_retries_total", "Delivery attempts after a first one failed.", n.retried);
    counter("tq_webhook_dropped_total", "Alert deliveries dropped because the queue was full.",
            n.dropped);
    // held_ is read under the mutex, unlike the atomic counters, and is a gauge because it rises
    // and falls.
    std::size_t held = 0;
    {
        std::lock_guard lock(mutex_);
        held = held_;
    }
    out.family("tq_webhook_queued", "gauge", "Alert deliveries waiting or under way.");
    out.sample("tq_webhook_queued", static_cast<double>(held));
}

} // namespace tqc
