#include "controller/farm.h"

#include "controller/store.h"
#include "protocol/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>

namespace tqc {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

steady::duration seconds_of(double s) {
    return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s));
}

std::string endpoint_text(const tcp::endpoint& e) {
    const auto address = e.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), e.port())
                           : fmt::format("{}:{}", address.to_string(), e.port());
}

bool is(const char* field, const char* text) {
    return std::strcmp(field, text) == 0;
}

// Upper bounds of the reply latency histogram, in seconds.
constexpr double latency_buckets[] = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30};

} // namespace

// ----------------------------------------------------------------- records

struct Farm::Incoming {
    enum class Kind { reply, no_reply, protocol_error, closed };
    Kind kind = Kind::closed;
    TQ_TASKT record{};
    std::string text; // why there is no reply
};

struct Farm::Connection {
    Connection(asio::io_context& io, tcp::socket s)
        : socket(std::move(s)), wake(io), registration(io) {}
    tcp::socket socket;
    std::string peer;
    MessageReader reader;
    std::string client_id; // set by the registration
    bool open = true;
    std::string close_reason;
    // The task whose reply is awaited.
    bool awaiting = false;
    std::string task_code;
    std::optional<std::int64_t> campaign;
    steady::time_point sent_at;
    std::optional<Incoming> incoming;
    asio::steady_timer wake; // the waiting exchange is woken through it
    asio::steady_timer registration;
};

struct Farm::Client {
    explicit Client(asio::io_context& io) : came_back(io) {}
    ClientInfo info;
    std::shared_ptr<Connection> conn;
    double last_seen = 0;
    std::string state = "idle";
    std::string step;
    std::int64_t campaign = 0;    // the running campaign it takes part in
    asio::steady_timer came_back; // a campaign waiting for its return is woken through it
};

struct Farm::Run {
    explicit Run(asio::io_context& io) : deadline(io) {}
    CampaignSummary summary;
    std::vector<CampaignClient> parts;
    std::vector<steady::time_point> part_started;
    std::vector<std::unique_ptr<asio::steady_timer>> naps; // one per client
    asio::steady_timer deadline;
    steady::time_point deadline_at;
    bool stopping = false;  // stop_campaign asked
    bool timed_out = false; // the campaign's timeout passed
    bool over = false;
    int active = 0;
};

struct Farm::Metrics {
    std::uint64_t connections = 0;
    std::uint64_t protocol_errors = 0;
    std::map<std::pair<std::string, std::string>, std::uint64_t> tasks; // (code, outcome)
    std::array<std::uint64_t, std::size(latency_buckets)> latency_counts{};
    std::uint64_t latency_count = 0;
    double latency_sum = 0;
};

// ------------------------------------------------------------- the thread

Farm::Farm(Store& store, FarmOptions options)
    : store_(store), options_(options), history_(store.history()),
      metrics_(std::make_unique<Metrics>()) {}

Farm::~Farm() {
    stop();
}

std::string Farm::listen(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return host + ": not an IP address";
    }
    tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        std::string text = endpoint_text(endpoint) + ": " + ec.message();
        acceptor_.close(ec);
        return text;
    }
    local_address_ = endpoint_text(acceptor_.local_endpoint(ec));
    return {};
}

void Farm::start() {
    if (acceptor_.is_open()) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
    }
    std::lock_guard lock(api_mutex_);
    running_ = true;
    thread_ = std::thread([this] {
        auto guard = asio::make_work_guard(io_);
        io_.run();
    });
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
            boost::system::error_code ec;
            acceptor_.close(ec);
            if (current_ && !current_->over) {
                Run& run = *current_;
                run.over = true;
                run.summary.state = "interrupted";
                run.summary.ended = unix_now();
                store_.save_campaign(run.summary);
                emit_campaign(run);
                current_.reset();
            }
            auto open = connections_;
            for (auto& c : open) {
                close(c, "the controller ends", false);
            }
            io_.stop();
        });
    }
    thread_.join();
}

template <typename F> auto Farm::call(F f) -> decltype(f()) {
    using Result = decltype(f());
    std::unique_lock lock(api_mutex_);
    if (!running_ || io_.get_executor().running_in_this_thread()) {
        lock.unlock();
        return f();
    }
    std::packaged_task<Result()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    lock.unlock();
    return result.get();
}

// ------------------------------------------------------------ connections

