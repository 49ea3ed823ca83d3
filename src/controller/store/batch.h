// Records waiting for the database, and the transaction that writes them.
// Records of one row (a client, a campaign, a client's part in a campaign)
// replace each other while they wait, so that what waits while the database
// fails is bounded by the farm's size; exchanges are kept in order, each a
// row of its own.
#pragma once

#include "controller/model.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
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

// What an exchange costs while it waits, roughly, in bytes.
std::size_t waiting_bytes(const ExchangeRow& row);

class Batch {
  public:
    void client(const ClientInfo& info, double seen);
    void campaign(const CampaignSummary& campaign);
    void part(std::int64_t campaign, int position, const CampaignClient& client);
    void exchange(ExchangeRow row);
    // Another room's rows of a client's part (the findings), written after
    // the parts; a newer write of the same part replaces this one.
    void part_write(std::int64_t campaign, const std::string& client,
                    std::function<void(SQLite::Database&)> write);
    // Takes over what newer holds (leaving it empty); newer's version of a
    // row wins.
    void absorb(Batch& newer);
    // Empties the batch; the room its exchanges took is kept for the next
    // ones (a batch of a busy farm holds thousands).
    void clear();

    bool empty() const { return size() == 0; }
    std::size_t size() const;
    std::size_t exchange_bytes() const { return exchange_bytes_; }
    // The campaigns this batch writes, as it writes them.
    std::vector<std::pair<std::int64_t, CampaignState>> campaign_states() const;

    // Writes every record in db's open transaction; throws what SQLite
    // throws.
    void write(SQLite::Database& db) const;

  private:
    struct Client {
        ClientInfo info;
        double first_seen = 0;
        double seen = 0;
    };
    struct Part {
        int position = 0;
        CampaignClient client;
    };
    std::map<std::string, Client> clients_;
    std::map<std::int64_t, CampaignSummary> campaigns_;
    std::map<std::pair<std::int64_t, std::string>, Part> parts_;
    std::map<std::pair<std::int64_t, std::string>, std::function<void(SQLite::Database&)>>
        part_writes_;
    std::vector<ExchangeRow> exchanges_; // (a deque would allocate each: they are large)
    std::size_t exchange_bytes_ = 0;
};

// Inserts a new campaign's row in db's open transaction; its id, which the
// database hands out once only.
std::int64_t insert_campaign(SQLite::Database& db, const CampaignSummary& campaign);

} // namespace tqc
