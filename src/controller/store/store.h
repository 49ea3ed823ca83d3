// The farm's database (SQLite through SQLiteCpp, WAL): clients, campaigns,
// each client's part in a campaign with its step outcomes, and every
// exchange. The farm's thread only queues records; a writer thread of the
// store writes them in batched transactions, so a slow disk never holds up
// the sessions. A write that fails is kept and tried again, ever more
// slowly (up to a pause of a few seconds), until the database takes it; the
// store's health says meanwhile why not. What the controller reports to
// people (a campaign's creation and its end) is committed first: a new
// campaign's row before its id is handed out, and a listener hears which
// campaign rows were committed. One controller at a time writes a database
// (it is locked while open); readers such as `report` may look at it
// meanwhile.
#pragma once

#include "controller/model.h"
#include "controller/result.h"
#include "controller/store/batch.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace tqc {

struct StoreOptions {
    // How long a write waits for another connection's lock before it fails
    // (and is tried again later).
    std::chrono::milliseconds busy_timeout{5000};
    // Pauses between tries of a failed write: doubling from the first to
    // the longest.
    std::chrono::milliseconds first_retry{100};
    std::chrono::milliseconds longest_retry{2000};
    // Exchanges that wait for the database take at most this much memory;
    // beyond it new ones are counted and dropped (never a campaign, a
    // client or a client's results, which replace their own earlier
    // versions while they wait).
    std::size_t waiting_exchange_bytes = 64 << 20;
};

// How the database takes the writes.
struct StoreHealth {
    bool failing = false;                // the last write failed; what it held waits
    std::string error;                   // why, "PATH: reason" (while failing)
    double since = 0;                    // unix time of the first failure of this spell
    std::uint64_t failed_writes = 0;     // failed transactions since the start
    std::uint64_t waiting = 0;           // records not written yet
    std::uint64_t dropped_exchanges = 0; // since the start
};
// {"failing", "error", "since", "failed_writes", "waiting", "dropped_exchanges"};
// "error" and "since" are null while the writes go through.
nlohmann::json to_json(const StoreHealth& health);

// Told by the writer's thread what happened; must only hand it over.
class StoreListener {
  public:
    virtual ~StoreListener() = default;
    // The health changed: failing or not, another reason, exchanges dropped.
    virtual void store_health(const StoreHealth& health) = 0;
    // These campaigns' rows were committed, in these states.
    virtual void
    campaigns_stored(const std::vector<std::pair<std::int64_t, CampaignState>>& stored) = 0;
};

class Store {
  public:
    // Opens the database, creating it when missing and bringing it to the
    // newest schema; campaigns that a previous controller left running are
    // marked interrupted.
    static Result<std::unique_ptr<Store>> open(const std::string& path, StoreOptions options = {});
    ~Store(); // one last try to write what waits, then closes
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Campaigns of earlier runs, newest first, as they were at open.
    const std::vector<CampaignSummary>& history() const { return history_; }
    // Campaigns that open() found running and marked interrupted.
    const std::vector<std::int64_t>& interrupted_at_open() const { return interrupted_; }
    const std::string& path() const { return path_; }

    // A new campaign's row, committed (with whatever waited) before this
    // returns: its id, never one handed out before, or why not. The
    // calling thread waits for the disk.
    Result<std::int64_t> create_campaign(const CampaignSummary& campaign);
    // Queue records (any thread; never waits for the disk).
    void save_client(const ClientInfo& info, double seen);
    void save_campaign(const CampaignSummary& campaign);
    void save_campaign_client(std::int64_t campaign, int position, const CampaignClient& client);
    void add_exchange(ExchangeRow row);
    // A write of another room for a client's part in a campaign (its
    // findings), done in a batch's transaction; a newer one for the same
    // part replaces one still waiting, so it must write the part whole.
    void queue_write(std::int64_t campaign, const std::string& client,
                     std::function<void(SQLite::Database&)> write);

    // Waits until everything queued before the call is written, at most
    // timeout; or says why it is not.
    Result<void> flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    StoreHealth health();
    // Who hears about commits and health (nullptr: nobody); a listener
    // stays valid until it is replaced.
    void listen(StoreListener* listener);

  private:
    struct Creation;
    explicit Store(StoreOptions options);
    void writer_loop();
    // One transaction of held_ and the creations; empty, or why it failed.
    std::string write(std::vector<Creation*>& creations);
    void tell(bool health_changed,
              const std::vector<std::pair<std::int64_t, CampaignState>>& stored);
    void queued(); // under mutex_

    StoreOptions options_;
    std::string path_;
    int lock_fd_ = -1;
    std::unique_ptr<SQLite::Database> db_;
    std::vector<CampaignSummary> history_;
    std::vector<std::int64_t> interrupted_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    Batch queue_;                      // records since the writer last took them
    Batch held_;                       // the writer's: taken, not written yet
    std::size_t held_size_ = 0;        // held_.size(), under mutex_
    std::size_t exchange_bytes_ = 0;   // of exchanges in queue_ and held_
    std::vector<Creation*> creations_; // new campaigns waiting for their row
    std::uint64_t queued_count_ = 0;   // records queued so far
    std::uint64_t written_count_ = 0;  // of those, written
    bool stopping_ = false;
    bool flush_asked_ = false;
    bool dropping_ = false; // exchanges were dropped since the last write went through
    StoreHealth health_;
    std::thread writer_;

    std::mutex listener_mutex_; // held while the listener is told
    StoreListener* listener_ = nullptr;
};

} // namespace tqc
