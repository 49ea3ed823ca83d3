// The farm's alerts for the people who keep it, as JSON for webhooks: a
// client offline longer than --offline-after (once per offline period), the
// same client back (only after that alert), a campaign's end with its
// counts, and the new false positives of a campaign. Every alert has
// "event", "time" (unix seconds) and "text" (one line for a chat), and a
// "client" or "campaign" object. Built on the farm's thread and handed to
// the sink, which must not wait.
#pragma once

#include "controller/farm/farm_thread.h"

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>

namespace tqc {

class PrometheusText;
struct Client;
struct FarmOptions;
struct Run;

// Where alerts go (webhooks): takes one without waiting, from any thread.
class AlertSink {
  public:
    virtual ~AlertSink() = default;
    virtual void post(const nlohmann::json& alert) = 0;
    // Its counters for /metrics.
    virtual void write_metrics(PrometheusText& out) const = 0;
};

class Alerts {
  public:
    // The new false positives an alert lists at most (the count says all).
    static constexpr std::size_t files_shown = 5;

    Alerts(const FarmThread& thread, const FarmOptions& options)
        : thread_(thread), options_(options) {}

    bool enabled() const;
    // A round over the clients: one offline longer than --offline-after,
    // and not yet announced, is now.
    void check_offline(const Client& client, double now);
    // A client registered: back, if it was announced offline.
    void registered(const Client& client);
    // A campaign's end as shown: its new false positives, then the end.
    void campaign_ended(const Run& run);

  private:
    void post(const nlohmann::json& alert) const;

    const FarmThread& thread_;
    const FarmOptions& options_;
    // Clients announced offline, with when they went (kept when a client
    // leaves the list, so that its return is announced too; the longest
    // gone make room beyond offline_kept).
    std::unordered_map<std::string, double> offline_;
    static constexpr std::size_t offline_kept = 10000;
};

} // namespace tqc
