// How the writer keeps its rows: a client's part is updated where it stands
// and its steps are only ever added to; the exchanges' indexes of the
// newest schema, on a new database and on one that an earlier schema made.
#include "controller/store/migrations.h"
#include "controller/store/queries.h"
#include "controller/store/store.h"

#include "test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tqc {
namespace {

class StoreRowsTest : public tq_test::TempDirTest {};

std::unique_ptr<Store> open_store(const std::string& path) {
    auto opened = Store::open(path);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
}

std::int64_t rowid_of(SQLite::Database& db, const std::string& sql) {
    return db.execAndGet(sql).getInt64();
}

TEST_F(StoreRowsTest, APartIsUpdatedInPlaceAndItsStepsAppended) {
    auto store = open_store("farm.sqlite");
    ASSERT_TRUE(store);
    CampaignSummary c;
    c.state = CampaignState::running;
    c.total = 1;
    const std::int64_t id = store->create_campaign(c).value();

    CampaignClient part;
    part.info = {"a|1", "a", "1", "5.1", "2024-01-01 10:00:00", "2.0.0.1"};
    part.steps = {{Step::update, Outcome::done, ""}};
    store->save_campaign_client(id, 0, part);
    // Another client's rows after it: a row written anew would come after
    // those.
    CampaignClient other = part;
    other.info.id = "b|2";
    store->save_campaign_client(id, 1, other);
    ASSERT_TRUE(store->flush());
    SQLite::Database db("farm.sqlite", SQLite::OPEN_READONLY);
    const std::string part_row_of_a = "SELECT rowid FROM campaign_clients WHERE client_id = 'a|1'";
    const std::string first_step_of_a =
        "SELECT rowid FROM outcomes WHERE client_id = 'a|1' AND position = 0";
    const std::int64_t part_row = rowid_of(db, part_row_of_a);
    const std::int64_t first_step = rowid_of(db, first_step_of_a);

    // Two more changes of the part before the next write, then its end.
    part.steps.push_back({Step::scan, Outcome::done, "3 tests"});
    store->save_campaign_client(id, 0, part);
    part.steps.push_back({Step::status, Outcome::done, "ended"});
    store->save_campaign_client(id, 0, part);
    ASSERT_TRUE(store->flush());
    part.steps.push_back({Step::collect, Outcome::error_reply, "C:\\x.exe: cannot copy"});
    part.ended = true;
    part.exit_code = 201;
    part.duration_s = 2.5;
    part.outcome = ClientOutcome::failed;
    store->save_campaign_client(id, 0, part);
    ASSERT_TRUE(store->flush());

    EXPECT_EQ(rowid_of(db, part_row_of_a), part_row) << "the part's row is the same row";
    EXPECT_EQ(rowid_of(db, first_step_of_a), first_step)
        << "a step once written is not written again";
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM outcomes").getInt(), 5);
    EXPECT_EQ(campaign_clients_json(read_campaign_clients(db, id)),
              campaign_clients_json({part, other}));
}

// Every table of a database at schema version `version`, with one exchange
// of campaign 1.
void database_of_version(const std::string& path, int version) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    for (const Migration& m : migrations()) {
        if (m.version <= version) {
            for (const char* statement : m.statements) {
                db.exec(statement);
            }
        }
    }
    db.exec("INSERT INTO exchanges (time, campaign_id, client_id, peer, direction, code, status,"
            " text, message) VALUES (3000, 1, 'a|1', '', '->', '1106', '001', '', x'')");
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

TEST_F(StoreRowsTest, ExchangesAreIndexedByCampaignOnly) {
    // A new database, and one of the schema that still had the index by
    // client and time.
    for (const int version : {0, 6}) {
        SCOPED_TRACE(version);
        const std::string path = "v" + std::to_string(version) + ".sqlite";
        if (version > 0) {
            database_of_version(path, version);
        }
        ASSERT_TRUE(open_store(path));
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), schema_version());
        std::vector<std::string> indexes;
        SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'index'"
                                " AND tbl_name = 'exchanges' ORDER BY name");
        while (q.executeStep()) {
            indexes.push_back(q.getColumn(0).getString());
        }
        EXPECT_EQ(indexes, std::vector<std::string>{"exchanges_by_campaign"});
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM exchanges").getInt(), version > 0 ? 1 : 0)
            << "the exchanges stay";
        // A campaign's exchanges are found through the index.
        SQLite::Statement explain(
            db, "EXPLAIN QUERY PLAN SELECT * FROM exchanges WHERE campaign_id = 1");
        std::string details;
        while (explain.executeStep()) {
            details += explain.getColumn(3).getString() + "\n";
        }
        EXPECT_NE(details.find("USING INDEX exchanges_by_campaign"), std::string::npos) << details;
    }
}

} // namespace
} // namespace tqc
