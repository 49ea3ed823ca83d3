/*
 * Reads a controller database through its own read-only connection and turns the rows into the
 * campaign and client structures, and the JSON, that the farm and `report` show. StoreView::open
 * checks that the file exists and has the campaigns and clients tables. Each public StoreView
 * reader runs a private one inside reading(), so any SQLite or parse exception becomes a failed
 * Result carrying the path. Every campaign row goes through campaign_columns and summary_from_row,
 * so the column list and the indexes read there must change together. The free functions take any
 * Database, so the store's own writer connection uses them too.
 */
#include "controller/store/queries.h"

#include "controller/findings/findings_db.h"
#include "controller/versions.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tqc {

namespace {

// The column order is the index order summary_from_row reads, from id at 0 to rerun_of at 9;
// callers append their own WHERE or ORDER BY.
constexpr char campaign_columns[] =
    "SELECT id, state, plan, started, ended, total, completed, failed, stopped, rerun_of"
    " FROM campaigns";

// A state or outcome as the database names it; a name this controller
// never writes makes the read fail rather than show something else.
template <typename E> E stored(const std::string& name) {
    // A name that parse does not recognise throws, and reading() turns that into a failed read.
    if (auto value = parse<E>(name)) {
        return *value;
    }
    throw std::runtime_error("unknown name in the database: '" + name + "'");
}

CampaignSummary summary_from_row(SQLite::Statement& q) {
    CampaignSummary c;
    c.id = q.getColumn(0).getInt64();
    c.state = stored<CampaignState>(q.getColumn(1).getString());
    // Exceptions are off, so malformed plan text does not throw here; when plan_from_json yields
    // nothing, c.plan keeps its default.
    auto plan = plan_from_json(nlohmann::json::parse(q.getColumn(2).getString(), nullptr, false));
    if (plan) {
        c.plan = *plan;
    }
    c.started = q.getColumn(3).getDouble();
    // A NULL ended or rerun_of leaves that field at its default.
    if (!q.getColumn(4).isNull()) {
        c.ended = q.getColumn(4).getDouble();
    }
    c.total = q.getColumn(5).getInt();
    c.completed = q.getColumn(6).getInt();
    c.failed = q.getColumn(7).getInt();
    c.stopped = q.getColumn(8).getInt();
    if (!q.getColumn(9).isNull()) {
        c.rerun_of = q.getColumn(9).getInt64();
    }
    return c;
}

} // namespace

std::vector<CampaignClient> read_campaign_clients(SQLite::Database& db, std::int64_t campaign,
                                                  const std::string* client) {
    std::vector<CampaignClient> clients;
    // The client filter adds a second placeholder only when client is given, so the bind of
    // parameter 2 below must follow the same condition.
    SQLite::Statement parts(
        db, std::string("SELECT client_id, host, address, kov_version, compiling_date,"
                        " engine_version, exit_code, ended, collected, duration_s, completed,"
                        " scan_s, outcome FROM campaign_clients WHERE campaign_id = ?") +
                (client ? " AND client_id = ?" : "") + " ORDER BY position");
    // Prepared once and reused for every part: each client rebinds it, and reset() afterwards lets
    // the next client run it again.
    SQLite::Statement steps(db, "SELECT step, outcome, text FROM outcomes WHERE campaign_id = ?"
                                " AND client_id = ? ORDER BY position");
    parts.bind(1, campaign);
    if (client) {
        parts.bind(2, *client);
    }
    while (parts.executeStep()) {
        CampaignClient c;
        c.info = {parts.getColumn(0).getString(), parts.getColumn(1).getString(),
                  parts.getColumn(2).getString(), parts.getColumn(3).getString(),
                  parts.getColumn(4).getString(), parts.getColumn(5).getString()};
        if (!parts.getColumn(6).isNull()) {
            c.exit_code = parts.getColumn(6).getInt();
        }
        // ended and completed are stored as integers, and any nonzero value is true.
        c.ended = parts.getColumn(7).getInt() != 0;
        // collected holds a JSON array of paths; text that does not parse, or entries that are not
        // strings, are skipped rather than failing the read.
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
        if (!parts.getColumn(11).isNull()) {
            c.scan_s = parts.getColumn(11).getDouble();
        }
        if (!parts.getColumn(12).isNull()) {
            c.outcome = stored<ClientOutcome>(parts.getColumn(12).getString());
        }
        steps.bind(1, campaign);
        steps.bind(2, c.info.id);
        while (steps.executeStep()) {
            c.steps.push_back({stored<Step>(steps.getColumn(0).getString()),
                               stored<Outcome>(steps.getColumn(1).getString()),
                               steps.getColumn(2).getString()});
        }
        // Without the reset, the next client's executeStep would continue this finished statement
        // instead of running it with the new bindings.
        steps.reset();
        clients.push_back(std::move(c));
    }
    return clients;
}

