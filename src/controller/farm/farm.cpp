#include "controller/farm/farm.h"

#include "controller/store/queries.h"

#include <fmt/format.h>

#include <future>
#include <utility>

namespace tqc {

Farm::Farm(Store& store, FarmOptions options) : store_(store), options_(std::move(options)) {
    store_.listen(this);
}

Farm::~Farm() {
    stop();
    store_.listen(nullptr);
}

Result<void> Farm::listen(const std::string& host, std::uint16_t port) {
    return admission_.listen(host, port);
}

void Farm::start() {
    admission_.start();
    liveness_.start();
    std::lock_guard lock(api_mutex_);
    running_ = true;
    thread_ = std::thread([this] {
        auto guard = asio::make_work_guard(io_);
        io_.run();
    });
    farm_thread_.enter(thread_.get_id());
}

void Farm::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(api_mutex_);
        running_ = false;
        // Calls posted before this one run first.
        asio::post(io_, [this] {
            admission_.stop();
            campaigns_.interrupt();
            sessions_.close_all("the controller ends");
            io_.stop();
        });
    }
    thread_.join();
    findings_.join();
    farm_thread_.leave();
}

template <typename F> auto Farm::call(F f) -> decltype(f()) {
    using R = decltype(f());
    std::unique_lock lock(api_mutex_);
    if (!running_ || io_.get_executor().running_in_this_thread()) {
        lock.unlock();
        return f();
    }
    std::packaged_task<R()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    lock.unlock();
    return result.get();
}

// ------------------------------------------------------------------ FarmApi

nlohmann::json Farm::clients() {
    return call([this] { return clients_.list(); });
}

nlohmann::json Farm::campaigns() {
    return call([this] { return campaigns_.list(); });
}

Result<std::optional<nlohmann::json>> Farm::campaign(std::int64_t id) {
    auto mine = call([this, id] { return campaigns_.json(id); });
    if (mine) {
        return mine;
    }
    // An earlier run's campaign: read from the database on the caller's
    // thread, so the farm does not wait for the disk.
    auto view = StoreView::open(store_.path());
    if (!view) {
        return fail(view.error());
    }
    return view->campaign(id);
}

Result<std::int64_t> Farm::start_campaign(const nlohmann::json& plan) {
    return start(plan, std::nullopt);
}

Result<std::int64_t> Farm::rerun_campaign(const nlohmann::json& plan, std::int64_t of) {
    return start(plan, of);
}

Result<std::int64_t> Farm::start(const nlohmann::json& plan, std::optional<std::int64_t> rerun_of) {
    nlohmann::json with_defaults = plan;
    if (with_defaults.is_object()) {
        if (options_.collect_found && !with_defaults.contains("collect_found")) {
            with_defaults["collect_found"] = *options_.collect_found;
        }
        if (options_.baseline && !with_defaults.contains("baseline")) {
            with_defaults["baseline"] = *options_.baseline;
        }
    }
    auto prepared = call(
        [this, &with_defaults, rerun_of] { return campaigns_.prepare(with_defaults, rerun_of); });
    if (!prepared) {
        return fail(prepared.error());
    }
    // The row is committed before anyone hears of the campaign; this
    // thread waits for the disk, the farm's goes on meanwhile.
    auto created = store_.create_campaign(*prepared);
    return call([this, &created] { return campaigns_.launch(std::move(created)); });
}

Result<void> Farm::stop_campaign(std::int64_t id) {
    return call([this, id] { return campaigns_.stop(id); });
}

Forgetting Farm::forget_client(const std::string& id) {
    return call([this, &id] { return clients_.forget(id); });
}

nlohmann::json Farm::recent_exchanges() {
    return call([this] { return events_.recent_exchanges(); });
}

std::string Farm::metrics() {
    return call([this] {
        PrometheusText out;
        out.family("tq_clients_connected", "gauge", "Clients with an open, registered connection.");
        out.sample("tq_clients_connected", static_cast<double>(clients_.connected_count()));
        out.family("tq_clients_known", "gauge",
                   "Clients in the list: registered since the start and not forgotten.");
        out.sample("tq_clients_known", static_cast<double>(clients_.size()));
        admission_.write_metrics(out);
        metrics_.write(out);
        out.family("tq_campaigns", "gauge", "Campaigns of this controller by state.");
        for (const auto& [state, n] : campaigns_.states()) {
            out.sample("tq_campaigns", fmt::format("state=\"{}\"", to_string(state)), n);
        }
        out.family("tq_findings_total", "counter",
                   "Findings of this controller's campaigns, by state against the baseline.");
        const FindingCounts& found = findings_.totals();
        for (FindingState state : {FindingState::fresh, FindingState::known, FindingState::gone}) {
            out.sample("tq_findings_total", fmt::format("state=\"{}\"", to_string(state)),
                       found.of(state));
        }
        write_store_metrics(store_.health(), out);
        if (options_.alerts) {
            options_.alerts->write_metrics(out);
        }
        return out.text();
    });
}

nlohmann::json Farm::status() {
    return {{"store", to_json(store_.health())}};
}

void Farm::store_health(const StoreHealth& health) {
    asio::post(io_, [this, health] { events_.emit(EventKind::store, to_json(health)); });
}

void Farm::campaigns_stored(const std::vector<std::pair<std::int64_t, CampaignState>>& stored) {
    asio::post(io_, [this, stored] { campaigns_.stored(stored); });
}

int Farm::subscribe(EventCallback cb) {
    return subscribe(std::move(cb), {EventKind::client, EventKind::exchange, EventKind::campaign,
                                     EventKind::store});
}

int Farm::subscribe(EventCallback cb, std::initializer_list<EventKind> kinds) {
    return subscribe(std::move(cb), kinds, ClientDetail::every_change);
}

int Farm::subscribe(EventCallback cb, std::initializer_list<EventKind> kinds, ClientDetail detail) {
    return call(
        [this, &cb, kinds, detail] { return events_.subscribe(std::move(cb), kinds, detail); });
}

void Farm::unsubscribe(int id) {
    call([this, id] { events_.unsubscribe(id); });
}

} // namespace tqc
