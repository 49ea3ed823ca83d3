// Text tables of what the farm holds: a campaign's result per client (the
// summary of `run`, `report --campaign N`), the clients and the campaigns of
// a database (`report`). They read the same JSON shapes as the API.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tqc {

// A table with a header row; columns as wide as their widest cell.
std::string format_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

// Per client: host, address, definitions (version and date), engine, each
// step's outcome, the scanner's exit code (or "ended"), collected files and
// duration; then the texts of the steps that did not go well, and a verdict.
std::string campaign_table(const nlohmann::json& campaign);
std::string clients_table(const nlohmann::json& clients);
std::string campaigns_table(const nlohmann::json& campaigns);
// "full update, scan 1104 (9 tests), collect 1 file"
std::string plan_text(const nlohmann::json& plan);
// A campaign's counts: "7 of 8 COMPLETED, 0 failed, 1 stopped" (the
// stopped ones only when there are any).
std::string counts_text(const nlohmann::json& campaign, const std::string& completed);
// A local time "2024-03-01 12:00:05" from unix seconds.
std::string local_time(double unix_seconds);

} // namespace tqc
