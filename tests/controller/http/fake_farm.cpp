/*
 * Stands in for the farm behind the HTTP server: it keeps clients, campaigns, metrics and status
 * as JSON under one mutex, hands out copies of them, records every start and stop asked of it, and
 * answers with whatever result was last set. Events reach subscribers through publish(), which
 * runs their callbacks under that same mutex, so update_client(), update_campaign() and
 * simulate_step() change state under the lock, release it, and only then publish. synthetic()
 * builds a repeatable large farm from a seed, and simulate_step() keeps it moving.
 */
#include "fake_farm.h"

#include <chrono>
#include <cstdio>

namespace tq_serve_test {

namespace {

// Seconds since the Unix epoch as a double, with the fraction kept, in the same unit as the
// "started", "ended" and "last_contact" fields.
double now_s() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A campaign as the list view shows it: a copy with its per-client "clients" rows removed.
json summary_of(const json& campaign) {
    json s = campaign;
    s.erase("clients");
    return s;
}

} // namespace

// loop_ is declared after io_ and work_, so the thread only starts once both exist; the work guard
// keeps io_.run() from returning while no handler is queued.
FakeFarm::FakeFarm() : loop_([this] { io_.run(); }) {}

// The guard is dropped first and the loop stopped next, so run() returns even with work still
// pending; join() then waits for the thread before io_ is destroyed.
FakeFarm::~FakeFarm() {
    work_.reset();
    io_.stop();
    loop_.join();
}

json FakeFarm::clients() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_;
}

// std::map orders by id, so walking it backwards gives the highest id first; that is newest first
// only while ids grow with age, as they do in synthetic().
json FakeFarm::campaigns() {
    std::lock_guard<std::mutex> lock(mutex_);
    json list = json::array();
    // Newest first (a reversed range is beyond clang 14, which runs clang-tidy).
    // NOLINTNEXTLINE(modernize-loop-convert)
    for (auto it = campaigns_.rbegin(); it != campaigns_.rend(); ++it) {
        list.push_back(summary_of(it->second));
    }
    return list;
}

// An unknown id is a successful result holding an empty optional, not an error.
tqc::Result<std::optional<json>> FakeFarm::campaign(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = campaigns_.find(id);
    if (it == campaigns_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The plan is recorded even when start_result_ holds an error, so started_plans() counts attempts,
// not successes.
tqc::Result<std::int64_t> FakeFarm::start_campaign(const json& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_.push_back(plan);
    // With the default result of 1, every start writes campaign 1 and replaces the one stored by
    // the previous start.
    if (const auto& id = start_result_) {
        // As the farm shows a campaign: its plan without the list of
        // clients, and whether it named them.
        json shown = plan;
        shown.erase("clients");
        json c = {{"id", *id},          {"state", "running"},
                  {"plan", shown},      {"named_clients", plan.contains("clients")},
                  {"started", now_s()}, {"ended", nullptr},
                  {"total", 0},         {"completed", 0},
                  {"failed", 0},        {"clients", json::array()}};
        campaigns_[*id] = c;
    }
    return start_result_;
}

// start_campaign() takes the mutex itself, and std::mutex does not allow being locked twice by one
// thread, so it must run before this lock is taken.
tqc::Result<std::int64_t> FakeFarm::rerun_campaign(const json& plan, std::int64_t of) {
    auto started = start_campaign(plan);
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a start that succeeded made a campaign, so only then is there a campaign to mark with
    // "rerun_of".
    if (started) {
        campaigns_[*started]["rerun_of"] = of;
    }
    return started;
}

// Only the id is recorded; the campaign's state stays as it is, and tests change it through
// update_campaign().
tqc::Result<void> FakeFarm::stop_campaign(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.push_back(id);
    return stop_result_;
}

std::string FakeFarm::metrics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return metrics_;
}

json FakeFarm::recent_exchanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exchanges_;
}

int FakeFarm::subscribe(std::function<void(const std::string&, const json&)> cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids start at 1 and are never reused, so an id that was unsubscribed cannot match a later
    // subscriber.
    int id = next_subscriber_++;
    subscribers_[id] = std::move(cb);
    return id;
}

void FakeFarm::unsubscribe(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.erase(id);
}

void FakeFarm::set_clients(json list) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_ = std::move(list);
}