awaitable<void> Farm::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
        if (!acceptor_.is_open()) {
            co_return;
        }
        if (ec) {
            // Out of file descriptors or a connection that went away before
            // it was taken: wait a little rather than spin, then go on.
            asio::steady_timer pause(io_, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto c = std::make_shared<Connection>(io_, std::move(socket));
        c->peer = endpoint_text(c->socket.remote_endpoint(ec));
        connections_.push_back(c);
        ++metrics_->connections;
        asio::co_spawn(io_, session(c), asio::detached);
    }
}

awaitable<void> Farm::session(std::shared_ptr<Connection> c) {
    c->registration.expires_after(seconds_of(options_.registration_timeout_s));
    c->registration.async_wait([this, c](boost::system::error_code ec) {
        if (!ec && c->open && c->client_id.empty()) {
            protocol_error(
                c, "no registration within " + format_duration(options_.registration_timeout_s),
                c->reader.buffered());
        }
    });
    std::array<char, 4096> buf;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await c->socket.async_read_some(asio::buffer(buf),
                                                           asio::redirect_error(use_awaitable, ec));
        if (!c->open) {
            co_return;
        }
        if (ec) {
            std::string why = ec == asio::error::eof ? "connection closed by the client"
                                                     : "connection lost: " + ec.message();
            if (c->reader.pending() > 0) {
                why += ", in the middle of a message";
            }
            close(c, why, true);
            co_return;
        }
        c->reader.feed(buf.data(), n);
        for (;;) {
            std::string message;
            auto result = c->reader.next(&message);
            if (result == MessageReader::Result::need_more) {
                break;
            }
            if (result == MessageReader::Result::too_long) {
                protocol_error(c, "more than 8192 characters without the closing empty line",
                               c->reader.buffered().substr(0, TQ_TEXT_MAX));
                co_return;
            }
            if (result == MessageReader::Result::zero_byte) {
                protocol_error(c, "a zero byte in the message",
                               c->reader.buffered().substr(0, TQ_TEXT_MAX));
                co_return;
            }
            if (c->client_id.empty()) {
                on_registration(c, message);
            } else {
                on_message(c, message);
            }
            if (!c->open) {
                co_return;
            }
        }
        if (!c->client_id.empty() && !c->awaiting && c->reader.pending() > 0) {
            protocol_error(c, "data from the client while no task awaited a reply",
                           c->reader.buffered());
            co_return;
        }
    }
}

void Farm::on_registration(const std::shared_ptr<Connection>& c, const std::string& message) {
    Parsed parsed = parse_message(message);
    if (std::string reason = check_registration(parsed); !reason.empty()) {
        protocol_error(c, reason, message);
        return;
    }
    const TQ_TASKT& r = parsed.record;
    ClientInfo info;
    info.host = printable(r.hostname);
    info.address = printable(r.ip_address);
    info.id = client_id(info.host, info.address);
    info.kov_version = printable(r.kov_version);
    info.compiling_date = printable(r.compiling_date);
    info.engine_version = printable(r.engine_version);
    c->registration.cancel();

    auto& slot = clients_[info.id];
    if (!slot) {
        slot = std::make_unique<Client>(io_);
    }
    Client& client = *slot;
    if (client.conn && client.conn != c) {
        // The same client again: its older connection is half-open or
        // about to go; only the newest one is used.
        close(client.conn, "replaced by a new connection from " + c->peer, true);
    }
    c->client_id = info.id;
    client.info = info;
    client.conn = c;
    client.last_seen = unix_now();
    store_.save_client(info, client.last_seen);
    std::optional<std::int64_t> campaign;
    if (client.campaign != 0) {
        campaign = client.campaign;
    }
    record_exchange(c, campaign, "<-", r.code, r.status, describe(r), std::nullopt, message);
    note_newest(info);
    emit_client(client);
    client.came_back.cancel();
}

