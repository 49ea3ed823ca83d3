/*
 * Reads and writes the findings tables through SQLiteCpp. write_findings replaces one client's
 * report and findings for a campaign. find_baseline and quiet_findings look at earlier campaigns
 * while a step classifies. The read functions feed pages, counts, reports and version summaries.
 * Each reader first checks that both findings tables exist and returns empty if not; states are
 * stored by their to_string names and read back through stored_state.
 */
#include "controller/findings/findings_db.h"

#include "controller/store/sqlite_bind.h"
#include "controller/versions.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <stdexcept>

namespace tqc {

namespace {

// The column order matters: finding_from_row reads these by index, 0 to 14.
constexpr char finding_columns[] =
    "SELECT campaign_id, client_id, host, address, kov_version, compiling_date, engine_version,"
    " path, name, sha256, size, state, baseline, sample, note FROM findings";
// New findings first: they are what the operator looks for.
constexpr char state_order[] = "CASE state WHEN 'new' THEN 0 WHEN 'known' THEN 1 ELSE 2 END";

// A NULL column becomes nullopt, so an unknown hash or size stays absent rather than becoming
// empty or zero.
std::optional<std::string> optional_text(const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
}
std::optional<std::int64_t> optional_int(const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<std::int64_t>(c.getInt64());
}

// A row with an unknown state name throws, which fails the whole read rather than guessing a
// state.
FindingState stored_state(const std::string& name) {
    if (auto state = parse<FindingState>(name)) {
        return *state;
    }
    throw std::runtime_error("unknown finding state in the database: '" + name + "'");
}

Finding finding_from_row(SQLite::Statement& q) {
    Finding f;
    f.campaign = q.getColumn(0).getInt64();
    // The six client columns fill ClientInfo in aggregate order, so its members must stay in the
    // order of these columns.
    f.client = {q.getColumn(1).getString(), q.getColumn(2).getString(), q.getColumn(3).getString(),
                q.getColumn(4).getString(), q.getColumn(5).getString(), q.getColumn(6).getString()};
    f.path = q.getColumn(7).getString();
    f.name = q.getColumn(8).getString();
    f.sha256 = optional_text(q.getColumn(9));
    f.size = optional_int(q.getColumn(10));
    f.state = stored_state(q.getColumn(11).getString());
    f.baseline = optional_text(q.getColumn(12));
    f.sample = optional_text(q.getColumn(13));
    f.note = q.getColumn(14).getString();
    return f;
}

} // namespace

// Both tables must exist; a database with only one of them reads as having no findings.
bool has_findings(SQLite::Database& db) {
    return db.tableExists("findings") && db.tableExists("finding_reports");
}

void write_findings(SQLite::Database& db, std::int64_t campaign, const ClientInfo& client,
                    const ReportInfo& report, const std::vector<Finding>& findings) {
    // Deleting first means that writing the same campaign and client again replaces their findings
    // instead of adding to them.
    SQLite::Statement forget(db, "DELETE FROM findings WHERE campaign_id = ? AND client_id = ?");
    forget.bind(1, campaign);
    forget.bind(2, client.id);
    forget.exec();
    SQLite::Statement r(db, "INSERT OR REPLACE INTO finding_reports (campaign_id, client_id,"
                            " kov_version, compiling_date, path, read, bytes, lines, flagged,"
                            " unmatched, first_unmatched, notes, baseline, baseline_campaign)"
                            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    r.bind(1, campaign);
    r.bind(2, client.id);
    r.bind(3, client.kov_version);
    r.bind(4, client.compiling_date);
    r.bind(5, report.path);
    // read is stored as 1 or 0; an absent baseline or baseline_campaign is stored as NULL.
    r.bind(6, report.read ? 1 : 0);
    r.bind(7, report.bytes);
    r.bind(8, report.lines);
    r.bind(9, report.flagged);
    r.bind(10, report.unmatched);
    r.bind(11, report.first_unmatched);
    r.bind(12, report.notes);
    bind_optional(r, 13, report.baseline);
    bind_optional(r, 14, report.baseline_campaign);
    r.exec();
    SQLite::Statement add(
        db, "INSERT INTO findings (campaign_id, client_id, host, address, kov_version,"
            " compiling_date, engine_version, path, name, sha256, size, state, baseline, sample,"
            " note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // One prepared statement serves every row; reset and clearBindings after each row keep one
    // finding's values out of the next.
    for (const Finding& f : findings) {
        add.bind(1, f.campaign);
        add.bind(2, f.client.id);
        add.bind(3, f.client.host);
        add.bind(4, f.client.address);
        add.bind(5, f.client.kov_version);
        add.bind(6, f.client.compiling_date);
        add.bind(7, f.client.engine_version);
        add.bind(8, f.path);
        add.bind(9, f.name);
        bind_optional(add, 10, f.sha256);
        bind_optional(add, 11, f.size);
        add.bind(12, to_string(f.state));
        bind_optional(add, 13, f.baseline);
        bind_optional(add, 14, f.sample);
        add.bind(15, f.note);
        add.exec();
        add.reset();
        add.clearBindings();
    }
}

// Without wanted, picks the newest read report whose version ranks below kov_version; with wanted,
// picks one of exactly that version. Only campaigns before this one count, and only reports that
// were read. E.g. at 5.2 with reports of 5.2, 5.1 and 5.0, the baseline is 5.1.
std::optional<Baseline> find_baseline(SQLite::Database& db, const std::string& client,
                                      std::int64_t campaign, const std::string& kov_version,
                                      const std::optional<std::string>& wanted) {
    if (!has_findings(db)) {
        return std::nullopt;
    }
    SQLite::Statement q(db, "SELECT campaign_id, kov_version FROM finding_reports"
                            " WHERE client_id = ? AND read = 1 AND campaign_id < ?"
                            " ORDER BY campaign_id DESC");
    q.bind(1, client);
    q.bind(2, campaign);
    std::optional<Baseline> best;
    while (q.executeStep()) {
        std::string version = q.getColumn(1).getString();
        // Without wanted, a report with an empty version never fits.
        bool fits = wanted ? version == *wanted
                           : !version.empty() && compare_versions(version, kov_version) < 0;
        // The newest such version; of it, the latest campaign (rows come
        // newest campaign first).
        if (fits && (!best || compare_versions(version, best->version) > 0)) {
            best = Baseline{q.getColumn(0).getInt64(), version, {}};
        }
    }
    // With no fitting report there is no baseline, even if earlier findings exist.
    if (!best) {
        return std::nullopt;
    }
    // Gone rows of the baseline campaign are left out, so a file that was gone then and flagged
    // again now counts as new.
    SQLite::Statement flags(db, "SELECT path, name, sha256, size FROM findings"
                                " WHERE campaign_id = ? AND client_id = ? AND state != 'gone'");
    flags.bind(1, best->campaign);
    flags.bind(2, client);
    while (flags.executeStep()) {
        best->flags.push_back({flags.getColumn(0).getString(), flags.getColumn(1).getString(),
                               optional_text(flags.getColumn(2)),
                               optional_int(flags.getColumn(3))});
    }
    return best;
}

// Returns indices into findings of the new findings with a hash that need no alert. A finding is
// quiet when an earlier campaign flagged the same hash and detection on the same kov_version and
// the row is not gone, or else when triage has a verdict other than open. Known findings and those
// without a hash are never returned.
std::vector<std::size_t> quiet_findings(SQLite::Database& db, std::int64_t campaign,
                                        const std::string& kov_version,
                                        const std::vector<Finding>& findings) {
    std::vector<std::size_t> out;
    if (!has_findings(db)) {
        return out;
    }
    SQLite::Statement earlier(db, "SELECT 1 FROM findings WHERE sha256 = ? AND name = ?"
                                  " AND kov_version = ? AND campaign_id < ? AND state != 'gone'"
                                  " LIMIT 1");
    // The triage table is optional; without it only the earlier-campaign check applies.
    std::optional<SQLite::Statement> verdict;
    if (db.tableExists("triage")) {
        verdict.emplace(db, "SELECT verdict FROM triage WHERE sha256 = ? AND detection = ?"
                            " ORDER BY id DESC LIMIT 1");
    }
    for (std::size_t k = 0; k < findings.size(); ++k) {
        const Finding& f = findings[k];
        if (f.state != FindingState::fresh || !f.sha256) {
            continue;
        }
        earlier.bind(1, *f.sha256);
        earlier.bind(2, f.name);
        earlier.bind(3, kov_version);
        earlier.bind(4, campaign);
        // Any row is enough; reset lets the statement be bound again for the next finding.
        bool quiet = earlier.executeStep();
        earlier.reset();
        if (!quiet && verdict) {
            verdict->bind(1, *f.sha256);
            verdict->bind(2, f.name);
            // Only the latest verdict counts, the one with the highest id; with no verdict the
            // finding is not quiet.
            quiet = verdict->executeStep() && verdict->getColumn(0).getString() != "open";
            verdict->reset();
        }
        if (quiet) {
            out.push_back(k);
        }
    }
    return out;
}

// One WHERE clause, built from the filters the query sets, serves both the total and the page. So
// total counts every match, while findings holds at most limit rows starting at offset.
FindingsPage read_findings(SQLite::Database& db, const FindingsQuery& query) {
    FindingsPage page;
    if (!has_findings(db)) {
        return page;
    }
    // WHERE 1 lets each filter be appended with AND; a named parameter is bound only when its
    // clause is present.
    std::string where = " WHERE 1";
    if (query.campaign) {
        where += " AND campaign_id = :campaign";
    }
    if (query.state) {
        where += " AND state = :state";
    }
    if (query.version) {
        where += " AND kov_version = :version";
    }
    auto bind = [&](SQLite::Statement& s) {
        if (query.campaign) {
            s.bind(":campaign", *query.campaign);
        }
        if (query.state) {
            s.bind(":state", to_string(*query.state));
        }
        if (query.version) {
            s.bind(":version", *query.version);
        }
    };
    SQLite::Statement count(db, "SELECT count(*) FROM findings" + where);
    bind(count);
    count.executeStep();
    page.total = count.getColumn(0).getInt64();
    // Newest campaign first, then new, known and gone, then name, path and client, so the order
    // stays stable across pages.
    SQLite::Statement q(db, std::string(finding_columns) + where + " ORDER BY campaign_id DESC, " +
                                state_order +
                                ", name, path, client_id LIMIT :limit OFFSET :offset");
    bind(q);
    q.bind(":limit", query.limit);
    q.bind(":offset", query.offset);
    while (q.executeStep()) {
        page.findings.push_back(finding_from_row(q));
    }
    return page;
}

// Opens its own read-only connection, which waits up to 5000 ms on a lock. A limit of -1 makes
// SQLite return every row. Any exception, whether from opening or from an unknown state, becomes a
// failed Result that names the path.
Result<std::vector<Finding>> load_findings(const std::string& db_path, std::int64_t campaign) {
    try {
        SQLite::Database db(db_path, SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        FindingsQuery query;
        query.campaign = campaign;
        query.limit = -1; // all
        return read_findings(db, query).findings;
    } catch (const std::exception& e) {
        return fail(db_path + ": " + e.what());
    }
}

// Counts rows per campaign and state. For new findings it also counts distinct files: a hash, or
// else the path with the same prefix as file_key. E.g. three new rows, two with hash H and one
// without a hash, give 3 new findings and new_files 2.
std::map<std::int64_t, FindingCounts> read_campaign_counts(SQLite::Database& db,
                                                           std::optional<std::int64_t> campaign) {
    std::map<std::int64_t, FindingCounts> out;
    if (!has_findings(db)) {
        return out;
    }
    SQLite::Statement q(db, std::string("SELECT campaign_id, state, count(*),"
                                        " count(DISTINCT coalesce(sha256, 'path:' || path))"
                                        " FROM findings") +
                                (campaign ? " WHERE campaign_id = ?" : "") +
                                " GROUP BY campaign_id, state");
    if (campaign) {
        q.bind(1, *campaign);
    }
    while (q.executeStep()) {
        FindingCounts& counts = out[q.getColumn(0).getInt64()];
        const FindingState state = stored_state(q.getColumn(1).getString());
        counts.add(state, q.getColumn(2).getInt());
        if (state == FindingState::fresh) {
            counts.new_files = q.getColumn(3).getInt();
        }
    }
    return out;
}

// Returns the campaign's reports keyed by client id, either for every client or only for *client.
// The state counts per client then come from findings.
std::map<std::string, ReportInfo> read_reports(SQLite::Database& db, std::int64_t campaign,
                                               const std::string* client) {
    std::map<std::string, ReportInfo> out;
    if (!has_findings(db)) {
        return out;
    }
    const std::string one = client ? " AND client_id = ?" : "";
    SQLite::Statement q(db, "SELECT client_id, path, read, bytes, lines, flagged, unmatched,"
                            " first_unmatched, notes, baseline, baseline_campaign"
                            " FROM finding_reports WHERE campaign_id = ?" +
                                one);
    q.bind(1, campaign);
    if (client) {
        q.bind(2, *client);
    }
    while (q.executeStep()) {
        ReportInfo& r = out[q.getColumn(0).getString()];
        r.path = q.getColumn(1).getString();
        r.read = q.getColumn(2).getInt() != 0;
        r.bytes = q.getColumn(3).getInt64();
        r.lines = q.getColumn(4).getInt();
        r.flagged = q.getColumn(5).getInt();
        r.unmatched = q.getColumn(6).getInt();
        r.first_unmatched = q.getColumn(7).getString();
        r.notes = q.getColumn(8).getString();
        r.baseline = optional_text(q.getColumn(9));
        r.baseline_campaign = optional_int(q.getColumn(10));
    }
    SQLite::Statement counts(db, "SELECT client_id, state, count(*) FROM findings"
                                 " WHERE campaign_id = ?" +
                                     one + " GROUP BY client_id, state");
    counts.bind(1, campaign);
    if (client) {
        counts.bind(2, *client);
    }
    while (counts.executeStep()) {
        auto it = out.find(counts.getColumn(0).getString());
        // Counts of a client that has findings but no report row are dropped.
        if (it != out.end()) {
            it->second.counts.add(stored_state(counts.getColumn(1).getString()),
                                  counts.getColumn(2).getInt());
            // Here new_files is the number of new rows, not the number of distinct files as in
            // read_campaign_counts.
            it->second.counts.new_files = it->second.counts.fresh;
        }
    }
    return out;
}

std::vector<VersionFindings> read_versions(SQLite::Database& db) {
    std::vector<VersionFindings> out;
    if (!has_findings(db)) {
        return out;
    }
    // A file without a hash is told apart by client and path, so the same path on two machines
    // counts twice. sum(state = 'x') counts rows, since SQLite gives a comparison as 1 or 0.
    SQLite::Statement q(db, "SELECT kov_version, max(compiling_date), count(DISTINCT campaign_id),"
                            " count(DISTINCT client_id),"
                            " count(DISTINCT coalesce(sha256, client_id || '|' || path)),"
                            " sum(state = 'new'), sum(state = 'known'), sum(state = 'gone')"
                            " FROM findings GROUP BY kov_version");
    while (q.executeStep()) {
        VersionFindings v;
        v.version = q.getColumn(0).getString();
        v.newest_date = q.getColumn(1).getString();
        v.campaigns = q.getColumn(2).getInt();
        v.machines = q.getColumn(3).getInt();
        v.files = q.getColumn(4).getInt();
        v.counts = {q.getColumn(5).getInt(), q.getColumn(6).getInt(), q.getColumn(7).getInt()};
        out.push_back(std::move(v));
    }
    // Sorted in C++ because SQL cannot order by compare_versions; the highest version comes first.
    std::sort(out.begin(), out.end(), [](const VersionFindings& a, const VersionFindings& b) {
        return compare_versions(a.version, b.version) > 0;
    });
    return out;
}

// compiling_date here is the greatest of the version's dates, as SQLite's max() compares them as
// text.
nlohmann::json to_json(const VersionFindings& v) {
    return {{"kov_version", v.version}, {"compiling_date", v.newest_date},
            {"campaigns", v.campaigns}, {"machines", v.machines},
            {"files", v.files},         {"finding_counts", to_json(v.counts)}};
}

} // namespace tqc