void FakeFarm::set_campaign(json campaign) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Throws if the campaign has no "id"; a campaign with an id already stored replaces the old
    // one whole, rows included.
    std::int64_t id = campaign.at("id").get<std::int64_t>();
    campaigns_[id] = std::move(campaign);
}

void FakeFarm::set_metrics(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    metrics_ = std::move(text);
}

json FakeFarm::status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void FakeFarm::set_status(json status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = std::move(status);
}

void FakeFarm::set_start_result(tqc::Result<std::int64_t> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_result_ = std::move(result);
}

void FakeFarm::set_stop_result(tqc::Result<void> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_result_ = std::move(result);
}

std::vector<json> FakeFarm::started_plans() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

std::vector<std::int64_t> FakeFarm::stopped_ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

int FakeFarm::subscriber_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(subscribers_.size());
}

// The lock is held while the callbacks run, as the farm's thread runs them
// one at a time: once unsubscribe() returned, no callback runs any more.
void FakeFarm::publish(const std::string& name, const json& data) {
    // A callback that calls back into this object would lock mutex_ a second time on the same
    // thread, so callbacks must not use the farm's methods.
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == "exchange") {
        exchanges_.push_back(data);
        // Keeps the last 200 exchanges: the 201st push drops the oldest from the front.
        if (exchanges_.size() > 200) {
            exchanges_.erase(exchanges_.begin());
        }
    }
    for (auto& [id, cb] : subscribers_) {
        cb(name, data);
    }
}

void FakeFarm::update_client(const std::string& id, const json& fields) {
    json updated;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every client with a matching id is updated; if several match, the last one is published.
        // An unknown id changes nothing and publishes nothing.
        for (auto& c : clients_) {
            if (c["id"] == id) {
                c.update(fields);
                updated = c;
            }
        }
    }
    // Published outside the lock, because publish() takes mutex_ itself.
    if (!updated.is_null()) {
        publish("client", updated);
    }
}

void FakeFarm::update_campaign(std::int64_t id, const json& fields) {
    json summary;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = campaigns_.find(id);
        if (it == campaigns_.end()) {
            // An unknown id is ignored without an event.
            return;
        }
        it->second.update(fields);
        summary = summary_of(it->second);
    }
    // Subscribers get the summary without the client rows, the same shape as campaigns() returns.
    publish("campaign", summary);
}