void Farm::on_message(const std::shared_ptr<Connection>& c, const std::string& message) {
    if (!c->awaiting) {
        protocol_error(c, "a message while no task awaited a reply", message);
        return;
    }
    Parsed parsed = parse_message(message);
    std::string reason = parsed.valid ? check_reply(c->task_code, parsed.record) : parsed.reason;
    if (!reason.empty()) {
        protocol_error(c, reason, message);
        return;
    }
    const TQ_TASKT& r = parsed.record;
    double latency_ms =
        std::chrono::duration<double, std::milli>(steady::now() - c->sent_at).count();
    record_exchange(c, c->campaign, "<-", r.code, r.status, describe(r), latency_ms, message);
    auto& m = *metrics_;
    ++m.latency_count;
    m.latency_sum += latency_ms / 1000;
    for (std::size_t k = 0; k < std::size(latency_buckets); ++k) {
        if (latency_ms / 1000 <= latency_buckets[k]) {
            ++m.latency_counts[k];
        }
    }
    if (auto it = clients_.find(c->client_id); it != clients_.end()) {
        it->second->last_seen = unix_now();
    }
    Incoming in;
    in.kind = Incoming::Kind::reply;
    in.record = r;
    deliver(c, std::move(in));
}

void Farm::protocol_error(const std::shared_ptr<Connection>& c, const std::string& reason,
                          const std::string& message) {
    ++metrics_->protocol_errors;
    std::optional<double> latency;
    if (c->awaiting) {
        latency = std::chrono::duration<double, std::milli>(steady::now() - c->sent_at).count();
    }
    std::optional<std::int64_t> campaign = c->awaiting ? c->campaign : std::nullopt;
    record_exchange(c, campaign, "<-", "", "", "protocol error: " + reason, latency, message);
    if (c->awaiting) {
        Incoming in;
        in.kind = Incoming::Kind::protocol_error;
        in.text = reason;
        deliver(c, std::move(in));
    }
    close(c, "protocol error: " + reason, false);
}

void Farm::deliver(const std::shared_ptr<Connection>& c, Incoming incoming) {
    if (!c->awaiting) {
        return;
    }
    c->awaiting = false;
    c->incoming = std::move(incoming);
    c->wake.cancel();
}

void Farm::close(const std::shared_ptr<Connection>& c, const std::string& reason, bool record) {
    if (!c->open) {
        return;
    }
    c->open = false;
    c->close_reason = reason;
    boost::system::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    c->registration.cancel();
    std::erase(connections_, c);
    if (record && (!c->client_id.empty() || c->reader.pending() > 0)) {
        record_exchange(c, c->awaiting ? c->campaign : std::nullopt, "<-", "", "", reason,
                        std::nullopt, "");
    }
    if (c->awaiting) {
        Incoming in;
        in.kind = Incoming::Kind::closed;
        in.text = reason;
        deliver(c, std::move(in));
    }
    if (auto it = clients_.find(c->client_id); it != clients_.end() && it->second->conn == c) {
        it->second->conn.reset();
        emit_client(*it->second);
    }
}

awaitable<Farm::Incoming> Farm::exchange(std::shared_ptr<Connection> c, Run& run,
                                         const std::string& code, const std::string& task,
                                         const std::string& text) {
    Incoming result;
    auto count = [&](const std::string& outcome) { ++metrics_->tasks[{code, outcome}]; };
    if (!c->open) {
        result.text = c->close_reason;
        count(outcome::disconnected);
        co_return result;
    }
    c->awaiting = true;
    c->incoming.reset();
    c->task_code = code;
    c->campaign = run.summary.id;
    c->sent_at = steady::now();
    record_exchange(c, run.summary.id, "->", code, TQ_STATUS_REQUEST, text, std::nullopt, task);
    boost::system::error_code ec;
    co_await asio::async_write(c->socket, asio::buffer(task),
                               asio::redirect_error(use_awaitable, ec));
    if (ec && c->open) {
        close(c, "sending failed: " + ec.message(), true);
    }
    const auto timeout = seconds_of(run.summary.plan.reply_timeout_s);
    auto until = c->sent_at + timeout;
    const bool by_campaign = run.deadline_at < until;
    if (by_campaign) {
        until = run.deadline_at;
    }
    c->wake.expires_at(until);
    while (!c->incoming) {
        co_await c->wake.async_wait(asio::redirect_error(use_awaitable, ec));
        if (!ec) {
            break; // the time is up
        }
    }
    if (!c->incoming) {
        c->awaiting = false;
        result.kind = Incoming::Kind::no_reply;
        result.text = by_campaign
                          ? "no reply before the campaign's timeout"
                          : "no reply within " + format_duration(run.summary.plan.reply_timeout_s);
        record_exchange(c, run.summary.id, "<-", "", "", result.text, std::nullopt, "");
        // A late reply must not be taken for the answer to a later task.
        close(c, result.text, false);
        count(outcome::no_reply);
        co_return result;
    }
    result = std::move(*c->incoming);
    c->incoming.reset();
    switch (result.kind) {
    case Incoming::Kind::reply:
        count(is(result.record.status, TQ_STATUS_DONE) || is(result.record.status, TQ_STATUS_ENDED)
                  ? outcome::done
                  : outcome::error_reply);
        break;
    case Incoming::Kind::protocol_error:
        count(outcome::protocol_error);
        break;
    default:
        count(outcome::disconnected);
        break;
    }
    co_return result;
}

