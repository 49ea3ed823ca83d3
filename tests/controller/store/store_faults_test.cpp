// What serve and run do when their database is not theirs or fails: real
// processes, real SQLite files, a full disk (a small tmpfs in a mount
// namespace of the controller's own), a write lock that another connection
// holds, a table changed under the controller, and SIGKILL.
#include "controller/store/migrations.h"

#include "controller_harness.h"
#include "foreign_tables.h"
#include "http_test_client.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::get;
using tq_serve_test::post_json;

constexpr char update_plan[] = R"({"update": "full", "reply_timeout_s": 120, "timeout_s": 600})";

// The database of a controller whose files only it sees (a small disk in
// its own mount namespace): reached through its /proc/PID/root.
fs::path as_seen_by(const Controller& c, const fs::path& path) {
    return fs::path("/proc/" + std::to_string(c.pid()) + "/root") / path.relative_path();
}

// A copy of an idle database (with its write-ahead log) in dir, for
// reading one that only the controller sees: SQLite follows the /proc link
// out of the controller's mount namespace.
fs::path copy_of(const fs::path& db, const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* suffix : {"", "-wal"}) {
        fs::path from = db.string() + suffix;
        if (fs::exists(from)) {
            fs::copy_file(from, dir / (db.filename().string() + suffix),
                          fs::copy_options::overwrite_existing);
        }
    }
    return dir / db.filename();
}

// A 2 MiB tmpfs mounted on dir in a mount namespace of the controller's
// own (small_disks_can_be_mounted() says whether one can be).
std::vector<std::string> small_disk(const fs::path& dir) {
    fs::create_directories(dir);
    return {"unshare",
            "-m",
            "sh",
            "-c",
            "mount -t tmpfs -o size=2m tq_db '" + dir.string() + "' && exec \"$@\"",
            "sh"};
}
bool small_disks_can_be_mounted() {
    return std::system("unshare -m sh -c 'mount -t tmpfs -o size=1m tq_probe /mnt' >/dev/null "
                       "2>&1") == 0;
}

// Fills the file system of path with a file there, up to the last byte.
void fill_up(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    const std::string block(4096, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ::close(fd);
}

json status(int http) {
    return get(http, "/api/status").json();
}

json campaign(int http, std::int64_t id) {
    return get(http, "/api/campaigns/" + std::to_string(id)).json();
}

bool connected(int http, const std::string& id) {
    for (const auto& c : get(http, "/api/clients").json()) {
        if (c["id"] == id) {
            return c["connected"].get<bool>();
        }
    }
    return false;
}

// A metric's value in a /metrics text, or -1.
double metric(const std::string& text, const std::string& name) {
    auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

struct StoredCampaign {
    std::string state;
    int total = -1, completed = -1, failed = -1;
    bool ended = false;
    int parts = 0;
};
StoredCampaign stored_campaign(const fs::path& db, std::int64_t id) {
    StoredCampaign c;
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(d, "SELECT state, total, completed, failed, ended IS NOT NULL,"
                           " (SELECT count(*) FROM campaign_clients WHERE campaign_id = id"
                           "  AND completed) FROM campaigns WHERE id = ?");
    q.bind(1, static_cast<std::int64_t>(id));
    if (q.executeStep()) {
        c = {q.getColumn(0).getString(), q.getColumn(1).getInt(),      q.getColumn(2).getInt(),
             q.getColumn(3).getInt(),    q.getColumn(4).getInt() != 0, q.getColumn(5).getInt()};
    }
    return c;
}

class StoreFaults : public ControllerTest {};

// A database of another program, or of a newer controller, stops either
// command at start: exit 2, one line naming --db and what is wrong, the
// file left as it was.
TEST_F(StoreFaults, ADatabaseThatIsNotOursIsRefusedAtStart) {
    struct Case {
        const char* what;
        int user_version;
        std::vector<std::string> tables;
        std::string error;
    };
    const int newer = tqc::schema_version() + 1;
    const std::vector<std::string> notes = {
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)"};
    const Case cases[] = {
        {"another program's", 0, notes, "not a tq_controller database: no table campaign_clients"},
        {"our table names, other columns", 0, tqc::test::our_names_other_columns(),
         tqc::test::our_names_other_columns_error},
        {"a newer controller's", newer, notes,
         fmt::format(
             "written by a newer tq_controller (schema version {}; this one knows up to {})", newer,
             tqc::schema_version())},
    };
    const std::string db = (dir_ / "other.sqlite").string();
    for (const Case& c : cases) {
        fs::remove(db);
        {
            SQLite::Database d(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            for (const std::string& table : c.tables) {
                d.exec(table);
            }
            d.exec("PRAGMA user_version = " + std::to_string(c.user_version));
        }
        const std::string before = tq_test::read_file(db);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                       "--db", db},
              std::vector<std::string>{"run", "--listen", "127.0.0.1:0", "--wait", "1s", "--db",
                                       db}}) {
            SCOPED_TRACE(std::string(c.what) + ", " + args[0]);
            Result r = run_to_end(dir_, args);
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_EQ(r.err, "tq_controller: --db: " + db + ": " + c.error + "\n");
            EXPECT_EQ(tq_test::read_file(db), before);
        }
    }
}