void FakeFarm::synthetic(int n, std::uint32_t seed) {
    // Every roll comes from this generator in a fixed order, so the same n and seed always give
    // the same farm.
    std::mt19937 rng(seed);
    double now = now_s();
    json list = json::array();
    static const char* labs[] = {"LAB", "QA", "BUILD", "SCAN"};
    for (int i = 1; i <= n; ++i) {
        char host[32];
        // For example, i = 5 gives "QA-PC-0005" (labs[5 % 4]); i = 4 gives "LAB-PC-0004".
        std::snprintf(host, sizeof host, "%s-PC-%04d", labs[i % 4], i);
        char address[32];
        std::snprintf(address, sizeof address, "10.%d.%d.%d", 20 + i / 60000, (i / 250) % 250,
                      i % 250 + 1);
        bool old_defs = i % 17 == 0;
        bool old_eng = i % 29 == 0;
        int roll = static_cast<int>(rng() % 100);
        std::string state = "scanning";
        std::string step = "scan 1104";
        bool connected = true;
        // Out of 100 rolls: 0–2 offline and idle, 3–4 failed, 5–13 idle, 14–18 updating, 19–20
        // collecting, 21 stopping, and 22–99 keep the default of scanning.
        if (roll < 3) {
            connected = false;
            state = "idle";
            step = "";
        } else if (roll < 5) {
            state = "failed";
            step = "";
        } else if (roll < 14) {
            state = "idle";
            step = "";
        } else if (roll < 19) {
            state = "updating";
            step = "update full";
        } else if (roll < 21) {
            state = "collecting";
            step = "collect";
        } else if (roll < 22) {
            state = "stopping";
            step = "stop";
        }
        // Connected clients were seen within the last 19 s; offline ones between 600 s and 600 +
        // 7199 s ago, and that time is also their offline_since.
        double seen = connected ? now - static_cast<double>(rng() % 20)
                                : now - 600 - static_cast<double>(rng() % 7200);
        list.push_back(
            {{"id", std::string(host) + "|" + address},
             {"host", host},
             {"address", address},
             {"kov_version", old_defs ? old_kov : newest_kov},
             {"compiling_date", old_defs ? old_date : newest_date},
             {"engine_version", old_eng ? old_engine : newest_engine},
             {"connected", connected},
             {"last_contact", seen},
             {"offline_since", connected ? json(nullptr) : json(seen)},
             {"peer_address", i % 97 == 5 ? std::string("192.168.7.7") : std::string(address)},
             {"address_mismatch", i % 97 == 5},
             {"state", state},
             {"step", step},
             {"definitions_outdated", old_defs},
             {"engine_outdated", old_eng},
             {"outdated", old_defs || old_eng}});
    }

    json plan = {{"update", "full"},
                 {"engine", nullptr},
                 {"scan", true},
                 {"scan_code", "1104"},
                 {"tests", 9},
                 {"poll_s", 1},
                 {"scan_limit_s", 1800},
                 {"collect", {"C:\\quarantine\\flagged.bin"}},
                 {"reply_timeout_s", 30},
                 {"timeout_s", 3600}};
    // Every failed_every-th client fails its scan; every stopped_every-th
    // has its scan cut by a stop.
    auto campaign_rows = [&](bool running, int failed_every, int stopped_every) {
        json rows = json::array();
        for (const auto& c : list) {
            // index counts rows from 1 in list order, so with failed_every 40 rows 40, 80, 120 and
            // so on fail.
            int index = static_cast<int>(rows.size()) + 1;
            bool failed = failed_every > 0 && index % failed_every == 0;
            // A row that fails is never also counted as stopped.
            bool stopped = !failed && stopped_every > 0 && index % stopped_every == 0;
            // In a running campaign every third row has not finished: its outcome is null and it
            // has only the update and scan steps.
            bool finished = !running || index % 3 != 0;
            json steps = json::array();
            steps.push_back({{"step", "update"}, {"outcome", "done"}, {"text", ""}});
            json outcome = finished ? json("completed") : json(nullptr);
            std::string cause;
            if (failed) {
                steps.push_back(
                    {{"step", "scan"}, {"outcome", "no reply"}, {"text", "no reply within 30 s"}});
                outcome = "failed";
                cause = "scan: no reply: no reply within 30 s";
            } else if (stopped) {
                steps.push_back({{"step", "scan"}, {"outcome", "done"}, {"text", ""}});
                steps.push_back(
                    {{"step", "status"}, {"outcome", "skipped"}, {"text", "campaign stopped"}});
                steps.push_back({{"step", "stop"}, {"outcome", "done"}, {"text", ""}});
                steps.push_back(
                    {{"step", "collect"}, {"outcome", "skipped"}, {"text", "campaign stopped"}});
                outcome = "stopped";
                cause = "status: skipped: campaign stopped";
            } else {
                steps.push_back({{"step", "scan"}, {"outcome", "done"}, {"text", ""}});
                if (finished) {
                    steps.push_back(
                        {{"step", "status"}, {"outcome", "done"}, {"text", "ended, exit code 0"}});
                    steps.push_back({{"step", "collect"}, {"outcome", "done"}, {"text", ""}});
                }
            }
            rows.push_back(
                {{"id", c["id"]},
                 {"host", c["host"]},
                 {"address", c["address"]},
                 {"kov_version", c["kov_version"]},
                 {"compiling_date", c["compiling_date"]},
                 {"engine_version", c["engine_version"]},
                 {"definitions_outdated", c["definitions_outdated"]},
                 {"engine_outdated", c["engine_outdated"]},
                 {"outdated", c["outdated"]},
                 {"steps", steps},
                 {"exit_code",
                  finished && !failed && !stopped ? json(index % 11 == 0 ? 1 : 0) : json(nullptr)},
                 {"ended", finished && !failed && !stopped},
                 {"collected", finished && !failed && !stopped && index % 11 == 0
                                   ? json{"C:\\quarantine\\flagged.bin"}
                                   : json::array()},
                 {"duration_s", 40.0 + index % 50},
                 // Every 97th machine scans six times as long as the median.
                 {"scan_s", finished && !failed && !stopped ? json(index % 97 == 0 ? 180.0 : 30.0)
                                                            : json(nullptr)},
                 {"scan_median_s", 30.0},
                 {"completed", finished && !failed && !stopped},
                 {"outcome", outcome},
                 {"cause", cause}});
        }
        return rows;
    };
    // The count of each outcome is taken from the rows, so the totals always agree with them; when
    // running is true, "ended" is null and the ended argument is not used.
    auto make_campaign = [&](std::int64_t id, const std::string& state, double started,
                             double ended, bool running, int failed_every, int stopped_every = 0) {
        json rows = campaign_rows(running, failed_every, stopped_every);
        int completed = 0;
        int failed = 0;
        int stopped = 0;
        for (const auto& r : rows) {
            const json& outcome = r["outcome"];
            completed += outcome == "completed" ? 1 : 0;
            failed += outcome == "failed" ? 1 : 0;
            stopped += outcome == "stopped" ? 1 : 0;
        }
        return json{{"id", id},
                    {"state", state},
                    {"plan", plan},
                    {"named_clients", false},
                    {"started", started},
                    {"ended", running ? json(nullptr) : json(ended)},
                    {"total", rows.size()},
                    {"completed", completed},
                    {"failed", failed},
                    {"stopped", stopped},
                    {"rerun_of", nullptr},
                    {"clients", rows}};
    };

    // The campaigns are built before the lock is taken, so the lock is held only while the new
    // state is swapped in.
    std::lock_guard<std::mutex> lock(mutex_);
    clients_ = list;
    campaigns_.clear();
    // failed_every 1 makes every row of campaign 9 fail.
    campaigns_[9] = make_campaign(9, "failed", now - 86400 * 3, now - 86400 * 3 + 60, false, 1);
    campaigns_[10] = make_campaign(10, "done", now - 86400 * 2, now - 86400 * 2 + 950, false, 0);
    campaigns_[11] = make_campaign(11, "partial", now - 86400, now - 86400 + 1210, false, 40);
    // In campaign 12 every eighth row is stopped.
    campaigns_[12] = make_campaign(12, "stopped", now - 7200, now - 7000, false, 0, 8);
    campaigns_[13] = make_campaign(13, "interrupted", now - 3600, now - 3300, false, 0);
    campaigns_[13]["rerun_of"] = 11;
    // Campaign 14 is the one simulate_step() advances; every 97th of its rows fails and every
    // third has not finished.
    campaigns_[14] = make_campaign(14, "running", now - 305, 0, true, 97);
    metrics_ = "# HELP tq_clients_connected Clients connected now.\n"
               "# TYPE tq_clients_connected gauge\n"
               "tq_clients_connected " +
               std::to_string(n) + "\n";
}

