#include "controller/store/migrations.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace tqc {

namespace {

// The schema, one numbered step at a time. A change to it is a new entry at
// the end with the next number; an entry that a released controller ran is
// never edited (databases in the field have it already).
const std::vector<Migration> all_migrations = {
    {1,
     "clients, campaigns, each client's part and step outcomes, every exchange",
     {
         "CREATE TABLE clients ("
         " id TEXT PRIMARY KEY, host TEXT NOT NULL, address TEXT NOT NULL,"
         " kov_version TEXT NOT NULL, compiling_date TEXT NOT NULL, engine_version TEXT NOT NULL,"
         " first_seen REAL NOT NULL, last_seen REAL NOT NULL)",
         "CREATE TABLE campaigns ("
         " id INTEGER PRIMARY KEY, state TEXT NOT NULL, plan TEXT NOT NULL,"
         " started REAL NOT NULL, ended REAL, total INTEGER NOT NULL,"
         " completed INTEGER NOT NULL, failed INTEGER NOT NULL)",
         "CREATE TABLE campaign_clients ("
         " campaign_id INTEGER NOT NULL, client_id TEXT NOT NULL, position INTEGER NOT NULL,"
         " host TEXT NOT NULL, address TEXT NOT NULL, kov_version TEXT NOT NULL,"
         " compiling_date TEXT NOT NULL, engine_version TEXT NOT NULL, exit_code INTEGER,"
         " ended INTEGER NOT NULL, collected TEXT NOT NULL, duration_s REAL NOT NULL,"
         " completed INTEGER NOT NULL, PRIMARY KEY (campaign_id, client_id))",
         "CREATE TABLE outcomes ("
         " campaign_id INTEGER NOT NULL, client_id TEXT NOT NULL, position INTEGER NOT NULL,"
         " step TEXT NOT NULL, outcome TEXT NOT NULL, text TEXT NOT NULL,"
         " PRIMARY KEY (campaign_id, client_id, position))",
         "CREATE TABLE exchanges ("
         " id INTEGER PRIMARY KEY, time REAL NOT NULL, campaign_id INTEGER,"
         " client_id TEXT NOT NULL, peer TEXT NOT NULL, direction TEXT NOT NULL,"
         " code TEXT NOT NULL, status TEXT NOT NULL, text TEXT NOT NULL, latency_ms REAL,"
         " message BLOB NOT NULL)",
         "CREATE INDEX IF NOT EXISTS exchanges_by_client ON exchanges (client_id, time)",
         "CREATE INDEX IF NOT EXISTS exchanges_by_campaign ON exchanges (campaign_id)",
     }},
    {2,
     "a campaign id is never handed out twice, also after a crash (AUTOINCREMENT)",
     {
         "CREATE TABLE campaigns_v2 ("
         " id INTEGER PRIMARY KEY AUTOINCREMENT, state TEXT NOT NULL, plan TEXT NOT NULL,"
         " started REAL NOT NULL, ended REAL, total INTEGER NOT NULL,"
         " completed INTEGER NOT NULL, failed INTEGER NOT NULL)",
         "INSERT INTO campaigns_v2 (id, state, plan, started, ended, total, completed, failed)"
         " SELECT id, state, plan, started, ended, total, completed, failed FROM campaigns",
         "DROP TABLE campaigns",
         "ALTER TABLE campaigns_v2 RENAME TO campaigns",
         // An id that other rows name (a campaign whose own row a crash
         // lost) is taken too.
         "INSERT INTO sqlite_sequence (name, seq) SELECT 'campaigns', 0"
         " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'campaigns')",
         "UPDATE sqlite_sequence SET seq = max(seq,"
         " (SELECT coalesce(max(id), 0) FROM campaigns),"
         " (SELECT coalesce(max(campaign_id), 0) FROM campaign_clients),"
         " (SELECT coalesce(max(campaign_id), 0) FROM exchanges)) WHERE name = 'campaigns'",
     }},
    {3,
     "findings: what the scanners flagged, new, known or gone; what each report gave",
     {
         "CREATE TABLE findings ("
         " id INTEGER PRIMARY KEY, campaign_id INTEGER NOT NULL, client_id TEXT NOT NULL,"
         " host TEXT NOT NULL, address TEXT NOT NULL, kov_version TEXT NOT NULL,"
         " compiling_date TEXT NOT NULL, engine_version TEXT NOT NULL, path TEXT NOT NULL,"
         " name TEXT NOT NULL, sha256 TEXT, size INTEGER, state TEXT NOT NULL, baseline TEXT,"
         " sample TEXT, note TEXT NOT NULL)",
         "CREATE INDEX findings_by_campaign ON findings (campaign_id, client_id)",
         "CREATE INDEX findings_by_version ON findings (kov_version)",
         "CREATE TABLE finding_reports ("
         " campaign_id INTEGER NOT NULL, client_id TEXT NOT NULL, kov_version TEXT NOT NULL,"
         " compiling_date TEXT NOT NULL, path TEXT NOT NULL, read INTEGER NOT NULL,"
         " bytes INTEGER NOT NULL, lines INTEGER NOT NULL, flagged INTEGER NOT NULL,"
         " unmatched INTEGER NOT NULL, first_unmatched TEXT NOT NULL, notes TEXT NOT NULL,"
         " baseline TEXT, baseline_campaign INTEGER, PRIMARY KEY (campaign_id, client_id))",
     }},
    {4,
     "each client's outcome (completed, failed, stopped); a campaign's stopped count, partial "
     "state and the campaign it reruns",
     {
         "ALTER TABLE campaign_clients ADD COLUMN outcome TEXT",
         "ALTER TABLE campaigns ADD COLUMN stopped INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE campaigns ADD COLUMN rerun_of INTEGER",
         // A finished part of an earlier campaign: stopped when its
         // campaign was and nothing but skipped steps keeps it from
         // completed. Parts that never finished keep no outcome.
         "UPDATE campaign_clients SET outcome = CASE"
         " WHEN completed != 0 THEN 'completed'"
         " WHEN (SELECT state FROM campaigns WHERE id = campaign_id) = 'stopped'"
         " AND NOT EXISTS (SELECT 1 FROM outcomes o WHERE o.campaign_id ="
         " campaign_clients.campaign_id AND o.client_id = campaign_clients.client_id"
         " AND o.outcome NOT IN ('done', 'skipped')) THEN 'stopped'"
         " ELSE 'failed' END"
         " WHERE completed != 0 OR (SELECT state FROM campaigns WHERE id = campaign_id)"
         " NOT IN ('running', 'interrupted')",
         "UPDATE campaigns SET"
         " stopped = (SELECT count(*) FROM campaign_clients WHERE campaign_id = campaigns.id"
         " AND outcome = 'stopped'),"
         " failed = failed - (SELECT count(*) FROM campaign_clients"
         " WHERE campaign_id = campaigns.id AND outcome = 'stopped')",
         // "failed" was any campaign where a client did not complete.
         "UPDATE campaigns SET state = 'partial' WHERE state = 'failed' AND completed > 0",
     }},
    {5,
     "each client's scan time, from the scan task to the reply that said it ended",
     {
         "ALTER TABLE campaign_clients ADD COLUMN scan_s REAL",
         "CREATE INDEX campaign_clients_by_client ON campaign_clients (client_id, campaign_id)",
     }},
    {6,
     "plans saved by name, triggers that start them, and what each trigger last did",
     {
         "CREATE TABLE plans ("
         " name TEXT PRIMARY KEY, plan TEXT NOT NULL, saved REAL NOT NULL)",
         "CREATE TABLE triggers ("
         " id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, file TEXT,"
         " interval_s REAL, plan TEXT NOT NULL, created REAL NOT NULL)",
         // key: "trigger:ID" for a trigger of the API, "definitions:FILE" or
         // "every:SECONDS:PLAN FILE" for one of the command line.
         "CREATE TABLE trigger_marks ("
         " key TEXT PRIMARY KEY, version TEXT, fired REAL, campaign_id INTEGER,"
         " next REAL, pending INTEGER NOT NULL)",
     }},
    {7,
     "exchanges indexed by campaign only: the index by client and time cost each exchange a "
     "write at a random place and no query of the controller reads it",
     {
         "DROP INDEX IF EXISTS exchanges_by_client",
     }},
    {8,
     "triage: each verdict on a finding (SHA-256, detection), its note, who and when; the "
     "findings by content, for the release's earlier campaigns",
     {
         "CREATE TABLE triage ("
         " id INTEGER PRIMARY KEY AUTOINCREMENT, sha256 TEXT NOT NULL, detection TEXT NOT NULL,"
         " verdict TEXT NOT NULL, note TEXT NOT NULL, who TEXT NOT NULL, at REAL NOT NULL)",
         "CREATE INDEX triage_by_finding ON triage (sha256, detection, id)",
         "CREATE INDEX findings_by_content ON findings (sha256, name)",
     }},
};

int user_version(SQLite::Database& db) {
    return db.execAndGet("PRAGMA user_version").getInt();
}

std::vector<std::string> tables_of(SQLite::Database& db) {
    std::vector<std::string> names;
    // Internal tables named sqlite_..., such as sqlite_sequence that AUTOINCREMENT creates, are
    // left out; the underscore is escaped because in LIKE it matches any single character.
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'table'"
                            " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
    while (q.executeStep()) {
        names.push_back(q.getColumn(0).getString());
    }
    return names;
}

// Each column of a table as "name TYPE NOT NULL", in order.
std::vector<std::string> columns_of(SQLite::Database& db, const std::string& table) {
    std::vector<std::string> columns;
    // A table that does not exist gives no rows here, which difference reads as a missing table;
    // types are upper-cased so lower-case declarations still compare equal.
    SQLite::Statement q(db, "SELECT name, upper(type), \"notnull\" FROM pragma_table_info(?)");
    q.bind(1, table);
    while (q.executeStep()) {
        // Gives for instance "ended REAL" or "first_seen REAL NOT NULL"; defaults and keys are not
        // part of the comparison.
        std::string column = q.getColumn(0).getString() + " " + q.getColumn(1).getString();
        if (q.getColumn(2).getInt() != 0) {
            column += " NOT NULL";
        }
        columns.push_back(column);
    }
    return columns;
}

// Runs every step numbered above from and up to to, in list order, so apply(db, 1, 8) runs steps 2
// to 8; a failing statement throws out of apply.
void apply(SQLite::Database& db, int from, int to) {
    for (const Migration& m : all_migrations) {
        if (m.version > from && m.version <= to) {
            for (const char* statement : m.statements) {
                db.exec(statement);
            }
        }
    }
}

// What differs between db's tables and those of schema version `version`
// (tables of its own beside ours are left alone); empty when nothing does.
std::string difference(SQLite::Database& db, int version) {
    // An empty in-memory database takes the steps up to version, giving the tables a database at
    // that version must have.
    SQLite::Database expected(":memory:", SQLite::OPEN_READWRITE);
    apply(expected, 0, version);
    // Only the expected tables are walked, so any other tables in db are never looked at.
    for (const std::string& table : tables_of(expected)) {
        std::vector<std::string> want = columns_of(expected, table);
        std::vector<std::string> have = columns_of(db, table);
        // A table with no columns in db is one that db lacks.
        if (have.empty()) {
            return "no table " + table;
        }
        // Columns are compared position by position and the first mismatch is reported, with
        // (none) for a column one side lacks, e.g. "table campaigns, column 9: (none), expected
        // stopped INTEGER NOT NULL" for a version-4 database missing that column.
        for (std::size_t k = 0; k < std::max(want.size(), have.size()); ++k) {
            const std::string none = "(none)";
            const std::string& w = k < want.size() ? want[k] : none;
            const std::string& h = k < have.size() ? have[k] : none;
            if (w != h) {
                return fmt::format("table {}, column {}: {}, expected {}", table, k + 1, h, w);
            }
        }
    }
    return "";
}

} // namespace

