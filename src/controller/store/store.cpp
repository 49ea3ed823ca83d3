#include "controller/store/store.h"

#include "controller/store/migrations.h"
#include "controller/store/queries.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace tqc {

using namespace std::chrono_literals;

namespace {

// The writer takes what waits this often, or as soon as this many records
// wait. Each transaction writes every page it touched once: few large ones
// cost far less than many small ones (the exchanges' indexes are touched
// all over), and a client's part saved at each of its steps is written
// once per batch.
constexpr auto batch_period = 250ms;
constexpr std::size_t batch_records = 20000;

} // namespace

struct Store::Creation {
    CampaignSummary campaign;
    std::optional<Result<std::int64_t>> result;
};

nlohmann::json to_json(const StoreHealth& h) {
    return {{"failing", h.failing},
            {"error", h.failing ? nlohmann::json(h.error) : nlohmann::json()},
            {"since", h.failing ? nlohmann::json(h.since) : nlohmann::json()},
            {"failed_writes", h.failed_writes},
            {"waiting", h.waiting},
            {"dropped_exchanges", h.dropped_exchanges}};
}

Store::Store(StoreOptions options) : options_(options) {}

Result<std::unique_ptr<Store>> Store::open(const std::string& path, StoreOptions options) {
    std::unique_ptr<Store> store(new Store(options));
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
        // One thread at a time uses this connection (here, then the writer
        // from its start to its end): SQLite's own lock around each call,
        // hundreds of thousands of them for a large campaign, is not needed.
        store->db_ = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
        SQLite::Database& db = *store->db_;
        db.setBusyTimeout(static_cast<int>(options.busy_timeout.count()));
        // Checked before anything is written: a database that is not ours
        // is left as it was.
        if (auto migrated = migrate(db); !migrated) {
            return fail(path + ": " + migrated.error());
        }
        db.exec("PRAGMA journal_mode = WAL");
        db.exec("PRAGMA synchronous = NORMAL");
        // The exchanges' indexes take rows all over: a cache that holds
        // them, and checkpoints that copy each page once per 40 MiB of log
        // rather than once per 4 MiB, spare most rereads and rewrites.
        db.exec("PRAGMA cache_size = -16384");
        db.exec("PRAGMA wal_autocheckpoint = 10000");
        SQLite::Transaction t(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement running(db, "SELECT id FROM campaigns WHERE state = 'running'");
        while (running.executeStep()) {
            store->interrupted_.push_back(running.getColumn(0).getInt64());
        }
        db.exec("UPDATE campaigns SET state = 'interrupted' WHERE state = 'running'");
        t.commit();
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

Result<std::int64_t> Store::create_campaign(const CampaignSummary& campaign) {
    Creation creation{campaign, std::nullopt};
    std::unique_lock lock(mutex_);
    if (!writer_.joinable() || stopping_) {
        return fail(path_ + ": the database is closed");
    }
    creations_.push_back(&creation);
    wake_.notify_one();
    written_.wait(lock, [&] { return creation.result.has_value(); });
    return std::move(*creation.result);
}

void Store::queued() {
    ++queued_count_;
    if (held_size_ == 0 && queue_.size() >= batch_records) {
        wake_.notify_one();
    }
}

void Store::save_client(const ClientInfo& info, double seen) {
    std::lock_guard lock(mutex_);
    queue_.client(info, seen);
    queued();
}

void Store::save_campaign(const CampaignSummary& campaign) {
    std::lock_guard lock(mutex_);
    queue_.campaign(campaign);
    queued();
}

void Store::save_campaign_client(std::int64_t campaign, int position,
                                 const CampaignClient& client) {
    std::lock_guard lock(mutex_);
    queue_.part(campaign, position, client);
    queued();
}

void Store::add_exchange(ExchangeRow row) {
    bool first_dropped = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t bytes = waiting_bytes(row);
        if (exchange_bytes_ + bytes > options_.waiting_exchange_bytes) {
            // The database has not taken them for long: the newest go, and
            // the health counts them (its listener hears of the first).
            ++health_.dropped_exchanges;
            first_dropped = !dropping_;
            dropping_ = true;
        } else {
            exchange_bytes_ += bytes;
            queue_.exchange(std::move(row));
            queued();
        }
    }
    if (first_dropped) {
        tell(true, {});
    }
}

void Store::queue_write(std::int64_t campaign, const std::string& client,
                        std::function<void(SQLite::Database&)> write) {
    std::lock_guard lock(mutex_);
    queue_.part_write(campaign, client, std::move(write));
    queued();
}

Result<void> Store::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_count_;
    if (written_count_ >= target) {
        return {};
    }
    if (!writer_.joinable()) {
        return fail(path_ + ": the database is closed");
    }
    flush_asked_ = true;
    wake_.notify_one();
    if (written_.wait_for(lock, timeout, [&] { return written_count_ >= target; })) {
        return {};
    }
    return fail(health_.failing ? health_.error : path_ + ": the writes did not finish in time");
}

