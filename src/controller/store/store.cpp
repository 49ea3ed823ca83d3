#include "controller/store/store.h"

#include "controller/store/queries.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>

namespace tqc {

namespace {

constexpr int schema_version = 1;

const char* const schema[] = {
    "CREATE TABLE IF NOT EXISTS clients ("
    " id TEXT PRIMARY KEY, host TEXT NOT NULL, address TEXT NOT NULL,"
    " kov_version TEXT NOT NULL, compiling_date TEXT NOT NULL, engine_version TEXT NOT NULL,"
    " first_seen REAL NOT NULL, last_seen REAL NOT NULL)",
    "CREATE TABLE IF NOT EXISTS campaigns ("
    " id INTEGER PRIMARY KEY, state TEXT NOT NULL, plan TEXT NOT NULL,"
    " started REAL NOT NULL, ended REAL, total INTEGER NOT NULL,"
    " completed INTEGER NOT NULL, failed INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS campaign_clients ("
    " campaign_id INTEGER NOT NULL, client_id TEXT NOT NULL, position INTEGER NOT NULL,"
    " host TEXT NOT NULL, address TEXT NOT NULL, kov_version TEXT NOT NULL,"
    " compiling_date TEXT NOT NULL, engine_version TEXT NOT NULL, exit_code INTEGER,"
    " ended INTEGER NOT NULL, collected TEXT NOT NULL, duration_s REAL NOT NULL,"
    " completed INTEGER NOT NULL, PRIMARY KEY (campaign_id, client_id))",
    "CREATE TABLE IF NOT EXISTS outcomes ("
    " campaign_id INTEGER NOT NULL, client_id TEXT NOT NULL, position INTEGER NOT NULL,"
    " step TEXT NOT NULL, outcome TEXT NOT NULL, text TEXT NOT NULL,"
    " PRIMARY KEY (campaign_id, client_id, position))",
    "CREATE TABLE IF NOT EXISTS exchanges ("
    " id INTEGER PRIMARY KEY, time REAL NOT NULL, campaign_id INTEGER, client_id TEXT NOT NULL,"
    " peer TEXT NOT NULL, direction TEXT NOT NULL, code TEXT NOT NULL, status TEXT NOT NULL,"
    " text TEXT NOT NULL, latency_ms REAL, message BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS exchanges_by_client ON exchanges (client_id, time)",
    "CREATE INDEX IF NOT EXISTS exchanges_by_campaign ON exchanges (campaign_id)",
};

struct ClientRecord {
    ClientInfo info;
    double seen;
};
struct CampaignRecord {
    CampaignSummary campaign;
};
struct CampaignClientRecord {
    std::int64_t campaign;
    int position;
    CampaignClient client;
};
struct FlushMark {};

std::string dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

struct Store::Record {
    std::variant<ClientRecord, CampaignRecord, CampaignClientRecord, ExchangeRow, FlushMark> data;
};

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
    std::unique_ptr<Store> store(new Store());
    store->path_ = path;
    // A lock of our own on the database file says that a controller writes
    // it (SQLite's own locks are per transaction). The descriptor stays open
    // until SQLite has closed the file: closing it earlier would drop
    // SQLite's locks too.
    store->lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (store->lock_fd_ < 0) {
        return fail(path + ": " + std::strerror(errno));
    }
    if (::flock(store->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        return fail(path + ": in use by another tq_controller");
    }
    try {
        store->db_ = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
        SQLite::Database& db = *store->db_;
        db.exec("PRAGMA journal_mode = WAL");
        db.exec("PRAGMA synchronous = NORMAL");
        db.setBusyTimeout(5000);
        int version = db.execAndGet("PRAGMA user_version").getInt();
        if (version > schema_version) {
            return fail(path + ": written by a newer tq_controller (schema " +
                        std::to_string(version) + ")");
        }
        SQLite::Transaction t(db);
        for (const char* statement : schema) {
            db.exec(statement);
        }
        db.exec("PRAGMA user_version = " + std::to_string(schema_version));
        db.exec("UPDATE campaigns SET state = 'interrupted' WHERE state = 'running'");
        t.commit();
        store->next_campaign_id_ =
            db.execAndGet("SELECT coalesce(max(id), 0) + 1 FROM campaigns").getInt64();
        store->history_ = read_campaigns(db);
    } catch (const std::exception& e) {
        return fail(path + ": " + e.what());
    }
    store->writer_ = std::thread([s = store.get()] { s->writer_loop(); });
    return store;
}

Store::~Store() {
    if (writer_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        writer_.join();
    }
    db_.reset();
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
    }
}

void Store::save_client(const ClientInfo& info, double seen) {
    std::lock_guard lock(mutex_);
    queue_.push_back({ClientRecord{info, seen}});
    ++queued_;
}

void Store::save_campaign(const CampaignSummary& campaign) {
    std::lock_guard lock(mutex_);
    queue_.push_back({CampaignRecord{campaign}});
    ++queued_;
}

void Store::save_campaign_client(std::int64_t campaign, int position,
                                 const CampaignClient& client) {
    std::lock_guard lock(mutex_);
    queue_.push_back({CampaignClientRecord{campaign, position, client}});
    ++queued_;
}

void Store::add_exchange(ExchangeRow row) {
    bool many = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(row)});
        ++queued_;
        many = queue_.size() >= 2000;
    }
    if (many) {
        wake_.notify_one();
    }
}

void Store::flush() {
    std::unique_lock lock(mutex_);
    if (!writer_.joinable()) {
        return;
    }
    queue_.push_back({FlushMark{}});
    std::uint64_t target = ++queued_;
    flush_asked_ = true;
    wake_.notify_one();
    written_.wait(lock, [&] { return written_count_ >= target; });
}

