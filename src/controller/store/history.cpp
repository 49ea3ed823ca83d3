/*
 * Builds one client's history as JSON from the database. read_client_history reads the client's
 * row, counts its parts, takes one page of its campaign ids newest first, and turns each into a
 * row of the client's part, its report and the campaign's median scan time; it then adds the runs
 * of unchanged versions across all of that client's campaigns. Each helper prepares its own
 * statements on the connection it is given, and a campaign whose summary cannot be read is left
 * out of the page.
 */
#include "controller/store/history.h"

#include "controller/findings/findings_db.h"
#include "controller/model.h"
#include "controller/store/queries.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <vector>

namespace tqc {

namespace {

nlohmann::json optional_number(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::optional<nlohmann::json> client_row(SQLite::Database& db, const std::string& id) {
    SQLite::Statement q(db, "SELECT id, host, address, kov_version, compiling_date,"
                            " engine_version, first_seen, last_seen FROM clients WHERE id = ?");
    q.bind(1, id);
    // No row means the database never saw this id, which read_client_history passes on as nullopt.
    if (!q.executeStep()) {
        return std::nullopt;
    }
    // The first six columns form the ClientInfo that client_info_json renders; the two sighting
    // times are added to its result.
    nlohmann::json j = client_info_json({q.getColumn(0).getString(), q.getColumn(1).getString(),
                                         q.getColumn(2).getString(), q.getColumn(3).getString(),
                                         q.getColumn(4).getString(), q.getColumn(5).getString()});
    j["first_seen"] = q.getColumn(6).getDouble();
    j["last_seen"] = q.getColumn(7).getDouble();
    return j;
}

// The median scan time of a campaign's clients.
std::optional<double> campaign_scan_median(SQLite::Database& db, std::int64_t campaign) {
    // Parts with no scan time are left out, so only measured scans count toward the median.
    SQLite::Statement q(db, "SELECT scan_s FROM campaign_clients WHERE campaign_id = ?"
                            " AND scan_s IS NOT NULL");
    q.bind(1, campaign);
    std::vector<double> scans;
    while (q.executeStep()) {
        scans.push_back(q.getColumn(0).getDouble());
    }
    return median(std::move(scans));
}

// The machine's part in one campaign, as a history row.
nlohmann::json history_row(SQLite::Database& db, const CampaignSummary& campaign,
                           const std::string& client) {
    std::vector<CampaignClient> parts = read_campaign_clients(db, campaign.id, &client);
    // A campaign with no stored part for this client still gets a row, built from a default part.
    CampaignClient part = parts.empty() ? CampaignClient{} : std::move(parts.front());
    // finished follows the campaign's state, not the part: every state other than running counts
    // as finished.
    part.finished = campaign.state != CampaignState::running;
    const auto reports = read_reports(db, campaign.id, &client);
    if (auto it = reports.find(client); it != reports.end()) {
        part.report = it->second;
    }
    nlohmann::json row = to_json(part);
    // The client's identity is dropped from each row, since the history's top-level client object
    // carries it.
    row.erase("id");
    row.erase("host");
    row.erase("address");
    row["campaign"] = campaign.id;
    row["campaign_state"] = to_string(campaign.state);
    row["started"] = campaign.started;
    row["ended"] = campaign.ended ? nlohmann::json(*campaign.ended) : nlohmann::json(nullptr);
    row["scan_median_s"] = optional_number(campaign_scan_median(db, campaign.id));
    return row;
}

// The versions the machine ran, a row for each change, newest first: the
// versions, the first and last campaign with them and when they started.
nlohmann::json versions_over_time(SQLite::Database& db, const std::string& client) {
    // Ascending campaign id, so spans are built oldest first and reversed at the end.
    SQLite::Statement q(db,
                        "SELECT p.campaign_id, c.started, p.kov_version, p.compiling_date,"
                        " p.engine_version FROM campaign_clients p JOIN campaigns c"
                        " ON c.id = p.campaign_id WHERE p.client_id = ? ORDER BY p.campaign_id");
    q.bind(1, client);
    nlohmann::json spans = nlohmann::json::array();
    while (q.executeStep()) {
        const std::string kov = q.getColumn(2).getString();
        const std::string date = q.getColumn(3).getString();
        const std::string engine = q.getColumn(4).getString();
        // A row with the same three versions as the last span extends it; any change opens a new
        // span, so versions A, B, A give three spans, not two.
        if (!spans.empty() && spans.back()["kov_version"] == kov &&
            spans.back()["compiling_date"] == date && spans.back()["engine_version"] == engine) {
            spans.back()["last_campaign"] = q.getColumn(0).getInt64();
            spans.back()["last_started"] = q.getColumn(1).getDouble();
            spans.back()["campaigns"] = spans.back()["campaigns"].get<int>() + 1;
            continue;
        }
        spans.push_back({{"kov_version", kov},
                         {"compiling_date", date},
                         {"engine_version", engine},
                         {"first_campaign", q.getColumn(0).getInt64()},
                         {"first_started", q.getColumn(1).getDouble()},
                         {"last_campaign", q.getColumn(0).getInt64()},
                         {"last_started", q.getColumn(1).getDouble()},
                         {"campaigns", 1}});
    }
    nlohmann::json newest_first = nlohmann::json::array();
    // Reversed so the newest span comes first.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        newest_first.push_back(std::move(*it));
    }
    return newest_first;
}

} // namespace

std::optional<nlohmann::json> read_client_history(SQLite::Database& db, const HistoryQuery& query) {
    auto client = client_row(db, query.client);
    if (!client) {
        return std::nullopt;
    }
    SQLite::Statement count(db, "SELECT count(*) FROM campaign_clients WHERE client_id = ?");
    count.bind(1, query.client);
    count.executeStep();
    // The total counts all of the client's parts, not just this page.
    const std::int64_t total = count.getColumn(0).getInt64();

    SQLite::Statement ids(db, "SELECT campaign_id FROM campaign_clients WHERE client_id = ?"
                              " ORDER BY campaign_id DESC LIMIT ? OFFSET ?");
    ids.bind(1, query.client);
    // With offset 50 and limit 50 the page holds the 51st to 100th newest campaigns.
    ids.bind(2, query.limit);
    ids.bind(3, query.offset);
    std::vector<std::int64_t> page;
    while (ids.executeStep()) {
        page.push_back(ids.getColumn(0).getInt64());
    }
    nlohmann::json rows = nlohmann::json::array();
    for (std::int64_t id : page) {
        // A campaign whose summary cannot be read is skipped, so a page can hold fewer rows than
        // ids while total still counts it.
        if (auto campaign = read_campaign_summary(db, id)) {
            rows.push_back(history_row(db, *campaign, query.client));
        }
    }
    return nlohmann::json{
        {"client", std::move(*client)}, {"total", total},
        {"offset", query.offset},       {"limit", query.limit},
        {"campaigns", std::move(rows)}, {"versions", versions_over_time(db, query.client)}};
}

} // namespace tqc