// -------------------------------------------------------------- campaigns

namespace {

// A step's outcome from what came back for its task.
StepResult outcome_of(const std::string& step, const std::string& kind_text, int kind,
                      const TQ_TASKT& record) {
    switch (kind) {
    case 0: // reply
        if (is(record.status, TQ_STATUS_DONE) || is(record.status, TQ_STATUS_ENDED)) {
            return {step, outcome::done, ""};
        }
        return {step, outcome::error_reply, printable(record.fp_or_error)};
    case 1:
        return {step, outcome::no_reply, kind_text};
    case 2:
        return {step, outcome::protocol_error, kind_text};
    default:
        return {step, outcome::disconnected, kind_text};
    }
}

} // namespace

std::variant<std::int64_t, std::string> Farm::start_run(const nlohmann::json& plan_json) {
    auto parsed = plan_from_json(plan_json);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        return *error;
    }
    Plan plan = std::get<Plan>(parsed);
    if (current_) {
        return fmt::format("campaign {} is running", current_->summary.id);
    }
    std::vector<std::string> ids;
    if (plan.clients) {
        ids = *plan.clients;
        std::sort(ids.begin(), ids.end());
        if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
            return std::string("clients: a client is named twice");
        }
        for (const std::string& id : ids) {
            auto it = clients_.find(id);
            if (it == clients_.end()) {
                return "clients: no client " + id;
            }
            if (!it->second->conn) {
                return "clients: " + id + " is not connected";
            }
        }
    } else {
        for (const auto& [id, client] : clients_) {
            if (client->conn) {
                ids.push_back(id);
            }
        }
        std::sort(ids.begin(), ids.end());
    }
    if (ids.empty()) {
        return std::string("no client is connected");
    }

    auto run = std::make_shared<Run>(io_);
    run->summary.id = store_.next_campaign_id();
    run->summary.state = "running";
    run->summary.plan = plan;
    run->summary.started = unix_now();
    run->summary.total = static_cast<int>(ids.size());
    run->deadline_at = steady::now() + seconds_of(plan.timeout_s);
    for (const std::string& id : ids) {
        CampaignClient part;
        part.info = clients_.at(id)->info;
        run->parts.push_back(std::move(part));
        run->part_started.push_back(steady::now());
        run->naps.push_back(std::make_unique<asio::steady_timer>(io_));
    }
    runs_[run->summary.id] = run;
    current_ = run;
    store_.save_campaign(run->summary);
    emit_campaign(*run);
    run->active = static_cast<int>(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        clients_.at(ids[k])->campaign = run->summary.id;
        save_part(*run, k);
        asio::co_spawn(io_, run_client(run, k), asio::detached);
    }
    asio::co_spawn(io_, watch_deadline(run), asio::detached);
    return run->summary.id;
}

awaitable<void> Farm::watch_deadline(std::shared_ptr<Run> run) {
    run->deadline.expires_at(run->deadline_at);
    boost::system::error_code ec;
    co_await run->deadline.async_wait(asio::redirect_error(use_awaitable, ec));
    if (!ec && !run->over) {
        run->timed_out = true;
        wake_all(*run);
    }
}

void Farm::wake_all(Run& run) {
    for (auto& nap : run.naps) {
        nap->cancel();
    }
    for (const CampaignClient& part : run.parts) {
        if (auto it = clients_.find(part.info.id); it != clients_.end()) {
            it->second->came_back.cancel();
        }
    }
}

