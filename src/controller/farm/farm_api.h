// What the HTTP layer of `serve` (and the `run` front-end) uses of the farm.
// The JSON shapes (Client, Plan, Campaign, CampaignClient, Exchange) are
// those of the run summary and the report.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace tqc {

// Every call is thread-safe: the farm runs on its own thread.
class FarmApi {
  public:
    virtual ~FarmApi() = default;
    // Array of Client JSON.
    virtual nlohmann::json clients() = 0;
    // Array of Campaign JSON (newest first, without per-client rows).
    virtual nlohmann::json campaigns() = 0;
    // Campaign JSON with "clients".
    virtual std::optional<nlohmann::json> campaign(std::int64_t id) = 0;
    // Starts a campaign from a Plan JSON; its id, or an error text (bad plan,
    // no clients, one running).
    virtual std::variant<std::int64_t, std::string> start_campaign(const nlohmann::json& plan) = 0;
    // Sends 1105 to the campaign's scanning clients; nullopt, or an error
    // text (unknown id, not running).
    virtual std::optional<std::string> stop_campaign(std::int64_t id) = 0;
    // Prometheus text exposition.
    virtual std::string metrics() = 0;
    // Every event as it happens: name is "client" (a client's state changed:
    // data is Client JSON), "exchange" (data is Exchange JSON), "campaign"
    // (data is Campaign JSON without "clients"). The callback runs on the
    // farm's thread: it must only queue, never block.
    virtual int
    subscribe(std::function<void(const std::string& name, const nlohmann::json& data)> cb) = 0;
    virtual void unsubscribe(int id) = 0;
};

} // namespace tqc