// Writes that fail while serve runs a campaign: nothing is dropped or
// reported before it is stored. The failure shows (log, /metrics,
// /api/status and its event), no campaign starts meanwhile, and once the
// database takes the writes again the campaign's end and every exchange
// are in it and the failure is gone.
struct Fault {
    const char* name;
    bool small_disk;
    std::string reason; // SQLite's, after "PATH: "
    std::function<void(const Controller&, const fs::path& db)> make;
    std::function<void(const Controller&, const fs::path& db)> mend;
};

// ctest lists the case by its name, not its bytes.
void PrintTo(const Fault& fault, std::ostream* os) {
    *os << fault.name;
}

class ServeStoreFault : public StoreFaults, public ::testing::WithParamInterface<Fault> {};

TEST_P(ServeStoreFault, IsRetriedShownAndRecovered) {
    const Fault& fault = GetParam();
    if (fault.small_disk && !small_disks_can_be_mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (needs a mount namespace and the right to "
                        "mount)";
    }
    const fs::path disk = dir_ / "disk";
    const fs::path db = (fault.small_disk ? disk : dir_) / "farm.sqlite";
    controller_ =
        Controller::serve(dir_, {"--db", db.string()},
                          fault.small_disk ? small_disk(disk) : std::vector<std::string>{});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    const fs::path file = fault.small_disk ? as_seen_by(*controller_, db) : db;
    FakeClient client(controller_->port());
    ASSERT_TRUE(client.register_as("pc", "10.0.0.1"));
    ASSERT_TRUE(poll_until(20s, [&] { return connected(http, "pc|10.0.0.1"); }));
    tq_serve_test::EventStreamReader events(http);

    tq_serve_test::HttpReply started = post_json(http, "/api/campaigns", update_plan);
    ASSERT_EQ(started.status, 201) << started.body;
    const std::int64_t id = started.json()["id"];
    ASSERT_EQ(client.receive(), "code:1102\nstatus:001\n\n");

    fault.make(*controller_, file);
    ASSERT_TRUE(
        client.send(version_reply("1102", "5.1", "2.0", "2024-02-02 02:02:02", "10.0.0.1")));
    const std::string error = db.string() + ": " + fault.reason;
    ASSERT_TRUE(poll_until(30s, [&] { return status(http)["store"]["failing"] == true; }))
        << status(http).dump();
    json store = status(http)["store"];
    EXPECT_EQ(store["error"], error);
    EXPECT_GE(store["failed_writes"].get<int>(), 1);
    EXPECT_GE(store["waiting"].get<int>(), 1);
    EXPECT_TRUE(events.wait_for([&](const auto& seen) {
        for (const auto& e : seen) {
            if (e.name == "store" && json::parse(e.data)["error"] == error) {
                return true;
            }
        }
        return false;
    })) << "the page hears of it";
    const std::string metrics = get(http, "/metrics").body;
    EXPECT_EQ(metric(metrics, "tq_store_failing"), 1) << metrics;
    EXPECT_GE(metric(metrics, "tq_store_failed_writes_total"), 1) << metrics;
    EXPECT_TRUE(poll_until(10s, [&] {
        return controller_->err().find("results are not being stored: " + error) !=
               std::string::npos;
    })) << controller_->err();
    // Its end is not told before it is stored.
    json c = campaign(http, id);
    EXPECT_EQ(c["state"], "running") << c.dump();
    EXPECT_EQ(c["completed"], 1);
    // A stop asked of it meanwhile says why it cannot be.
    tq_serve_test::HttpReply stop =
        post_json(http, "/api/campaigns/" + std::to_string(id) + "/stop", "{}");
    EXPECT_EQ(stop.status, 409);
    EXPECT_EQ(stop.json()["error"],
              fmt::format("campaign {} has ended; its end is not stored yet", id));
    tq_serve_test::HttpReply refused = post_json(http, "/api/campaigns", update_plan);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json()["error"], "results are not being stored: " + error);

    fault.mend(*controller_, file);
    ASSERT_TRUE(poll_until(30s, [&] { return status(http)["store"]["failing"] == false; }))
        << status(http).dump();
    // The farm hears that the end is stored just after the store's health.
    EXPECT_TRUE(poll_until(10s, [&] {
        c = campaign(http, id);
        return c["state"] == "done";
    })) << c.dump();
    EXPECT_EQ(metric(get(http, "/metrics").body, "tq_store_failing"), 0);
    EXPECT_TRUE(poll_until(10s, [&] {
        return controller_->err().find("results are stored again") != std::string::npos;
    })) << controller_->err();

    // Everything is written: the database stays as it is while it is read.
    const fs::path readable = fault.small_disk ? copy_of(file, dir_ / "copy") : file;
    const StoredCampaign kept = stored_campaign(readable, id);
    EXPECT_EQ(kept.state, "done");
    EXPECT_EQ(kept.total, 1);
    EXPECT_EQ(kept.completed, 1);
    EXPECT_TRUE(kept.ended);
    EXPECT_EQ(kept.parts, 1);
    std::vector<std::string> to, from;
    for (const DbExchange& e : db_exchanges(readable)) {
        (e.direction == "->" ? to : from).push_back(e.message);
    }
    EXPECT_EQ(to, client.received());
    EXPECT_EQ(from, client.sent());
    // And campaigns start again.
    EXPECT_EQ(post_json(http, "/api/campaigns", update_plan).status, 201);
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(30s), 0) << controller_->err();
}

