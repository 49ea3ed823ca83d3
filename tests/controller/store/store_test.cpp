// The database: what is queued is written and read back; one controller at
// a time; a campaign left running is interrupted at the next open; a
// database of ours is brought to the newest schema, any other is refused
// untouched.
#include "controller/automation/plan_book.h"
#include "controller/findings/releases.h"
#include "controller/store/migrations.h"
#include "controller/store/queries.h"
#include "controller/store/store.h"

#include "foreign_tables.h"
#include "test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tqc {
namespace {

class StoreTest : public tq_test::TempDirTest {};

CampaignClient part(const std::string& id, bool completed) {
    CampaignClient c;
    c.info = {id, "host", "10.0.0.1", "5.1", "2024-01-01 10:00:00", "2.0.0.1"};
    c.steps = {{Step::update, Outcome::done, ""},
               {Step::scan, completed ? Outcome::done : Outcome::error_reply, "why"}};
    c.exit_code = completed ? std::optional<int>() : 201;
    c.ended = true;
    c.collected = {"C:\\x.exe"};
    c.duration_s = 1.25;
    c.completed = completed;
    return c;
}

TEST_F(StoreTest, WritesAndReadsBack) {
    {
        auto opened = Store::open("farm.sqlite");
        ASSERT_TRUE(opened) << opened.error();
        std::unique_ptr<Store> store = std::move(*opened);
        // A second controller on the same database is refused.
        auto second = Store::open("farm.sqlite");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "farm.sqlite: in use by another tq_controller");

        CampaignSummary c;
        c.state = CampaignState::running;
        c.plan.update = "full";
        c.started = 1000.5;
        c.total = 2;
        EXPECT_EQ(store->create_campaign(c).value(), 1);
        c.id = 1;
        c.state = CampaignState::done;
        c.ended = 1010.25;
        c.completed = 1;
        c.failed = 1;
        store->save_campaign(c);
        store->save_campaign_client(1, 0, part("a|1", true));
        store->save_campaign_client(1, 1, part("b|2", false));
        store->save_client(part("a|1", true).info, 1005);
        ExchangeRow row;
        row.time = 1001;
        row.campaign = 1;
        row.client = "a|1";
        row.direction = "->";
        row.code = "1102";
        row.status = "001";
        row.message = std::string("code:1102\nstatus:001\n\n\0x", 24);
        store->add_exchange(row);
        // A running campaign, as a controller that died would leave it.
        c.state = CampaignState::running;
        c.ended.reset();
        EXPECT_EQ(store->create_campaign(c).value(), 2);
        EXPECT_TRUE(store->flush());

        auto view = StoreView::open("farm.sqlite");
        ASSERT_TRUE(view) << view.error();
        auto read = view->campaign(1).value();
        ASSERT_TRUE(read);
        EXPECT_EQ((*read)["state"], "done");
        EXPECT_EQ((*read)["ended"], 1010.25);
        EXPECT_EQ((*read)["clients"],
                  campaign_clients_json({part("a|1", true), part("b|2", false)}));
        EXPECT_FALSE(view->campaign(3).value());
        EXPECT_EQ(view->clients().value()[0]["last_seen"], 1005);

        SQLite::Database db("farm.sqlite", SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
        SQLite::Statement q(db, "SELECT message FROM exchanges");
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(std::string(static_cast<const char*>(q.getColumn(0).getBlob()),
                              static_cast<std::size_t>(q.getColumn(0).getBytes())),
                  row.message);
    }
    auto reopened = Store::open("farm.sqlite");
    ASSERT_TRUE(reopened) << reopened.error();
    std::unique_ptr<Store> again = std::move(*reopened);
    EXPECT_EQ(again->interrupted_at_open(), std::vector<std::int64_t>{2});
    ASSERT_EQ(again->history().size(), 2u);
    EXPECT_EQ(again->history()[0].id, 2);
    EXPECT_EQ(again->history()[0].state, CampaignState::interrupted);
    EXPECT_EQ(again->create_campaign(CampaignSummary()).value(), 3);
}

TEST_F(StoreTest, RefusesWhatIsNoDatabase) {
    tq_test::write_file("notes.txt", "just some text, long enough to be no database header....");
    auto notes = Store::open("notes.txt");
    ASSERT_FALSE(notes);
    EXPECT_NE(notes.error().find("notes.txt: "), std::string::npos);
    auto missing = StoreView::open("missing.sqlite");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing.sqlite: No such file or directory");
}

ExchangeRow exchange(int k, std::int64_t campaign) {
    ExchangeRow row;
    row.time = 2000 + k;
    row.campaign = campaign;
    row.client = "a|1";
    row.direction = "->";
    row.code = "1106";
    row.status = "001";
    row.message = "code:1106\nstatus:001\n\n";
    return row;
}

// What the store's listener heard, from the writer's thread.
class Heard : public StoreListener {
  public:
    void store_health(const StoreHealth& health) override {
        std::lock_guard lock(mutex_);
        health_.push_back(health);
        changed_.notify_all();
    }
    void campaigns_stored(const std::vector<std::pair<std::int64_t, CampaignState>>& s) override {
        std::lock_guard lock(mutex_);
        stored_.insert(stored_.end(), s.begin(), s.end());
        changed_.notify_all();
    }
    // Waits (at most 20 s) until done(health, stored) holds.
    bool wait(const std::function<bool(const std::vector<StoreHealth>&,
                                       const std::vector<std::pair<std::int64_t, CampaignState>>&)>&
                  done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return done(health_, stored_); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StoreHealth> health_;
    std::vector<std::pair<std::int64_t, CampaignState>> stored_;
};

int count_rows(const std::string& path, const std::string& table) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM " + table).getInt();
}

// Tries again soon, and waits for another connection's lock only briefly.
StoreOptions quick_retries() {
    StoreOptions options;
    options.busy_timeout = std::chrono::milliseconds(50);
    options.first_retry = std::chrono::milliseconds(10);
    options.longest_retry = std::chrono::milliseconds(100);
    return options;
}

// farm.sqlite opened with options, heard listening (it must outlive the
// store), and the row of c, a campaign of one client, committed.
std::unique_ptr<Store> open_with_campaign(StoreOptions options, Heard& heard, CampaignSummary& c) {
    auto opened = Store::open("farm.sqlite", options);
    if (!opened) {
        ADD_FAILURE() << opened.error();
        return nullptr;
    }
    std::unique_ptr<Store> store = std::move(*opened);
    store->listen(&heard);
    c.total = 1;
    c.id = store->create_campaign(c).value();
    return store;
}

// Another connection holds the database's write lock (as a reader that
// begins to write, or `sqlite3` with BEGIN IMMEDIATE, would) for longer
// than the store waits for it: each write fails, and is kept and tried
// again until the lock goes; nothing queued is lost, and no campaign gets
// an id without its row.
TEST_F(StoreTest, AWriteThatFailsIsKeptAndTriedAgainUntilTheDatabaseTakesIt) {
    Heard heard;
    CampaignSummary c;
    auto opened = open_with_campaign(quick_retries(), heard, c);
    ASSERT_TRUE(opened);
    Store& store = *opened;
    {
        SQLite::Database other("farm.sqlite", SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        c.state = CampaignState::done;
        c.completed = 1;
        c.ended = 1100;
        store.save_campaign(c);
        store.save_campaign_client(c.id, 0, part("a|1", true));
        store.save_client(part("a|1", true).info, 1050);
        for (int k = 0; k < 50; ++k) {
            store.add_exchange(exchange(k, c.id));
        }
        auto flushed = store.flush(std::chrono::seconds(2));
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error(), "farm.sqlite: database is locked");
        EXPECT_TRUE(heard.wait([](const auto& health, const auto&) {
            return !health.empty() && health.back().failing;
        }));
        for (int k = 0; k < 1000 && store.health().failed_writes < 2; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const StoreHealth failing = store.health();
        EXPECT_TRUE(failing.failing);
        EXPECT_EQ(failing.error, "farm.sqlite: database is locked");
        EXPECT_GE(failing.failed_writes, 2u) << "tried again";
        EXPECT_EQ(failing.waiting, 53u);
        EXPECT_EQ(to_json(failing)["error"], "farm.sqlite: database is locked");
        auto refused = store.create_campaign(c);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "farm.sqlite: database is locked");
        other.exec("COMMIT");
    }
    ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
    const StoreHealth healthy = store.health();
    EXPECT_FALSE(healthy.failing);
    EXPECT_EQ(healthy.waiting, 0u);
    EXPECT_EQ(to_json(healthy)["error"], nullptr);
    EXPECT_TRUE(heard.wait([&](const auto& health, const auto& stored) {
        return !health.empty() && !health.back().failing &&
               std::count(stored.begin(), stored.end(), std::pair(c.id, CampaignState::done)) == 1;
    }));

    auto view = StoreView::open("farm.sqlite");
    ASSERT_TRUE(view) << view.error();
    auto read = view->campaign(c.id).value();
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["state"], "done");
    EXPECT_EQ((*read)["clients"], campaign_clients_json({part("a|1", true)}));
    EXPECT_EQ(count_rows("farm.sqlite", "exchanges"), 50);
    EXPECT_EQ(count_rows("farm.sqlite", "clients"), 1);
    EXPECT_EQ(count_rows("farm.sqlite", "campaigns"), 1) << "the refused campaign left no row";
    EXPECT_EQ(store.create_campaign(c).value(), c.id + 1);
}

