// What serve and run do when their database is not theirs or fails: real
// processes, real SQLite files.
#include "controller/store/migrations.h"

#include "controller_harness.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tq_ctl {
namespace {

class StoreFaults : public ControllerTest {};

// A database of another program, or of a newer controller, stops either
// command at start: exit 2, one line naming --db and what is wrong, the
// file left as it was.
TEST_F(StoreFaults, ADatabaseThatIsNotOursIsRefusedAtStart) {
    struct Case {
        const char* what;
        int user_version;
        std::string error;
    };
    const int newer = tqc::schema_version() + 1;
    const Case cases[] = {
        {"another program's", 0, "not a tq_controller database: no table campaign_clients"},
        {"a newer controller's", newer,
         fmt::format(
             "written by a newer tq_controller (schema version {}; this one knows up to {})", newer,
             tqc::schema_version())},
    };
    const std::string db = (dir_ / "other.sqlite").string();
    for (const Case& c : cases) {
        fs::remove(db);
        {
            SQLite::Database d(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            d.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)");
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

} // namespace
} // namespace tq_ctl
