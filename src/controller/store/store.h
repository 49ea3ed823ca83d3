// The farm's database (SQLite through SQLiteCpp, WAL): clients, campaigns,
// each client's part in a campaign with its step outcomes, and every
// exchange. The farm's thread only queues records; a writer thread of the
// store writes them in batched transactions, so a slow disk never holds up
// the sessions. One controller at a time writes a database (it is locked
// while open); readers such as `report` may look at it meanwhile.
#pragma once

#include "controller/model.h"
#include "controller/result.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace SQLite {
class Database;
}

namespace tqc {

struct ExchangeRow {
    double time = 0;
    std::optional<std::int64_t> campaign;
    std::string client; // id, empty before a registration
    std::string peer;   // address:port of the connection
    std::string direction;
    std::string code;
    std::string status;
    std::string text;
    std::optional<double> latency_ms;
    std::string message; // the message as it went over the wire (may be empty)
};

class Store {
  public:
    // Opens the database, creating it and its tables when missing; campaigns
    // that a previous controller left running are marked interrupted.
    static Result<std::unique_ptr<Store>> open(const std::string& path);
    ~Store(); // writes what is queued, then closes
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Campaign ids are handed out by the store's owner, one at a time.
    std::int64_t next_campaign_id() { return next_campaign_id_++; }
    // Campaigns of earlier runs, newest first, as they were at open.
    const std::vector<CampaignSummary>& history() const { return history_; }
    const std::string& path() const { return path_; }

    // Queue records (any thread; never waits for the disk).
    void save_client(const ClientInfo& info, double seen);
    void save_campaign(const CampaignSummary& campaign);
    void save_campaign_client(std::int64_t campaign, int position, const CampaignClient& client);
    void add_exchange(ExchangeRow row);

    // Waits until everything queued before the call is written.
    void flush();
    // Fails with the first write failure, if any.
    Result<void> status();

  private:
    struct Record;
    Store() = default;
    void writer_loop();
    void write_batch(std::deque<Record>& batch);

    std::string path_;
    int lock_fd_ = -1;
    std::unique_ptr<SQLite::Database> db_;
    std::int64_t next_campaign_id_ = 1;
    std::vector<CampaignSummary> history_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<Record> queue_;
    std::uint64_t queued_ = 0;        // records queued so far
    std::uint64_t written_count_ = 0; // records written (or dropped after a failure)
    bool stopping_ = false;
    bool flush_asked_ = false;
    std::string error_;
    // The writer's: the plan of the campaign written last, as text. A plan
    // may name thousands of clients and never changes, while its campaign's
    // row is written again at every finished client.
    std::int64_t plan_text_campaign_ = 0;
    std::string plan_text_;
    std::thread writer_;
};

} // namespace tqc