// While the database fails, exchanges wait up to their bound; those beyond
// it are counted and dropped. A campaign and a client's results never are:
// their newer versions replace the older ones while they wait.
TEST_F(StoreTest, WhileTheDatabaseFailsOnlyExchangesBeyondTheirBoundAreDropped) {
    StoreOptions options = quick_retries();
    options.waiting_exchange_bytes = 20 * waiting_bytes(exchange(0, 1));
    Heard heard;
    CampaignSummary c;
    auto opened = open_with_campaign(options, heard, c);
    ASSERT_TRUE(opened);
    Store& store = *opened;
    {
        SQLite::Database other("farm.sqlite", SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        for (int k = 0; k < 30; ++k) {
            store.add_exchange(exchange(k, c.id));
        }
        CampaignClient p = part("a|1", false);
        for (int k = 0; k < 100; ++k) {
            p.duration_s = k;
            store.save_campaign_client(c.id, 0, p);
            c.failed = k % 2;
            store.save_campaign(c);
        }
        EXPECT_TRUE(heard.wait([](const auto& health, const auto&) {
            return !health.empty() && health.back().dropped_exchanges >= 1;
        })) << "the first drop is told";
        const StoreHealth h = store.health();
        EXPECT_EQ(h.dropped_exchanges, 10u);
        EXPECT_EQ(h.waiting, 22u);
        other.exec("COMMIT");
    }
    ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
    EXPECT_EQ(store.health().dropped_exchanges, 10u);
    SQLite::Database db("farm.sqlite", SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM exchanges").getInt(), 20);
    EXPECT_EQ(db.execAndGet("SELECT max(time) FROM exchanges").getDouble(), 2019)
        << "the first kept";
    EXPECT_EQ(db.execAndGet("SELECT duration_s FROM campaign_clients").getDouble(), 99);
    EXPECT_EQ(db.execAndGet("SELECT failed FROM campaigns").getInt(), 1);
}

// A database as a controller of schema version 1 left it: that version's
// tables, campaigns 1 and 2 (2 still running), and the exchange of a
// campaign 7 whose own row a crash lost.
void first_version_database(const std::string& path, int user_version) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    for (const char* statement : migrations().front().statements) {
        db.exec(statement);
    }
    db.exec("INSERT INTO campaigns VALUES (1, 'done', '{}', 1000, 1010, 1, 1, 0),"
            " (2, 'running', '{}', 2000, NULL, 1, 0, 0)");
    db.exec("INSERT INTO exchanges (time, campaign_id, client_id, peer, direction, code, status,"
            " text, message) VALUES (3000, 7, 'a|1', '', '->', '1106', '001', '', x'')");
    db.exec("PRAGMA user_version = " + std::to_string(user_version));
}

int user_version_of(const std::string& path) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA user_version").getInt();
}

