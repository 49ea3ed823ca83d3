// Reading a database: `report`, and the campaigns of earlier runs that the
// farm shows. Each StoreView opens its own read-only connection, so readers
// never wait for the store's writer thread.
#pragma once

#include "controller/model.h"
#include "controller/result.h"
#include "controller/store/history.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace tqc {

// Every campaign of a database, newest first.
std::vector<CampaignSummary> read_campaigns(SQLite::Database& db);
// One campaign's row, without its findings counts.
std::optional<CampaignSummary> read_campaign_summary(SQLite::Database& db, std::int64_t id);
// A campaign's client parts in order (only `client`'s when given), with
// their step outcomes; without their findings reports, and not `finished`
// (the campaign's state tells).
std::vector<CampaignClient> read_campaign_clients(SQLite::Database& db, std::int64_t campaign,
                                                  const std::string* client = nullptr);

class StoreView {
  public:
    static Result<StoreView> open(const std::string& path);

    // Client JSON, as last seen (never connected).
    Result<nlohmann::json> clients();
    // Campaign JSON without clients, newest first.
    Result<nlohmann::json> campaigns();
    // Campaign JSON with clients; nullopt when the database has no such
    // campaign. A database that cannot be read is an error, never "none".
    Result<std::optional<nlohmann::json>> campaign(std::int64_t id);
    // One machine's history (store/history.h); nullopt: never seen.
    Result<std::optional<nlohmann::json>> client_history(const HistoryQuery& query);

  private:
    // f's result, or the database's failure as "PATH: what went wrong".
    template <typename F> auto reading(F f) -> Result<decltype(f())>;
    nlohmann::json read_clients();
    nlohmann::json read_campaigns_json();
    std::optional<nlohmann::json> read_campaign(std::int64_t id);

    std::string path_;
    std::shared_ptr<SQLite::Database> db_;
};

} // namespace tqc
