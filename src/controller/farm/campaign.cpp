#include "controller/farm/campaign.h"

#include "controller/farm/client_registry.h"
#include "controller/farm/events.h"
#include "controller/store/store.h"

#include <fmt/format.h>

#include <algorithm>

namespace tqc {

using asio::awaitable;
using asio::use_awaitable;

Result<CampaignSummary> Campaigns::prepare(const nlohmann::json& plan_json,
                                           std::optional<std::int64_t> rerun_of) {
    thread_.check();
    auto parsed = plan_from_json(plan_json);
    if (!parsed) {
        return fail(parsed.error());
    }
    const Plan& plan = *parsed;
    if (stopped_) {
        return fail("the controller is stopping");
    }
    // What a campaign finds out would be lost: none starts until the
    // database takes the writes again.
    if (const StoreHealth health = store_.health(); health.failing) {
        return fail("results are not being stored: " + health.error);
    }
    if (current_) {
        return fail(current_ == starting_
                        ? std::string("a campaign is starting")
                        : fmt::format("campaign {} is running", current_->summary.id));
    }
    std::vector<std::string> ids;
    if (plan.clients) {
        ids = *plan.clients;
        std::sort(ids.begin(), ids.end());
        if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
            return fail("clients: a client is named twice");
        }
        for (const std::string& id : ids) {
            Client* client = clients_.find(id);
            if (!client) {
                return fail("clients: no client " + id);
            }
            if (!client->conn) {
                return fail("clients: " + id + " is not connected");
            }
        }
    } else {
        ids = clients_.connected_ids();
    }
    if (ids.empty()) {
        return fail("no client is connected");
    }

    auto run = std::make_shared<Run>(io_);
    run->summary.state = CampaignState::running;
    run->summary.plan = plan;
    run->summary.started = unix_now();
    run->summary.total = static_cast<int>(ids.size());
    run->summary.rerun_of = rerun_of;
    for (const std::string& id : ids) {
        CampaignClient part;
        part.info = clients_.at(id).info;
        run->parts.push_back(std::move(part));
    }
    current_ = run;
    starting_ = run;
    return run->summary;
}

Result<std::int64_t> Campaigns::launch(Result<std::int64_t> created) {
    thread_.check();
    RunPtr run = std::move(starting_);
    if (!created) {
        if (current_ == run) {
            current_.reset();
        }
        return fail("results are not being stored: " + created.error());
    }
    run->summary.id = *created;
    runs_[run->summary.id] = run;
    if (stopped_) {
        // The farm stopped while the row was written.
        run->over = true;
        run->summary.state = CampaignState::interrupted;
        run->summary.ended = unix_now();
        store_.save_campaign(run->summary);
        return fail("the controller is stopping");
    }
    // The clients' time counts from now, not from before the row was
    // written.
    run->deadline_at = steady::now() + seconds_of(run->summary.plan.timeout_s);
    for (std::size_t k = 0; k < run->parts.size(); ++k) {
        run->part_started.push_back(steady::now());
        run->naps.push_back(std::make_unique<asio::steady_timer>(io_));
    }
    emit(*run);
    run->active = static_cast<int>(run->parts.size());
    for (std::size_t k = 0; k < run->parts.size(); ++k) {
        clients_.at(run->parts[k].info.id).campaign = run->summary.id;
        steps_.save_part(*run, k);
        asio::co_spawn(io_, run_client(run, k), asio::detached);
    }
    asio::co_spawn(io_, watch_deadline(run), asio::detached);
    return run->summary.id;
}

void Campaigns::stored(const std::vector<std::pair<std::int64_t, CampaignState>>& rows) {
    thread_.check();
    for (const auto& [id, state] : rows) {
        auto it = runs_.find(id);
        if (it == runs_.end() || !it->second->end || it->second->end->state != state) {
            continue;
        }
        Run& run = *it->second;
        run.summary = *run.end;
        run.end.reset();
        emit(run);
        alerts_.campaign_ended(run);
        if (current_ == it->second) {
            current_.reset();
        }
    }
}

awaitable<void> Campaigns::run_client(RunPtr run, std::size_t index) {
    co_await steps_.run_client(run, index);
    if (!run->over) {
        finish_client(*run, index);
    }
}

awaitable<void> Campaigns::watch_deadline(RunPtr run) {
    run->deadline.expires_at(run->deadline_at);
    boost::system::error_code ec;
    co_await run->deadline.async_wait(asio::redirect_error(use_awaitable, ec));
    if (!ec && !run->over) {
        run->timed_out = true;
        steps_.wake_all(*run);
    }
}