Result<void> Store::status() {
    std::lock_guard lock(mutex_);
    if (error_.empty()) {
        return {};
    }
    return fail(error_);
}

void Store::writer_loop() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    for (;;) {
        // A batch every 100 ms, sooner when much is waiting or a flush asks.
        wake_.wait_for(lock, 100ms,
                       [&] { return stopping_ || flush_asked_ || queue_.size() >= 2000; });
        flush_asked_ = false;
        if (queue_.empty() && stopping_) {
            return;
        }
        if (queue_.empty()) {
            continue;
        }
        std::deque<Record> batch;
        batch.swap(queue_);
        lock.unlock();
        write_batch(batch);
        lock.lock();
        written_count_ += batch.size();
        written_.notify_all();
    }
}

void Store::write_batch(std::deque<Record>& batch) {
    try {
        SQLite::Database& db = *db_;
        SQLite::Transaction t(db);
        SQLite::Statement client(
            db, "INSERT INTO clients (id, host, address, kov_version, compiling_date,"
                " engine_version, first_seen, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
                " ON CONFLICT (id) DO UPDATE SET kov_version = excluded.kov_version,"
                " compiling_date = excluded.compiling_date,"
                " engine_version = excluded.engine_version, last_seen = excluded.last_seen");
        SQLite::Statement campaign(
            db, "INSERT OR REPLACE INTO campaigns (id, state, plan, started, ended, total,"
                " completed, failed) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        SQLite::Statement part(
            db,
            "INSERT OR REPLACE INTO campaign_clients (campaign_id, client_id, position,"
            " host, address, kov_version, compiling_date, engine_version, exit_code, ended,"
            " collected, duration_s, completed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        SQLite::Statement forget_outcomes(
            db, "DELETE FROM outcomes WHERE campaign_id = ? AND client_id = ?");
        SQLite::Statement outcome(db, "INSERT INTO outcomes (campaign_id, client_id, position,"
                                      " step, outcome, text) VALUES (?, ?, ?, ?, ?, ?)");
        SQLite::Statement exchange(
            db, "INSERT INTO exchanges (time, campaign_id, client_id, peer, direction, code,"
                " status, text, latency_ms, message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        auto run = [](SQLite::Statement& s) {
            s.exec();
            s.reset();
            s.clearBindings();
        };
        for (Record& r : batch) {
            if (auto* c = std::get_if<ClientRecord>(&r.data)) {
                const ClientInfo& i = c->info;
                client.bind(1, i.id);
                client.bind(2, i.host);
                client.bind(3, i.address);
                client.bind(4, i.kov_version);
                client.bind(5, i.compiling_date);
                client.bind(6, i.engine_version);
                client.bind(7, c->seen);
                client.bind(8, c->seen);
                run(client);
            } else if (auto* m = std::get_if<CampaignRecord>(&r.data)) {
                const CampaignSummary& s = m->campaign;
                campaign.bind(1, static_cast<std::int64_t>(s.id));
                campaign.bind(2, to_string(s.state));
                if (s.id != plan_text_campaign_) {
                    plan_text_ = dump(to_json(s.plan));
                    plan_text_campaign_ = s.id;
                }
                campaign.bind(3, plan_text_);
                campaign.bind(4, s.started);
                if (s.ended) {
                    campaign.bind(5, *s.ended);
                }
                campaign.bind(6, s.total);
                campaign.bind(7, s.completed);
                campaign.bind(8, s.failed);
                run(campaign);
            } else if (auto* p = std::get_if<CampaignClientRecord>(&r.data)) {
                const CampaignClient& c = p->client;
                const auto id = static_cast<std::int64_t>(p->campaign);
                part.bind(1, id);
                part.bind(2, c.info.id);
                part.bind(3, p->position);
                part.bind(4, c.info.host);
                part.bind(5, c.info.address);
                part.bind(6, c.info.kov_version);
                part.bind(7, c.info.compiling_date);
                part.bind(8, c.info.engine_version);
                if (c.exit_code) {
                    part.bind(9, *c.exit_code);
                }
                part.bind(10, c.ended ? 1 : 0);
                part.bind(11, dump(nlohmann::json(c.collected)));
                part.bind(12, c.duration_s);
                part.bind(13, c.completed ? 1 : 0);
                run(part);
                forget_outcomes.bind(1, id);
                forget_outcomes.bind(2, c.info.id);
                run(forget_outcomes);
                for (std::size_t k = 0; k < c.steps.size(); ++k) {
                    outcome.bind(1, id);
                    outcome.bind(2, c.info.id);
                    outcome.bind(3, static_cast<int>(k));
                    outcome.bind(4, to_string(c.steps[k].step));
                    outcome.bind(5, to_string(c.steps[k].outcome));
                    outcome.bind(6, c.steps[k].text);
                    run(outcome);
                }
            } else if (auto* e = std::get_if<ExchangeRow>(&r.data)) {
                exchange.bind(1, e->time);
                if (e->campaign) {
                    exchange.bind(2, static_cast<std::int64_t>(*e->campaign));
                }
                exchange.bind(3, e->client);
                exchange.bind(4, e->peer);
                exchange.bind(5, e->direction);
                exchange.bind(6, e->code);
                exchange.bind(7, e->status);
                exchange.bind(8, e->text);
                if (e->latency_ms) {
                    exchange.bind(9, *e->latency_ms);
                }
                exchange.bind(10, e->message.data(), static_cast<int>(e->message.size()));
                run(exchange);
            }
        }
        t.commit();
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        if (error_.empty()) {
            error_ = path_ + ": " + e.what();
        }
    }
}

} // namespace tqc