const std::vector<Migration>& migrations() {
    return all_migrations;
}

int schema_version() {
    // Takes the last entry's number, so the list must end with its highest version.
    return all_migrations.back().version;
}

Result<int> migrate(SQLite::Database& db) {
    // IMMEDIATE takes the write lock before user_version is read, so two processes opening one
    // database cannot both migrate from the same version; each early return leaves t uncommitted,
    // which rolls the transaction back.
    SQLite::Transaction t(db, SQLite::TransactionBehavior::IMMEDIATE);
    const int found = user_version(db);
    if (found > schema_version()) {
        return fail(fmt::format("written by a newer tq_controller (schema version {}; this one "
                                "knows up to {})",
                                found, schema_version()));
    }
    // user_version is a signed number, so a database can carry a negative one that no step of this
    // list produced.
    if (found < 0) {
        return fail(fmt::format("not a tq_controller database: schema version {}", found));
    }
    // Version 0 is a new database, or one that the controller wrote before
    // its schema had numbers: that one holds the first version's tables.
    const bool fresh = found == 0 && tables_of(db).empty();
    // An empty version-0 database starts from nothing; a version-0 database with tables is checked
    // against version 1 and then gets steps 2 to 8.
    const int from = fresh ? 0 : std::max(found, 1);
    if (!fresh) {
        if (std::string why = difference(db, from); !why.empty()) {
            return fail("not a tq_controller database: " + why);
        }
    }
    // When the database is already at the latest version the range is empty and nothing runs.
    apply(db, from, schema_version());
    db.exec(fmt::format("PRAGMA user_version = {}", schema_version()));
    t.commit();
    // Returns the version found before migrating, 0 for a new database.
    return found;
}

} // namespace tqc