StoreHealth Store::health() {
    std::lock_guard lock(mutex_);
    StoreHealth h = health_;
    h.waiting = held_size_ + queue_.size();
    return h;
}

void Store::listen(StoreListener* listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = listener;
}

void Store::tell(bool health_changed,
                 const std::vector<std::pair<std::int64_t, CampaignState>>& stored) {
    if (!health_changed && stored.empty()) {
        return;
    }
    const StoreHealth h = health();
    std::lock_guard lock(listener_mutex_);
    if (!listener_) {
        return;
    }
    if (health_changed) {
        listener_->store_health(h);
    }
    if (!stored.empty()) {
        listener_->campaigns_stored(stored);
    }
}

std::string Store::write(std::vector<Creation*>& creations) {
    try {
        SQLite::Database& db = *db_;
        SQLite::Transaction t(db, SQLite::TransactionBehavior::IMMEDIATE);
        held_.write(db);
        std::vector<std::int64_t> ids;
        ids.reserve(creations.size());
        for (Creation* c : creations) {
            ids.push_back(insert_campaign(db, c->campaign));
        }
        t.commit();
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < creations.size(); ++k) {
            creations[k]->result = ids[k];
        }
        return "";
    } catch (const std::exception& e) {
        return path_ + ": " + e.what();
    }
}

void Store::writer_loop() {
    // Named for top and perf; and the sessions come first: on a busy CPU
    // the writer yields to the farm's thread and catches up while the
    // clients think (what waits is bounded, as while the database fails).
    pthread_setname_np(pthread_self(), "tq-store");
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice + 5));
    using clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    std::chrono::milliseconds pause = options_.first_retry;
    clock::time_point retry_at;
    for (;;) {
        // A batch every batch_period, sooner when much waits, a flush asks
        // or a new campaign wants its row; after a failure, at the next try.
        auto due = [&] {
            return stopping_ || flush_asked_ || !creations_.empty() ||
                   (held_size_ == 0 && queue_.size() >= batch_records);
        };
        if (held_size_ == 0) {
            wake_.wait_for(lock, batch_period, due);
        } else {
            wake_.wait_until(lock, retry_at, due);
        }
        flush_asked_ = false;
        held_.absorb(queue_);
        held_size_ = held_.size();
        const std::uint64_t taking = queued_count_;
        std::vector<Creation*> creations;
        creations.swap(creations_);
        const bool last = stopping_;
        if (held_.empty() && creations.empty()) {
            if (last) {
                return;
            }
            continue;
        }
        lock.unlock();
        const std::string error = write(creations);
        lock.lock();

        bool changed = false;
        std::vector<std::pair<std::int64_t, CampaignState>> stored;
        if (error.empty()) {
            stored = held_.campaign_states();
            exchange_bytes_ -= held_.exchange_bytes();
            held_.clear();
            held_size_ = 0;
            written_count_ = taking;
            pause = options_.first_retry;
            changed = health_.failing;
            health_.failing = false;
            health_.error.clear();
            dropping_ = false;
        } else {
            // Kept, and tried again after a pause that grows with each
            // failure; a new campaign waits for no retry: it is refused.
            ++health_.failed_writes;
            changed = !health_.failing || health_.error != error;
            if (!health_.failing) {
                health_.since = unix_now();
            }
            health_.failing = true;
            health_.error = error;
            retry_at = clock::now() + pause;
            pause = std::min(pause * 2, options_.longest_retry);
            for (Creation* c : creations) {
                c->result = fail(error);
            }
        }
        written_.notify_all();
        lock.unlock();
        tell(changed, stored);
        lock.lock();
        if (last && (!error.empty() || (queue_.empty() && creations_.empty()))) {
            return;
        }
    }
}

} // namespace tqc