Result<void> Campaigns::stop(std::int64_t id) {
    thread_.check();
    auto it = runs_.find(id);
    if (it == runs_.end()) {
        bool known = std::any_of(history_.begin(), history_.end(),
                                 [id](const CampaignSummary& c) { return c.id == id; });
        return fail(known ? fmt::format("campaign {} is not running", id)
                          : fmt::format("no campaign {}", id));
    }
    Run& run = *it->second;
    if (run.over) {
        return fail(run.end ? fmt::format("campaign {} has ended; its end is not stored yet", id)
                            : fmt::format("campaign {} is not running", id));
    }
    run.stopping = true;
    steps_.wake_all(run);
    return {};
}

void Campaigns::interrupt() {
    thread_.check();
    stopped_ = true;
    if (!current_ || current_ == starting_) {
        return; // one that is starting is settled by launch()
    }
    Run& run = *current_;
    if (run.end) {
        // Its end still waits for the database; from here on the farm
        // shows it as it ended, and the command says whether it was stored.
        run.summary = *run.end;
        run.end.reset();
    } else if (!run.over) {
        run.over = true;
        run.summary.state = CampaignState::interrupted;
        run.summary.ended = unix_now();
        store_.save_campaign(run.summary);
        emit(run);
    }
    alerts_.campaign_ended(run);
    current_.reset();
}

void Campaigns::finish_client(Run& run, std::size_t index) {
    CampaignClient& part = run.parts[index];
    part.finished = true;
    part.outcome = outcome_of(part, run.stopping);
    part.completed = *part.outcome == ClientOutcome::completed;
    part.duration_s =
        std::chrono::duration<double>(steady::now() - run.part_started[index]).count();
    run.summary.count(*part.outcome);
    if (Client* client = clients_.find(part.info.id)) {
        client->campaign = 0;
        client->failed_campaign = *part.outcome == ClientOutcome::failed ? run.summary.id : 0;
        clients_.set_state(*client,
                           *part.outcome == ClientOutcome::failed ? ClientState::failed
                                                                  : ClientState::idle,
                           std::nullopt);
    }
    steps_.save_part(run, index);
    --run.active;
    // The last client's counts go out with the end queued behind them.
    if (run.active == 0) {
        finish_run(run);
    } else {
        store_.save_campaign(run.summary);
    }
    emit(run);
}

void Campaigns::finish_run(Run& run) {
    if (run.over) {
        return;
    }
    run.over = true;
    run.deadline.cancel();
    CampaignSummary end = run.summary;
    end.ended = unix_now();
    end.state = end_state(end, run.stopping);
    // Shown, and the farm free for the next campaign, once the database
    // has it (stored()).
    run.end = end;
    store_.save_campaign(end);
}

nlohmann::json Campaigns::json(const Run& run, bool with_clients) const {
    nlohmann::json j = to_json(run.summary);
    if (with_clients) {
        std::vector<CampaignClient> parts = run.parts;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (!parts[k].finished) {
                parts[k].duration_s =
                    std::chrono::duration<double>(steady::now() - run.part_started[k]).count();
            }
        }
        j["clients"] = campaign_clients_json(parts);
    }
    return j;
}

std::optional<nlohmann::json> Campaigns::json(std::int64_t id) const {
    thread_.check();
    if (auto it = runs_.find(id); it != runs_.end()) {
        return json(*it->second, true);
    }
    return std::nullopt;
}

nlohmann::json Campaigns::list() const {
    thread_.check();
    nlohmann::json out = nlohmann::json::array();
    // Newest first. (std::ranges::reverse_view, which clang-tidy suggests,
    // is beyond clang 14 with this libstdc++.)
    for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) { // NOLINT(modernize-loop-convert)
        out.push_back(json(*it->second, false));
    }
    for (const CampaignSummary& c : history_) {
        out.push_back(to_json(c));
    }
    return out;
}

std::map<CampaignState, int> Campaigns::states() const {
    thread_.check();
    std::map<CampaignState, int> states;
    for (const auto& [id, run] : runs_) {
        ++states[run->summary.state];
    }
    return states;
}

void Campaigns::emit(const Run& run) {
    if (events_.wanted(EventKind::campaign)) {
        events_.emit(EventKind::campaign, json(run, false));
    }
}

} // namespace tqc