std::vector<CampaignSummary> read_campaigns(SQLite::Database& db) {
    std::vector<CampaignSummary> out;
    // The findings counts come from a separate query keyed by campaign id; a campaign without an
    // entry keeps its default findings.
    const auto findings = read_campaign_counts(db);
    SQLite::Statement q(db, std::string(campaign_columns) + " ORDER BY id DESC");
    while (q.executeStep()) {
        out.push_back(summary_from_row(q));
        if (auto it = findings.find(out.back().id); it != findings.end()) {
            out.back().findings = it->second;
        }
    }
    return out;
}

Result<StoreView> StoreView::open(const std::string& path) {
    // Checking first reports a missing file with the system's message, for example "PATH: No such
    // file or directory", instead of SQLite's.
    if (::access(path.c_str(), F_OK) != 0) {
        return fail(path + ": " + std::strerror(errno));
    }
    try {
        StoreView view;
        view.path_ = path;
        view.db_ = std::make_shared<SQLite::Database>(path, SQLite::OPEN_READONLY);
        // Waits up to five seconds while another connection holds a lock, rather than failing at
        // once.
        view.db_->setBusyTimeout(5000);
        // Only the presence of these two tables is checked here, not the schema version.
        if (!view.db_->tableExists("campaigns") || !view.db_->tableExists("clients")) {
            return fail(path + ": not a tq_controller database");
        }
        return view;
    } catch (const std::exception& e) {
        return fail(path + ": " + e.what());
    }
}

// The only place where read failures are caught, so every public reader reports them in the same
// "PATH: reason" form.
template <typename F> auto StoreView::reading(F f) -> Result<decltype(f())> {
    try {
        return f();
    } catch (const std::exception& e) {
        return fail(path_ + ": " + e.what());
    }
}

Result<std::optional<nlohmann::json>> StoreView::client_history(const HistoryQuery& query) {
    return reading([this, &query] { return read_client_history(*db_, query); });
}

Result<nlohmann::json> StoreView::clients() {
    return reading([this] { return read_clients(); });
}

Result<nlohmann::json> StoreView::campaigns() {
    return reading([this] { return read_campaigns_json(); });
}

Result<std::optional<nlohmann::json>> StoreView::campaign(std::int64_t id) {
    return reading([this, id] { return read_campaign(id); });
}

nlohmann::json StoreView::read_clients() {
    std::vector<ClientInfo> infos;
    std::vector<double> seen;
    SQLite::Statement q(*db_, "SELECT id, host, address, kov_version, compiling_date,"
                              " engine_version, last_seen FROM clients ORDER BY id");
    while (q.executeStep()) {
        infos.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                         q.getColumn(2).getString(), q.getColumn(3).getString(),
                         q.getColumn(4).getString(), q.getColumn(5).getString()});
        seen.push_back(q.getColumn(6).getDouble());
    }
    // Every client is noted before any JSON is built, so newest.of has seen the whole set when
    // put_outdated runs for each one.
    NewestVersions newest;
    for (const ClientInfo& i : infos) {
        newest.note(i);
    }
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t k = 0; k < infos.size(); ++k) {
        nlohmann::json j = client_info_json(infos[k]);
        // These fields come from stored rows only, so every client is shown disconnected and idle,
        // with no step.
        j["connected"] = false;
        j["last_seen"] = seen[k];
        j["state"] = to_string(ClientState::idle);
        j["step"] = "";
        put_outdated(j, newest.of(infos[k]));
        out.push_back(std::move(j));
    }
    return out;
}

nlohmann::json StoreView::read_campaigns_json() {
    nlohmann::json out = nlohmann::json::array();
    for (const CampaignSummary& c : read_campaigns(*db_)) {
        out.push_back(to_json(c));
    }
    return out;
}

std::optional<CampaignSummary> read_campaign_summary(SQLite::Database& db, std::int64_t id) {
    SQLite::Statement q(db, std::string(campaign_columns) + " WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) {
        return std::nullopt;
    }
    return summary_from_row(q);
}

std::optional<nlohmann::json> StoreView::read_campaign(std::int64_t id) {
    std::optional<CampaignSummary> found = read_campaign_summary(*db_, id);
    if (!found) {
        return std::nullopt;
    }
    CampaignSummary& summary = *found;
    const auto reports = read_reports(*db_, id);
    // The counts are asked for this one id, so the first entry, when there is one, is this
    // campaign's.
    if (auto counts = read_campaign_counts(*db_, id); !counts.empty()) {
        summary.findings = counts.begin()->second;
    }
    nlohmann::json j = to_json(summary);
    std::vector<CampaignClient> clients = read_campaign_clients(*db_, id);
    for (CampaignClient& c : clients) {
        // Derived from the campaign's state: any state but running marks every part finished.
        c.finished = summary.state != CampaignState::running;
        if (auto it = reports.find(c.info.id); it != reports.end()) {
            c.report = it->second;
        }
    }
    j["clients"] = campaign_clients_json(clients);
    return j;
}

} // namespace tqc