awaitable<bool> Farm::wait_for_return(std::shared_ptr<Run> run, Client& client) {
    const double wait_s = std::max(options_.return_wait_s, run->summary.plan.reply_timeout_s);
    auto until = std::min(steady::now() + seconds_of(wait_s), run->deadline_at);
    while (!(client.conn && client.conn->open)) {
        if (run->stopping || run->timed_out || run->over || steady::now() >= until) {
            co_return false;
        }
        client.came_back.expires_at(until);
        boost::system::error_code ec;
        co_await client.came_back.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_return true;
}

awaitable<void> Farm::run_client(std::shared_ptr<Run> run, std::size_t index) {
    Client& client = *clients_.at(run->parts[index].info.id);
    const Plan& plan = run->summary.plan;
    std::vector<std::string> steps;
    if (plan.update) {
        steps.push_back(step::update);
    }
    if (plan.engine) {
        steps.push_back(step::engine);
    }
    if (plan.scan) {
        steps.push_back(step::scan);
    }
    if (!plan.collect.empty()) {
        steps.push_back(step::collect);
    }
    const double wait_s = std::max(options_.return_wait_s, plan.reply_timeout_s);
    const std::string not_back = "did not register again within " + format_duration(wait_s);
    bool failed = false;
    for (const std::string& name : steps) {
        CampaignClient& part = run->parts[index];
        auto skip = [&](const std::string& text) {
            part.steps.push_back({name, outcome::skipped, text});
            if (name == step::scan) {
                part.steps.push_back({step::status, outcome::skipped, text});
            }
        };
        if (run->over) {
            co_return;
        }
        if (failed) {
            skip("");
            continue;
        }
        if (run->stopping || run->timed_out) {
            skip(run->timed_out ? "campaign timeout" : "campaign stopped");
            failed = true;
            continue;
        }
        std::vector<StepResult> results;
        bool repeated = false;
        for (;;) {
            if (!(client.conn && client.conn->open) && !co_await wait_for_return(run, client)) {
                results = {{name, outcome::disconnected, "not connected; " + not_back}};
                break;
            }
            results = co_await run_step(run, index, name);
            if (run->over) {
                co_return;
            }
            if (results.back().outcome != outcome::disconnected || repeated || run->stopping ||
                run->timed_out) {
                break;
            }
            // Dropped during the step: a client that comes back gets the
            // step once more (a scan starts anew: the client stopped it).
            repeated = true;
            if (!co_await wait_for_return(run, client)) {
                results.back().text += "; " + not_back;
                break;
            }
        }
        if (repeated && !results.empty()) {
            std::string& text = results.back().text;
            text = text.empty() ? "repeated after a disconnect" : text + " (after a repeat)";
        }
        for (StepResult& r : results) {
            failed = failed || r.outcome != outcome::done;
            part.steps.push_back(std::move(r));
        }
        save_part(*run, index);
    }
    if (!run->over) {
        finish_client(*run, index);
    }
}

awaitable<std::vector<StepResult>> Farm::run_step(std::shared_ptr<Run> run, std::size_t index,
                                                  const std::string& name) {
    CampaignClient& part = run->parts[index];
    Client& client = *clients_.at(part.info.id);
    std::shared_ptr<Connection> c = client.conn;
    const Plan& plan = run->summary.plan;
    auto result_of = [&](const std::string& step, const Incoming& in) {
        return outcome_of(step, in.text, static_cast<int>(in.kind), in.record);
    };

    if (name == step::update || name == step::engine) {
        set_state(client, "updating", name);
        std::string code, task, text;
        if (name == step::update) {
            code = *plan.update == "full" ? TQ_CODE_FULL_UPDATE : TQ_CODE_INCR_UPDATE;
            task = compose_task(code);
        } else {
            code = TQ_CODE_ENGINE_UPDATE;
            text = *plan.engine;
            task = compose_text_task(code, text);
        }
        Incoming in = co_await exchange(c, *run, code, task, text);
        if (in.kind == Incoming::Kind::reply && is(in.record.status, TQ_STATUS_DONE)) {
            update_versions(client, in.record);
            part.info = client.info;
        }
        co_return std::vector<StepResult>{result_of(name, in)};
    }

    if (name == step::scan) {
        co_return co_await run_scan(run, index, c);
    }

    // Collect: one task per file; a failed copy does not keep the others.
    set_state(client, "collecting", name);
    part.collected.clear();
    StepResult result{name, outcome::done, ""};
    for (const std::string& path : plan.collect) {
        Incoming in = co_await exchange(c, *run, TQ_CODE_COLLECT_FP,
                                        compose_text_task(TQ_CODE_COLLECT_FP, path), path);
        StepResult r = result_of(name, in);
        if (r.outcome == outcome::done) {
            part.collected.push_back(path);
            continue;
        }
        if (result.outcome == outcome::done) {
            result = r;
            result.text = path + ": " + r.text;
        }
        if (in.kind != Incoming::Kind::reply) {
            break;
        }
    }
    co_return std::vector<StepResult>{result};
}

awaitable<std::vector<StepResult>> Farm::run_scan(std::shared_ptr<Run> run, std::size_t index,
                                                  std::shared_ptr<Connection> c) {
    CampaignClient& part = run->parts[index];
    Client& client = *clients_.at(part.info.id);
    const Plan& plan = run->summary.plan;
    auto result_of = [&](const std::string& step, const Incoming& in) {
        return outcome_of(step, in.text, static_cast<int>(in.kind), in.record);
    };
    part.ended = false;
    part.exit_code.reset();
    std::vector<StepResult> results;

    set_state(client, "scanning", step::scan);
    Incoming in =
        co_await exchange(c, *run, plan.scan_code, compose_scan_task(plan.scan_code, plan.tests),
                          fmt::format("number_tests {}", plan.tests));
    results.push_back(result_of(step::scan, in));
    if (results.back().outcome != outcome::done) {
        co_return results;
    }

    set_state(client, "scanning", step::status);
    const auto limit = steady::now() + seconds_of(plan.scan_limit_s);
    bool stop = false;
    for (;;) {
        if (run->over) {
            co_return results;
        }
        if (run->timed_out) {
            // The client stops its own scan when its connection drops.
            results.push_back(
                {step::status, outcome::no_reply, "the campaign's timeout passed during the scan"});
            close(c, "the campaign's timeout passed", true);
            co_return results;
        }
        if (run->stopping) {
            results.push_back({step::status, outcome::skipped, "campaign stopped"});
            stop = true;
            break;
        }
        if (steady::now() >= limit) {
            results.push_back({step::status, outcome::no_reply,
                               "scan still running after " + format_duration(plan.scan_limit_s)});
            stop = true;
            break;
        }
        // Sleep until the next poll, or until a stop or the timeout.
        auto& timer = *run->naps[index];
        timer.expires_at(
            std::min({steady::now() + seconds_of(plan.poll_s), limit, run->deadline_at}));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (run->over || run->stopping || run->timed_out) {
            continue;
        }
        in = co_await exchange(c, *run, TQ_CODE_SCAN_STATUS, compose_task(TQ_CODE_SCAN_STATUS), "");
        if (in.kind != Incoming::Kind::reply) {
            results.push_back(result_of(step::status, in));
            co_return results;
        }
        ScanState state = read_scan_state(in.record);
        if (!state.ended) {
            continue;
        }
        part.ended = true;
        part.exit_code = state.exit_code;
        results.push_back(result_of(step::status, in));
        co_return results;
    }
    if (stop) {
        set_state(client, "stopping", step::stop);
        in = co_await exchange(c, *run, TQ_CODE_STOP_SCAN, compose_task(TQ_CODE_STOP_SCAN), "");
        results.push_back(result_of(step::stop, in));
    }
    co_return results;
}

void Farm::finish_client(Run& run, std::size_t index) {
    CampaignClient& part = run.parts[index];
    part.finished = true;
    part.completed = std::all_of(part.steps.begin(), part.steps.end(),
                                 [](const StepResult& s) { return s.outcome == outcome::done; });
    part.duration_s =
        std::chrono::duration<double>(steady::now() - run.part_started[index]).count();
    if (part.completed) {
        ++run.summary.completed;
    } else {
        ++run.summary.failed;
    }
    if (auto it = clients_.find(part.info.id); it != clients_.end()) {
        it->second->campaign = 0;
        set_state(*it->second, part.completed ? "idle" : "failed", "");
    }
    save_part(run, index);
    --run.active;
    store_.save_campaign(run.summary);
    emit_campaign(run);
    if (run.active == 0) {
        finish_run(run);
    }
}

void Farm::finish_run(Run& run) {
    if (run.over) {
        return;
    }
    run.over = true;
    run.deadline.cancel();
    run.summary.ended = unix_now();
    run.summary.state = run.stopping ? "stopped" : run.summary.failed == 0 ? "done" : "failed";
    store_.save_campaign(run.summary);
    emit_campaign(run);
    if (current_.get() == &run) {
        current_.reset();
    }
}

void Farm::save_part(Run& run, std::size_t index) {
    store_.save_campaign_client(run.summary.id, static_cast<int>(index), run.parts[index]);
}

// ---------------------------------------------------------------- clients

void Farm::set_state(Client& client, const std::string& state, const std::string& step) {
    if (client.state == state && client.step == step) {
        return;
    }
    client.state = state;
    client.step = step;
    emit_client(client);
}

void Farm::update_versions(Client& client, const TQ_TASKT& reply) {
    client.info.kov_version = printable(reply.kov_version);
    client.info.compiling_date = printable(reply.compiling_date);
    client.info.engine_version = printable(reply.engine_version);
    client.last_seen = unix_now();
    store_.save_client(client.info, client.last_seen);
    note_newest(client.info);
    emit_client(client);
}

void Farm::note_newest(const ClientInfo& info) {
    bool changed = false;
    if (compare_versions(info.kov_version, newest_kov_) > 0) {
        newest_kov_ = info.kov_version;
        changed = true;
    }
    if (compare_versions(info.engine_version, newest_engine_) > 0) {
        newest_engine_ = info.engine_version;
        changed = true;
    }
    if (changed && !subscribers_.empty()) {
        // Others may be outdated now.
        for (const auto& [id, client] : clients_) {
            if (client->info.id != info.id) {
                emit_client(*client);
            }
        }
    }
}

nlohmann::json Farm::client_json(const Client& c) const {
    nlohmann::json j = client_info_json(c.info);
    j["connected"] = c.conn != nullptr;
    j["last_seen"] = c.last_seen;
    j["state"] = c.state;
    j["step"] = c.step;
    j["outdated"] = compare_versions(c.info.kov_version, newest_kov_) < 0 ||
                    compare_versions(c.info.engine_version, newest_engine_) < 0;
    return j;
}

nlohmann::json Farm::campaign_json(const Run& run, bool with_clients) const {
    nlohmann::json j = to_json(run.summary);
    if (with_clients) {
        nlohmann::json clients = nlohmann::json::array();
        for (std::size_t k = 0; k < run.parts.size(); ++k) {
            CampaignClient part = run.parts[k];
            if (!part.finished) {
                part.duration_s =
                    std::chrono::duration<double>(steady::now() - run.part_started[k]).count();
            }
            clients.push_back(to_json(part));
        }
        j["clients"] = std::move(clients);
    }
    return j;
}

// ----------------------------------------------------------------- events

void Farm::record_exchange(const std::shared_ptr<Connection>& c,
                           std::optional<std::int64_t> campaign, const std::string& direction,
                           const std::string& code, const std::string& status,
                           const std::string& text, std::optional<double> latency_ms,
                           const std::string& message) {
    ExchangeRow row;
    row.time = unix_now();
    row.campaign = campaign;
    row.client = c->client_id;
    row.peer = c->peer;
    row.direction = direction;
    row.code = printable(code);
    row.status = printable(status);
    row.text = printable(text, 4096);
    row.latency_ms = latency_ms;
    row.message = message;
    if (!subscribers_.empty()) {
        nlohmann::json j = {
            {"time", row.time},
            {"client", row.client},
            {"peer", row.peer},
            {"campaign", campaign ? nlohmann::json(*campaign) : nlohmann::json()},
            {"direction", row.direction},
            {"code", row.code},
            {"status", row.status},
            {"text", row.text},
            {"latency_ms", latency_ms ? nlohmann::json(*latency_ms) : nlohmann::json(nullptr)}};
        emit("exchange", j);
    }
    store_.add_exchange(std::move(row));
}

void Farm::emit(const std::string& name, const nlohmann::json& data) {
    for (auto& [id, cb] : subscribers_) {
        try {
            cb(name, data);
        } catch (...) {
            // A subscriber's failure is its own; the farm goes on.
        }
    }
}

void Farm::emit_client(const Client& client) {
    if (!subscribers_.empty()) {
        emit("client", client_json(client));
    }
}

void Farm::emit_campaign(const Run& run) {
    if (!subscribers_.empty()) {
        emit("campaign", campaign_json(run, false));
    }
}

// ------------------------------------------------------------------ FarmApi

nlohmann::json Farm::clients() {
    return call([this] {
        std::vector<const Client*> all;
        for (const auto& [id, client] : clients_) {
            all.push_back(client.get());
        }
        std::sort(all.begin(), all.end(),
                  [](const Client* a, const Client* b) { return a->info.id < b->info.id; });
        nlohmann::json out = nlohmann::json::array();
        for (const Client* c : all) {
            out.push_back(client_json(*c));
        }
        return out;
    });
}

nlohmann::json Farm::campaigns() {
    return call([this] {
        nlohmann::json out = nlohmann::json::array();
        for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
            out.push_back(campaign_json(*it->second, false));
        }
        for (const CampaignSummary& c : history_) {
            out.push_back(to_json(c));
        }
        return out;
    });
}

