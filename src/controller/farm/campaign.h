// The farm's campaigns: the checks before one starts, its deadline, a stop,
// and its end (each client's, then the whole campaign's). One campaign runs
// at a time; the campaigns of earlier runs come from the database.
#pragma once

#include "controller/farm/campaign_steps.h"
#include "controller/store/store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tqc {

class Alerts;
class Events;

class Campaigns {
  public:
    Campaigns(asio::io_context& io, const FarmThread& thread, ClientRegistry& clients,
              Events& events, Store& store, CampaignSteps& steps, Alerts& alerts)
        : io_(io), thread_(thread), clients_(clients), events_(events), store_(store),
          steps_(steps), alerts_(alerts), history_(store.history()) {}

    // A campaign starts in two steps, with its row committed between them
    // (on the caller's thread, never the farm's): prepare() checks the plan
    // and the farm (bad plan, no client, one running, results not being
    // stored) and holds the farm for it; its summary, or why not. launch()
    // then starts it under the id the database gave, or lets go of the farm
    // when the row could not be written.
    // rerun_of: the campaign it runs again, if it does.
    Result<CampaignSummary> prepare(const nlohmann::json& plan_json,
                                    std::optional<std::int64_t> rerun_of = std::nullopt);
    Result<std::int64_t> launch(Result<std::int64_t> created);
    // These campaign rows are in the database: an end that waited for it is
    // shown now.
    void stored(const std::vector<std::pair<std::int64_t, CampaignState>>& rows);
    // Asks the running campaign to stop, or says why not.
    Result<void> stop(std::int64_t id);
    // The running campaign ends with the farm: marked interrupted.
    void interrupt();

    // Campaign JSON of a campaign of this farm (with "clients"), if it is one.
    std::optional<nlohmann::json> json(std::int64_t id) const;
    // Campaign JSON without "clients", newest first: this farm's, then
    // those of earlier runs.
    nlohmann::json list() const;
    // How many of this farm's campaigns are in each state.
    std::map<CampaignState, int> states() const;

  private:
    asio::awaitable<void> run_client(RunPtr run, std::size_t index);
    asio::awaitable<void> watch_deadline(RunPtr run);
    void finish_client(Run& run, std::size_t index);
    void finish_run(Run& run);
    nlohmann::json json(const Run& run, bool with_clients) const;
    void emit(const Run& run);

    asio::io_context& io_;
    const FarmThread& thread_;
    ClientRegistry& clients_;
    Events& events_;
    Store& store_;
    CampaignSteps& steps_;
    Alerts& alerts_;
    std::map<std::int64_t, RunPtr> runs_;  // campaigns of this farm
    RunPtr current_;                       // the running (or starting) campaign
    RunPtr starting_;                      // prepared, waiting for its row
    bool stopped_ = false;                 // the farm stopped: nothing starts
    std::vector<CampaignSummary> history_; // earlier campaigns in the database
};

} // namespace tqc