// The lock of another connection, held while the test looks.
std::unique_ptr<SQLite::Database> held_lock;

INSTANTIATE_TEST_SUITE_P(
    Faults, ServeStoreFault,
    ::testing::Values(
        Fault{
            "disk_full", true, "database or disk is full",
            [](const Controller&, const fs::path& db) { fill_up(db.parent_path() / "filler"); },
            [](const Controller&, const fs::path& db) { fs::remove(db.parent_path() / "filler"); }},
        // Longer than the controller waits for a lock (5 s).
        Fault{"write_lock_held", false, "database is locked",
              [](const Controller&, const fs::path& db) {
                  held_lock =
                      std::make_unique<SQLite::Database>(db.string(), SQLite::OPEN_READWRITE);
                  // The controller may be writing just then: the lock is
                  // taken once its transaction ends.
                  held_lock->setBusyTimeout(10000);
                  held_lock->exec("BEGIN IMMEDIATE");
              },
              [](const Controller&, const fs::path&) {
                  held_lock->exec("COMMIT");
                  held_lock.reset();
              }},
        Fault{"table_changed", false, "table exchanges has no column named time",
              [](const Controller&, const fs::path& db) {
                  SQLite::Database d(db.string(), SQLite::OPEN_READWRITE);
                  d.setBusyTimeout(10000);
                  d.exec("ALTER TABLE exchanges RENAME TO exchanges_kept");
                  d.exec("CREATE TABLE exchanges (id INTEGER PRIMARY KEY, note TEXT)");
              },
              [](const Controller&, const fs::path& db) {
                  SQLite::Database d(db.string(), SQLite::OPEN_READWRITE);
                  d.setBusyTimeout(10000);
                  d.exec("DROP TABLE exchanges");
                  d.exec("ALTER TABLE exchanges_kept RENAME TO exchanges");
              }}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// What the API said is in the database, even if the server is killed at
// once: a campaign it answered 201 for has its row (and its id is never
// given to another), one it called done is done with its counts.
TEST_F(StoreFaults, WhatTheApiToldSurvivesASigkill) {
    const fs::path db = dir_ / "farm.sqlite";
    std::vector<std::int64_t> ids;
    for (int round = 0; round < 3; ++round) {
        controller_ = Controller::serve(dir_, {});
        ASSERT_TRUE(controller_);
        const int http = controller_->http_port();
        FakeClient client(controller_->port());
        ASSERT_TRUE(client.register_as("pc", "10.0.0.1"));
        ASSERT_TRUE(poll_until(20s, [&] { return connected(http, "pc|10.0.0.1"); }));
        tq_serve_test::HttpReply started = post_json(http, "/api/campaigns", update_plan);
        ::kill(controller_->pid(), SIGKILL);
        ASSERT_EQ(started.status, 201) << started.body;
        ids.push_back(started.json()["id"]);
        controller_->wait_exit(30s);
        EXPECT_EQ(stored_campaign(db, ids.back()).state, "running") << "round " << round;
        if (round > 0) {
            EXPECT_GT(ids[round], ids[round - 1]);
        }
    }

    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    for (std::int64_t id : ids) {
        EXPECT_EQ(campaign(http, id)["state"], "interrupted") << id;
    }
    FakeClient client(controller_->port());
    ASSERT_TRUE(client.register_as("pc", "10.0.0.1"));
    client.serve([](const std::string&) -> std::optional<std::string> {
        return version_reply("1102", "5.1", "2.0", "2024-02-02 02:02:02", "10.0.0.1");
    });
    ASSERT_TRUE(poll_until(20s, [&] { return connected(http, "pc|10.0.0.1"); }));
    tq_serve_test::HttpReply started = post_json(http, "/api/campaigns", update_plan);
    ASSERT_EQ(started.status, 201) << started.body;
    const std::int64_t id = started.json()["id"];
    EXPECT_GT(id, ids.back());
    ASSERT_TRUE(poll_until(30s, [&] { return campaign(http, id)["state"] == "done"; }));
    std::this_thread::sleep_for(20ms);
    ::kill(controller_->pid(), SIGKILL);
    controller_->wait_exit(30s);
    client.join();
    const StoredCampaign kept = stored_campaign(db, id);
    EXPECT_EQ(kept.state, "done");
    EXPECT_EQ(kept.total, 1);
    EXPECT_EQ(kept.completed, 1);
    EXPECT_EQ(kept.failed, 0);
    EXPECT_TRUE(kept.ended);
    EXPECT_EQ(kept.parts, 1);
}

// run on a disk that fills: a campaign is not started while results cannot
// be stored; one whose end cannot be stored is shown, and run ends with 1
// and the database's reason.
TEST_F(StoreFaults, RunSaysWhenItsResultsAreNotStored) {
    if (!small_disks_can_be_mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (needs a mount namespace and the right to "
                        "mount)";
    }
    const fs::path disk = dir_ / "disk";
    const fs::path db = disk / "farm.sqlite";
    const std::string full =
        "results are not being stored: " + db.string() + ": database or disk is full";

    // Full before the campaign.
    controller_ = Controller::run(dir_,
                                  {"--db", db.string(), "--clients", "1", "--update", "full",
                                   "--wait", "60s", "--db-wait", "1s"},
                                  small_disk(disk));
    ASSERT_TRUE(controller_);
    fill_up(as_seen_by(*controller_, disk / "filler"));
    {
        FakeClient client(controller_->port());
        ASSERT_TRUE(client.register_as("pc", "10.0.0.1"));
        EXPECT_EQ(controller_->wait_exit(60s), 1);
    }
    EXPECT_NE(controller_->err().find("tq_controller: campaign not started: " + full + "\n"),
              std::string::npos)
        << controller_->err();

    // Full during the campaign: its end cannot be stored.
    controller_ = Controller::run(dir_,
                                  {"--db", db.string(), "--clients", "1", "--update", "full",
                                   "--wait", "60s", "--db-wait", "1s"},
                                  small_disk(disk));
    ASSERT_TRUE(controller_);
    FakeClient client(controller_->port());
    ASSERT_TRUE(client.register_as("pc", "10.0.0.1"));
    ASSERT_EQ(client.receive(), "code:1102\nstatus:001\n\n");
    fill_up(as_seen_by(*controller_, disk / "filler"));
    ASSERT_TRUE(
        client.send(version_reply("1102", "5.1", "2.0", "2024-02-02 02:02:02", "10.0.0.1")));
    EXPECT_EQ(controller_->wait_exit(60s), 1);
    const std::string err = controller_->err();
    EXPECT_NE(err.find("tq_controller: " + full + "\n"), std::string::npos) << err;
    EXPECT_NE(controller_->out().find("campaign 1 done: 1 of 1 clients completed"),
              std::string::npos)
        << controller_->out();
    const std::string last = "tq_controller: --db: " + db.string() + ": database or disk is full\n";
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
}

// serve stopped while its results cannot be stored: the database gets a
// while more (--db-wait), then serve says what is lost and ends with 1.
TEST_F(StoreFaults, ServeStoppedWhileItsResultsAreNotStoredEndsWithOne) {
    if (!small_disks_can_be_mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (needs a mount namespace and the right to "
                        "mount)";
    }
    const fs::path disk = dir_ / "disk";
    const fs::path db = disk / "farm.sqlite";
    controller_ =
        Controller::serve(dir_, {"--db", db.string(), "--db-wait", "1s"}, small_disk(disk));
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    fill_up(as_seen_by(*controller_, disk / "filler"));
    FakeClient client(controller_->port());
    ASSERT_TRUE(client.register_as("pc", "10.0.0.1"));
    ASSERT_TRUE(poll_until(30s, [&] { return status(http)["store"]["failing"] == true; }));
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(60s), 1);
    const std::string err = controller_->err();
    EXPECT_NE(err.find(" could not be stored\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" --db: " + db.string() + ": database or disk is full\n"), std::string::npos)
        << err;
}

} // namespace
} // namespace tq_ctl
