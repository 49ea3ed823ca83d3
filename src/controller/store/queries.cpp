#include "controller/store/queries.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

namespace tqc {

namespace {

constexpr char campaign_columns[] =
    "SELECT id, state, plan, started, ended, total, completed, failed FROM campaigns";

CampaignSummary summary_from_row(SQLite::Statement& q) {
    CampaignSummary c;
    c.id = q.getColumn(0).getInt64();
    c.state = q.getColumn(1).getString();
    auto plan = plan_from_json(nlohmann::json::parse(q.getColumn(2).getString(), nullptr, false));
    if (auto* p = std::get_if<Plan>(&plan)) {
        c.plan = *p;
    }
    c.started = q.getColumn(3).getDouble();
    if (!q.getColumn(4).isNull()) {
        c.ended = q.getColumn(4).getDouble();
    }
    c.total = q.getColumn(5).getInt();
    c.completed = q.getColumn(6).getInt();
    c.failed = q.getColumn(7).getInt();
    return c;
}

} // namespace

std::vector<CampaignSummary> read_campaigns(SQLite::Database& db) {
    std::vector<CampaignSummary> out;
    SQLite::Statement q(db, std::string(campaign_columns) + " ORDER BY id DESC");
    while (q.executeStep()) {
        out.push_back(summary_from_row(q));
    }
    return out;
}

std::optional<StoreView> StoreView::open(const std::string& path, std::string* error) {
    if (::access(path.c_str(), F_OK) != 0) {
        *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    try {
        StoreView view;
        view.db = std::make_shared<SQLite::Database>(path, SQLite::OPEN_READONLY);
        view.db->setBusyTimeout(5000);
        if (!view.db->tableExists("campaigns") || !view.db->tableExists("clients")) {
            *error = path + ": not a tq_controller database";
            return std::nullopt;
        }
        return view;
    } catch (const std::exception& e) {
        *error = path + ": " + e.what();
        return std::nullopt;
    }
}

nlohmann::json StoreView::clients() {
    std::vector<ClientInfo> infos;
    std::vector<double> seen;
    SQLite::Statement q(*db, "SELECT id, host, address, kov_version, compiling_date,"
                             " engine_version, last_seen FROM clients ORDER BY id");
    while (q.executeStep()) {
        infos.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                         q.getColumn(2).getString(), q.getColumn(3).getString(),
                         q.getColumn(4).getString(), q.getColumn(5).getString()});
        seen.push_back(q.getColumn(6).getDouble());
    }
    ClientInfo newest;
    for (const ClientInfo& i : infos) {
        if (compare_versions(i.kov_version, newest.kov_version) > 0) {
            newest.kov_version = i.kov_version;
        }
        if (compare_versions(i.engine_version, newest.engine_version) > 0) {
            newest.engine_version = i.engine_version;
        }
    }
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t k = 0; k < infos.size(); ++k) {
        nlohmann::json j = client_info_json(infos[k]);
        j["connected"] = false;
        j["last_seen"] = seen[k];
        j["state"] = "idle";
        j["step"] = "";
        j["outdated"] = compare_versions(infos[k].kov_version, newest.kov_version) < 0 ||
                        compare_versions(infos[k].engine_version, newest.engine_version) < 0;
        out.push_back(std::move(j));
    }
    return out;
}

nlohmann::json StoreView::campaigns() {
    nlohmann::json out = nlohmann::json::array();
    SQLite::Statement q(*db, std::string(campaign_columns) + " ORDER BY id DESC");
    while (q.executeStep()) {
        out.push_back(to_json(summary_from_row(q)));
    }
    return out;
}

std::optional<nlohmann::json> StoreView::campaign(std::int64_t id) {
    SQLite::Statement q(*db, std::string(campaign_columns) + " WHERE id = ?");
    q.bind(1, static_cast<std::int64_t>(id));
    if (!q.executeStep()) {
        return std::nullopt;
    }
    nlohmann::json j = to_json(summary_from_row(q));
    nlohmann::json clients = nlohmann::json::array();
    SQLite::Statement parts(
        *db, "SELECT client_id, host, address, kov_version, compiling_date, engine_version,"
             " exit_code, ended, collected, duration_s, completed FROM campaign_clients"
             " WHERE campaign_id = ? ORDER BY position");
    SQLite::Statement steps(*db, "SELECT step, outcome, text FROM outcomes WHERE campaign_id = ?"
                                 " AND client_id = ? ORDER BY position");
    parts.bind(1, static_cast<std::int64_t>(id));
    while (parts.executeStep()) {
        CampaignClient c;
        c.info = {parts.getColumn(0).getString(), parts.getColumn(1).getString(),
                  parts.getColumn(2).getString(), parts.getColumn(3).getString(),
                  parts.getColumn(4).getString(), parts.getColumn(5).getString()};
        if (!parts.getColumn(6).isNull()) {
            c.exit_code = parts.getColumn(6).getInt();
        }
        c.ended = parts.getColumn(7).getInt() != 0;
        auto collected = nlohmann::json::parse(parts.getColumn(8).getString(), nullptr, false);
        if (collected.is_array()) {
            for (const auto& path : collected) {
                if (path.is_string()) {
                    c.collected.push_back(path.get<std::string>());
                }
            }
        }
        c.duration_s = parts.getColumn(9).getDouble();
        c.completed = parts.getColumn(10).getInt() != 0;
        steps.bind(1, static_cast<std::int64_t>(id));
        steps.bind(2, c.info.id);
        while (steps.executeStep()) {
            c.steps.push_back({steps.getColumn(0).getString(), steps.getColumn(1).getString(),
                               steps.getColumn(2).getString()});
        }
        steps.reset();
        clients.push_back(to_json(c));
    }
    j["clients"] = std::move(clients);
    return j;
}

} // namespace tqc
