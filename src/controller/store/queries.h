// Reading a database: `report`, and the campaigns of earlier runs that the
// farm shows. Each StoreView opens its own read-only connection, so readers
// never wait for the store's writer thread.
#pragma once

#include "controller/model.h"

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

struct StoreView {
    static std::optional<StoreView> open(const std::string& path, std::string* error);
    nlohmann::json clients();   // Client JSON, as last seen (never connected)
    nlohmann::json campaigns(); // Campaign JSON without clients, newest first
    std::optional<nlohmann::json> campaign(std::int64_t id); // with clients

    std::shared_ptr<SQLite::Database> db;
};

} // namespace tqc