TEST_F(StoreTest, OurEarlierDatabasesAreBroughtToTheNewestSchema) {
    // Version 0 is how the controller left its database before the schema
    // was numbered.
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        const std::string path = "v" + std::to_string(version) + ".sqlite";
        first_version_database(path, version);
        {
            auto opened = Store::open(path);
            ASSERT_TRUE(opened) << opened.error();
            Store& store = **opened;
            ASSERT_EQ(store.history().size(), 2u);
            EXPECT_EQ(store.history()[0].state, CampaignState::interrupted);
            EXPECT_EQ(store.history()[1].state, CampaignState::done);
            EXPECT_EQ(store.create_campaign(CampaignSummary()).value(), 8)
                << "7 is named by an exchange";
        }
        EXPECT_EQ(user_version_of(path), schema_version());
        {
            SQLite::Database db(path, SQLite::OPEN_READONLY);
            EXPECT_TRUE(db.tableExists("findings") && db.tableExists("finding_reports"))
                << "the findings' tables came with the migrations";
        }
        auto view = StoreView::open(path);
        ASSERT_TRUE(view) << view.error();
        EXPECT_EQ(view->campaigns().value().size(), 3u);
    }
}

// Campaigns that a controller of the third schema left: it called every
// campaign where a client did not complete "failed", an operator's stop
// "stopped", and kept no outcome per client. They read in today's terms.
TEST_F(StoreTest, OldFailedAndStoppedCampaignsReadInTodaysStates) {
    const std::string path = "v3.sqlite";
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        for (const Migration& m : migrations()) {
            if (m.version <= 3) {
                for (const char* statement : m.statements) {
                    db.exec(statement);
                }
            }
        }
        db.exec("PRAGMA user_version = 3");
        // id, state, completed, failed; then each client: completed, and its
        // steps' outcomes and texts.
        db.exec("INSERT INTO campaigns (id, state, plan, started, ended, total, completed,"
                " failed) VALUES (1, 'failed', '{}', 1, 2, 2, 1, 1),"
                " (2, 'failed', '{}', 3, 4, 1, 0, 1), (3, 'stopped', '{}', 5, 6, 3, 1, 2),"
                " (4, 'done', '{}', 7, 8, 1, 1, 0), (5, 'running', '{}', 9, NULL, 1, 0, 0)");
        const char* parts[][4] = {
            // campaign, client, completed, steps as "outcome:text;..."
            {"1", "a", "1", "done:"},
            {"1", "b", "0", "error reply:C:\\x.exe: cannot copy"},
            {"2", "a", "0", "no reply:no reply within 60 s"},
            {"3", "a", "1", "done:"},
            {"3", "b", "0", "done:;skipped:campaign stopped"},
            {"3", "c", "0", "disconnected:connection reset;skipped:"},
            {"4", "a", "1", "done:"},
            {"5", "a", "0", "done:"},
        };
        for (const auto& [campaign, client, completed, steps] : parts) {
            db.exec(fmt::format("INSERT INTO campaign_clients VALUES ({0}, '{1}', 0, 'h', '1',"
                                " '5', 'd', '2', NULL, 1, '[]', 1, {2})",
                                campaign, client, completed));
            std::string rest = steps;
            for (int position = 0; !rest.empty(); ++position) {
                const std::string one = rest.substr(0, rest.find(';'));
                rest = one.size() < rest.size() ? rest.substr(one.size() + 1) : "";
                const auto colon = one.find(':');
                db.exec(fmt::format("INSERT INTO outcomes VALUES ({}, '{}', {}, 'collect', '{}',"
                                    " '{}')",
                                    campaign, client, position, one.substr(0, colon),
                                    one.substr(colon + 1)));
            }
        }
    }
    ASSERT_TRUE(Store::open(path)) << "brought to the newest schema";
    auto view = StoreView::open(path);
    ASSERT_TRUE(view) << view.error();
    struct Expected {
        std::int64_t id;
        const char* state;
        int completed, failed, stopped;
        std::vector<const char*> outcomes; // null: no outcome (never finished)
        std::vector<const char*> causes;
    };
    const Expected expected[] = {
        {1,
         "partial",
         1,
         1,
         0,
         {"completed", "failed"},
         {"", "collect: error reply: C:\\x.exe: cannot copy"}},
        {2, "failed", 0, 1, 0, {"failed"}, {"collect: no reply: no reply within 60 s"}},
        {3,
         "stopped",
         1,
         1,
         1,
         {"completed", "stopped", "failed"},
         {"", "collect: skipped: campaign stopped", "collect: disconnected: connection reset"}},
        {4, "done", 1, 0, 0, {"completed"}, {""}},
        {5, "interrupted", 0, 0, 0, {nullptr}, {""}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        auto read = view->campaign(e.id);
        ASSERT_TRUE(read && *read) << (read ? "none" : read.error());
        const nlohmann::json& c = **read;
        EXPECT_EQ(c["state"], e.state);
        EXPECT_EQ(c["completed"], e.completed);
        EXPECT_EQ(c["failed"], e.failed);
        EXPECT_EQ(c["stopped"], e.stopped);
        EXPECT_TRUE(c["rerun_of"].is_null());
        ASSERT_EQ(c["clients"].size(), e.outcomes.size());
        for (std::size_t k = 0; k < e.outcomes.size(); ++k) {
            const nlohmann::json& row = c["clients"][k];
            EXPECT_EQ(row["outcome"],
                      e.outcomes[k] ? nlohmann::json(e.outcomes[k]) : nlohmann::json(nullptr));
            EXPECT_EQ(row["cause"], e.causes[k]);
        }
    }
}

