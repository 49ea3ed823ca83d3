// The findings in the database: the tables, writing one client's findings
// of a campaign, finding its baseline, and reading them back for the
// operator (per campaign, filtered and paged, by definitions version).
// Written on the store's writer thread; read on read-only connections.
#pragma once

#include "controller/findings/finding.h"
#include "controller/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace tqc {

// The tables are made by the store's migrations (store/migrations.cpp).

// Whether the database has the findings tables (a database of an older
// controller has none: no findings).
bool has_findings(SQLite::Database& db);

// One client's findings of a campaign with what its report gave; a repeated
// step replaces the earlier ones.
void write_findings(SQLite::Database& db, std::int64_t campaign, const ClientInfo& client,
                    const ReportInfo& report, const std::vector<Finding>& findings);

// The scan that a client's findings are compared with: the newest older
// definitions version with a read report on that machine before campaign
// (or the version wanted), its latest campaign.
struct Baseline {
    std::int64_t campaign = 0;
    std::string version;
    std::vector<Flag> flags; // what it flagged (new and known)
};
std::optional<Baseline> find_baseline(SQLite::Database& db, const std::string& client,
                                      std::int64_t campaign, const std::string& kov_version,
                                      const std::optional<std::string>& wanted);

// Of a client's new findings in campaign (by index), those that send no
// alert (see Finding::quiet): flagged under the same definitions version
// in an earlier campaign, or given a verdict. Findings without a content
// are matched by nothing.
std::vector<std::size_t> quiet_findings(SQLite::Database& db, std::int64_t campaign,
                                        const std::string& kov_version,
                                        const std::vector<Finding>& findings);

// Reading back.
struct FindingsQuery {
    std::optional<std::int64_t> campaign;
    std::optional<FindingState> state;
    std::optional<std::string> version; // definitions
    std::int64_t offset = 0;
    std::int64_t limit = 1000;
};
struct FindingsPage {
    std::int64_t total = 0; // matching, before paging
    std::vector<Finding> findings;
};
// New first, then known, then gone; by detection and path.
FindingsPage read_findings(SQLite::Database& db, const FindingsQuery& query);
// Every finding of a campaign in the database at path (read-only).
Result<std::vector<Finding>> load_findings(const std::string& db_path, std::int64_t campaign);
// Counts per campaign (of one campaign only, when given).
std::map<std::int64_t, FindingCounts>
read_campaign_counts(SQLite::Database& db, std::optional<std::int64_t> campaign = std::nullopt);
// What the findings step made of each client's report in a campaign (of
// `client`'s only, when given).
std::map<std::string, ReportInfo> read_reports(SQLite::Database& db, std::int64_t campaign,
                                               const std::string* client = nullptr);

// The false positives of one definitions version across the farm.
struct VersionFindings {
    std::string version;
    std::string newest_date; // compiling date
    int campaigns = 0;
    int machines = 0;
    int files = 0; // distinct contents (paths where unknown)
    FindingCounts counts;
};
// Newest version first.
std::vector<VersionFindings> read_versions(SQLite::Database& db);
nlohmann::json to_json(const VersionFindings& v);

} // namespace tqc