void FakeFarm::simulate_step(std::mt19937& rng) {
    // "scanning" appears twice, so it is drawn about two times in five.
    static const char* states[] = {"scanning", "scanning", "idle", "collecting", "updating"};
    std::vector<json> changed;
    json campaign_summary;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (clients_.empty()) {
            return;
        }
        // Five draws with replacement: offline clients are skipped, so between 0 and 5 clients
        // change, and a client drawn twice is published twice.
        for (int k = 0; k < 5; ++k) {
            auto& c = clients_[rng() % clients_.size()];
            if (!c["connected"].get<bool>()) {
                continue;
            }
            std::string state = states[rng() % 5];
            c["state"] = state;
            // idle clears the step, scanning shows "status", and any other state uses its own name
            // as the step.
            c["step"] = state == "idle" ? "" : state == "scanning" ? "status" : state;
            c["last_contact"] = now_s();
            changed.push_back(c);
        }
        auto it = campaigns_.find(14);
        // completed goes up by one per step until completed + failed reaches total; the state is
        // never changed here, so the campaign stays "running".
        if (it != campaigns_.end() && it->second["state"] == "running") {
            auto& k = it->second;
            int total = k["total"].get<int>();
            int done = k["completed"].get<int>() + k["failed"].get<int>();
            if (done < total) {
                k["completed"] = k["completed"].get<int>() + 1;
            }
            campaign_summary = summary_of(k);
        }
    }
    // Events go out only after the lock is released; each changed client gets a client event
    // followed by an exchange event, and publish() also adds the exchange to exchanges_.
    for (const auto& c : changed) {
        publish("client", c);
        publish("exchange", {{"time", now_s()},
                             {"client", c["id"]},
                             {"direction", "<-"},
                             {"code", "1106"},
                             {"status", "001"},
                             {"text", "scan running"},
                             {"latency_ms", 3.5}});
    }
    if (!campaign_summary.is_null()) {
        publish("campaign", campaign_summary);
    }
}

} // namespace tq_serve_test
