// A FarmApi for the tests of the HTTP side and the page, without a farm
// behind it: it hands out the JSON it was given, records what was asked of
// it, and publishes events on the calling thread as the farm's thread would.
// It runs an event loop on a thread of its own, as the farm does, for the
// HTTP server to serve on (io()).
// synthetic() fills it with a farm of any size (hosts, versions, states,
// campaigns) for looking at the page with many clients.
#pragma once

#include "controller/farm/asio.h"
#include "controller/farm/farm_api.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tq_serve_test {

using nlohmann::json;

class FakeFarm : public tqc::FarmApi {
  public:
    FakeFarm();
    ~FakeFarm() override; // ends the loop
    // The loop the HTTP server serves on.
    tqc::asio::io_context& io() { return io_; }

    json clients() override;
    json campaigns() override;
    tqc::Result<std::optional<json>> campaign(std::int64_t id) override;
    tqc::Result<std::int64_t> start_campaign(const json& plan) override;
    // As start_campaign; the campaign it makes names `of` in "rerun_of".
    tqc::Result<std::int64_t> rerun_campaign(const json& plan, std::int64_t of) override;
    tqc::Result<void> stop_campaign(std::int64_t id) override;
    std::string metrics() override;
    // The exchanges published, the last 200.
    json recent_exchanges() override;
    json status() override;
    int subscribe(std::function<void(const std::string&, const json&)> cb) override;
    void unsubscribe(int id) override;

    // What it serves.
    void set_clients(json list);
    // A campaign with its "clients" rows; the list view leaves them out.
    void set_campaign(json campaign);
    void set_metrics(std::string text);
    void set_status(json status);
    // The answer of the next start_campaign / stop_campaign calls.
    void set_start_result(tqc::Result<std::int64_t> result);
    void set_stop_result(tqc::Result<void> result);

    // What was asked.
    std::vector<json> started_plans();
    std::vector<std::int64_t> stopped_ids();
    int subscriber_count();

    // Calls every subscriber (as the farm's thread does).
    void publish(const std::string& name, const json& data);
    // Updates a client (by id) with the given fields and publishes it.
    void update_client(const std::string& id, const json& fields);
    // Updates a campaign's summary fields and publishes it.
    void update_campaign(std::int64_t id, const json& fields);

    // A farm of n clients with mixed versions and states, a running
    // campaign and a few finished ones. Versions: "7.10.2.5" of
    // 2024-03-02 06:00:00 and engine "8.3.0.2" are the newest; every
    // client whose index is a multiple of 17 has older definitions and
    // every multiple of 29 an older engine, and says so in its
    // definitions_outdated, engine_outdated and outdated (here by that rule,
    // not by comparing versions), in the client list and in every
    // campaign's rows alike.
    void synthetic(int n, std::uint32_t seed = 1);
    // One step of a busy farm: a few clients change state and the running
    // campaign advances; publishes the events.
    void simulate_step(std::mt19937& rng);

    static constexpr const char* newest_kov = "7.10.2.5";
    static constexpr const char* newest_date = "2024-03-02 06:00:00";
    static constexpr const char* newest_engine = "8.3.0.2";
    static constexpr const char* old_kov = "7.10.1.23";
    static constexpr const char* old_date = "2024-02-20 05:30:00";
    static constexpr const char* old_engine = "8.2.4.10";

  private:
    tqc::asio::io_context io_{1};
    tqc::asio::executor_work_guard<tqc::asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread loop_;
    std::mutex mutex_;
    json clients_ = json::array();
    std::map<std::int64_t, json> campaigns_; // by id, with their client rows
    json exchanges_ = json::array();
    std::string metrics_ = "# HELP tq_clients_connected Clients connected now.\n"
                           "# TYPE tq_clients_connected gauge\n"
                           "tq_clients_connected 0\n";
    json status_ = {{"store",
                     {{"failing", false},
                      {"error", nullptr},
                      {"since", nullptr},
                      {"failed_writes", 0},
                      {"waiting", 0},
                      {"dropped_exchanges", 0}}}};
    tqc::Result<std::int64_t> start_result_ = std::int64_t{1};
    tqc::Result<void> stop_result_;
    std::vector<json> started_;
    std::vector<std::int64_t> stopped_;
    std::map<int, std::function<void(const std::string&, const json&)>> subscribers_;
    int next_subscriber_ = 1;
};

} // namespace tq_serve_test