std::optional<nlohmann::json> Farm::campaign(std::int64_t id) {
    auto mine = call([this, id]() -> std::optional<nlohmann::json> {
        if (auto it = runs_.find(id); it != runs_.end()) {
            return campaign_json(*it->second, true);
        }
        return std::nullopt;
    });
    if (mine) {
        return mine;
    }
    // An earlier run's campaign: read from the database on the caller's
    // thread, so the farm does not wait for the disk.
    std::string error;
    auto view = StoreView::open(store_.path(), &error);
    if (!view) {
        return std::nullopt;
    }
    try {
        return view->campaign(id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::variant<std::int64_t, std::string> Farm::start_campaign(const nlohmann::json& plan) {
    return call([this, &plan] { return start_run(plan); });
}

std::optional<std::string> Farm::stop_campaign(std::int64_t id) {
    return call([this, id]() -> std::optional<std::string> {
        auto it = runs_.find(id);
        if (it == runs_.end()) {
            bool known = std::any_of(history_.begin(), history_.end(),
                                     [id](const CampaignSummary& c) { return c.id == id; });
            return known ? fmt::format("campaign {} is not running", id)
                         : fmt::format("no campaign {}", id);
        }
        Run& run = *it->second;
        if (run.over) {
            return fmt::format("campaign {} is not running", id);
        }
        run.stopping = true;
        wake_all(run);
        return std::nullopt;
    });
}

std::string Farm::metrics() {
    return call([this] {
        const Metrics& m = *metrics_;
        std::string out;
        auto header = [&](const char* name, const char* type, const char* help) {
            out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
        };
        std::size_t connected = 0;
        for (const auto& [id, client] : clients_) {
            connected += client->conn ? 1 : 0;
        }
        header("tq_clients_connected", "gauge", "Clients with an open, registered connection.");
        out += fmt::format("tq_clients_connected {}\n", connected);
        header("tq_clients_known", "gauge", "Clients that registered since the start.");
        out += fmt::format("tq_clients_known {}\n", clients_.size());
        header("tq_connections_total", "counter", "Connections accepted.");
        out += fmt::format("tq_connections_total {}\n", m.connections);
        header("tq_protocol_errors_total", "counter",
               "Connections closed for breaking the protocol.");
        out += fmt::format("tq_protocol_errors_total {}\n", m.protocol_errors);
        header("tq_campaigns", "gauge", "Campaigns of this controller by state.");
        std::map<std::string, int> states;
        for (const auto& [id, run] : runs_) {
            ++states[run->summary.state];
        }
        for (const auto& [state, n] : states) {
            out += fmt::format("tq_campaigns{{state=\"{}\"}} {}\n", state, n);
        }
        header("tq_tasks_total", "counter", "Tasks sent, by code and outcome.");
        for (const auto& [key, n] : m.tasks) {
            out += fmt::format("tq_tasks_total{{code=\"{}\",outcome=\"{}\"}} {}\n", key.first,
                               key.second, n);
        }
        header("tq_reply_latency_seconds", "histogram", "Time from a task to its reply.");
        for (std::size_t k = 0; k < std::size(latency_buckets); ++k) {
            out += fmt::format("tq_reply_latency_seconds_bucket{{le=\"{}\"}} {}\n",
                               latency_buckets[k], m.latency_counts[k]);
        }
        out += fmt::format("tq_reply_latency_seconds_bucket{{le=\"+Inf\"}} {}\n", m.latency_count);
        out += fmt::format("tq_reply_latency_seconds_sum {}\n", m.latency_sum);
        out += fmt::format("tq_reply_latency_seconds_count {}\n", m.latency_count);
        return out;
    });
}

int Farm::subscribe(std::function<void(const std::string&, const nlohmann::json&)> cb) {
    return call([this, &cb] {
        int id = next_subscriber_++;
        subscribers_[id] = std::move(cb);
        return id;
    });
}

void Farm::unsubscribe(int id) {
    call([this, id] { subscribers_.erase(id); });
}

} // namespace tqc
