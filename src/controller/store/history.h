// One machine's history in the database: its campaigns, newest first, each
// with what its part came to, its scan time beside the campaign's median,
// the versions it ran and what its scanner flagged; and its versions over
// time. Read on a read-only connection; a machine that left the farm's
// list keeps it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace SQLite {
class Database;
}

namespace tqc {

struct HistoryQuery {
    std::string client; // its id, "host|address"
    std::int64_t offset = 0;
    std::int64_t limit = 50;
};
inline constexpr std::int64_t max_history_limit = 500;

// {"client": Client JSON as last seen with "first_seen" and "last_seen",
// "total", "offset", "limit", "campaigns": [...], "versions": [...]};
// nullopt when the database never saw that client.
std::optional<nlohmann::json> read_client_history(SQLite::Database& db, const HistoryQuery& query);

} // namespace tqc