// The saves beside the farm's own writes (a plan from the page, a verdict
// from the console) read before they write: while another connection writes,
// they wait for it, and never fail because it committed in between.
TEST_F(StoreTest, SavesThatReadFirstWaitForAWriterBesideThem) {
    auto opened = Store::open("farm.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    auto book = PlanBook::open("farm.sqlite");
    ASSERT_TRUE(book) << book.error();
    const std::string sha(64, 'a');
    {
        SQLite::Database db("farm.sqlite", SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO findings (campaign_id, client_id, host, address, kov_version,"
                " compiling_date, engine_version, path, name, sha256, state, note)"
                " VALUES (1, 'h|a', 'h', 'a', '5.1', '', '', 'p', 'X.Sig', '" +
                sha + "', 'new', '')");
    }
    auto verdict = triage_request(sha, "X.Sig", "confirmed", "", "console");
    ASSERT_TRUE(verdict) << verdict.error();
    const std::pair<const char*, std::function<Result<bool>()>> saves[] = {
        {"a plan",
         [&] {
             return (*book)->save_plan("nightly", {{"scan", true}});
         }},
        {"a verdict", [&] { return record_triage("farm.sqlite", *verdict, 1000); }},
    };
    int n = 0;
    for (const auto& [what, save] : saves) {
        SCOPED_TRACE(what);
        SQLite::Database other("farm.sqlite", SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        other.exec("INSERT INTO plans (name, plan, saved) VALUES ('other" + std::to_string(++n) +
                   "', '{}', 0)");
        std::optional<Result<bool>> saved;
        std::thread saver([&, save = save] { saved = save(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
        saver.join();
        ASSERT_TRUE(saved);
        ASSERT_TRUE(*saved) << saved->error();
        EXPECT_TRUE(**saved) << "a new plan; a finding that is there";
    }
}

TEST_F(StoreTest, IdsAreNeverHandedOutAgain) {
    {
        auto opened = Store::open("farm.sqlite");
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ((*opened)->create_campaign(CampaignSummary()).value(), 1);
    }
    {
        // Someone removes the newest campaign by hand.
        SQLite::Database db("farm.sqlite", SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM campaigns");
    }
    auto opened = Store::open("farm.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->create_campaign(CampaignSummary()).value(), 2);
}

// Databases that are not ours, or of a newer controller, are refused with
// what is wrong, and left exactly as they were.
TEST_F(StoreTest, ADatabaseThatIsNotOursIsRefusedUntouched) {
    const std::vector<const char*>& ours = migrations().front().statements;
    struct Case {
        const char* what;
        int user_version;
        std::vector<std::string> statements;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"newer",
         schema_version() + 1,
         {ours.begin(), ours.end()},
         fmt::format(
             "written by a newer tq_controller (schema version {}; this one knows up to {})",
             schema_version() + 1, schema_version())},
        {"another program's",
         0,
         {"CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)"},
         "not a tq_controller database: no table campaign_clients"},
        {"our table names, other columns", 0, test::our_names_other_columns(),
         test::our_names_other_columns_error},
        {"a column of another type",
         1,
         {ours[0],
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement over three lines
          "CREATE TABLE campaigns (id INTEGER PRIMARY KEY, state TEXT NOT NULL, plan TEXT NOT "
          "NULL, started TEXT NOT NULL, ended REAL, total INTEGER NOT NULL, completed INTEGER NOT "
          "NULL, failed INTEGER NOT NULL)",
          ours[2], ours[3], ours[4]},
         "not a tq_controller database: table campaigns, column 4: started TEXT NOT NULL, "
         "expected started REAL NOT NULL"},
        {"a column more",
         1,
         {ours[0], ours[1], ours[2], ours[3],
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement over three lines
          "CREATE TABLE exchanges (id INTEGER PRIMARY KEY, time REAL NOT NULL, campaign_id "
          "INTEGER, client_id TEXT NOT NULL, peer TEXT NOT NULL, direction TEXT NOT NULL, code "
          "TEXT NOT NULL, status TEXT NOT NULL, text TEXT NOT NULL, latency_ms REAL, message BLOB "
          "NOT NULL, extra TEXT)"},
         "not a tq_controller database: table exchanges, column 12: extra TEXT, expected (none)"},
        {"one of ours missing",
         1,
         {ours[0], ours[1], ours[2], ours[3]},
         "not a tq_controller database: no table exchanges"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            SQLite::Database db("other.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            for (const std::string& statement : c.statements) {
                db.exec(statement);
            }
            db.exec("PRAGMA user_version = " + std::to_string(c.user_version));
        }
        const std::string before = tq_test::read_file("other.sqlite");
        auto opened = Store::open("other.sqlite");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "other.sqlite: " + c.error);
        EXPECT_EQ(tq_test::read_file("other.sqlite"), before);
        std::filesystem::remove("other.sqlite");
    }
}

} // namespace
} // namespace tqc
