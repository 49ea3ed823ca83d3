// What `tq_controller run` records agrees with what went over the wire: the
// JSON summary, the database and `report` say the same, byte for byte where
// they keep messages.
#include "controller_harness.h"

#include <gtest/gtest.h>

namespace tq_ctl {
namespace {

class Records : public ControllerTest {};

TEST_F(Records, SummaryDatabaseAndReportAgreeWithTheWire) {
    controller_ =
        Controller::run(dir_, {"--clients", "2", "--update", "incremental", "--engine",
                               "v2|-p1 -p2 -p3", "--scan", "--scan-code", "1112", "--tests", "3",
                               "--poll", "100ms", "--collect", "C:\\a\\x.exe", "--collect",
                               "C:\\b\\y.exe", "--json", (dir_ / "summary.json").string()});
    ASSERT_TRUE(controller_);
    FakeClient one(controller_->port()), two(controller_->port());
    one.register_as("one", "10.0.1.1");
    two.register_as("two", "10.0.1.2");
    // A client's answers by task code; the first status poll says running.
    auto script = [](const std::string& address, const std::string& final_status,
                     const std::string& collect_y) {
        return [=, polls = 0](const std::string& task) mutable -> std::optional<std::string> {
            std::string code = task.substr(5, 4);
            if (code == "1103") {
                return version_reply("1103", "5.1.0", "2.0.0.1", "2024-02-02 02:02:02", address);
            }
            if (code == "1111") {
                return version_reply("1111", "5.1.0", "3.0.0.7", "2024-02-02 02:02:02", address);
            }
            if (code == "1112") {
                return std::string("code:1104\nstatus:002\n\n");
            }
            if (code == "1106") {
                return ++polls == 1 ? std::string("code:1106\nstatus:002\n\n") : final_status;
            }
            if (code == "1107") {
                return task.find("y.exe") != std::string::npos ? collect_y
                                                               : "code:1107\nstatus:002\n\n";
            }
            return std::nullopt;
        };
    };
    one.serve(
        script("10.0.1.1", "code:1106\nstatus:006\nfp_or_error:scanner returned: 203\n\n", ""));
    const std::string copy_failed = "copy_file(): cannot open source file: C:\\b\\y.exe, errno: 2";
    two.serve(script("10.0.1.2", "code:1106\nstatus:004\n\n",
                     "code:1107\nstatus:003\nfp_or_error:" + copy_failed + "\n\n"));

    EXPECT_EQ(controller_->wait_exit(30s), 1) << "neither client completed";
    // The controller closes the connections as it ends.
    one.join();
    two.join();

    // What each client was sent, byte for byte.
    EXPECT_EQ(one.received(), (std::vector<std::string>{
                                  "code:1103\nstatus:001\n\n",
                                  "code:1111\nstatus:001\nfp_or_error:v2|-p1 -p2 -p3\n\n",
                                  "code:1112\nstatus:001\nnumber_tests:3\n\n",
                                  "code:1106\nstatus:001\n\n",
                                  "code:1106\nstatus:001\n\n",
                              }));
    ASSERT_EQ(two.received().size(), 7u);
    EXPECT_EQ(two.received()[5], "code:1107\nstatus:001\nfp_or_error:C:\\a\\x.exe\n\n");
    EXPECT_EQ(two.received()[6], "code:1107\nstatus:001\nfp_or_error:C:\\b\\y.exe\n\n");

    // The database holds every message both ways, in order.
    for (FakeClient* f : {&one, &two}) {
        const std::string id = f == &one ? "one|10.0.1.1" : "two|10.0.1.2";
        std::vector<std::string> to, from;
        for (const DbExchange& e : db_exchanges(controller_->db())) {
            if (e.client != id) {
                continue;
            }
            (e.direction == "->" ? to : from).push_back(e.message);
            if (e.direction == "->" || e.code != "1101") {
                EXPECT_TRUE(e.has_campaign) << e.code;
            }
        }
        EXPECT_EQ(to, f->received()) << id;
        EXPECT_EQ(from, f->sent()) << id;
    }

    // The summary says what the replies said.
    auto summary = read_json(dir_ / "summary.json");
    ASSERT_TRUE(summary.is_object());
    const auto& c1 = summary["clients"][0];
    const auto& c2 = summary["clients"][1];
    ASSERT_EQ(c1["id"], "one|10.0.1.1");
    EXPECT_EQ(c1["kov_version"], "5.1.0");
    EXPECT_EQ(c1["compiling_date"], "2024-02-02 02:02:02");
    EXPECT_EQ(c1["engine_version"], "3.0.0.7");
    EXPECT_EQ(c1["exit_code"], 203);
    EXPECT_EQ(c1["ended"], true);
    EXPECT_EQ(c1["steps"][3], (nlohmann::json{{"step", "status"},
                                              {"outcome", "error reply"},
                                              {"text", "scanner returned: 203"}}));
    EXPECT_EQ(c1["steps"][4],
              (nlohmann::json{{"step", "collect"}, {"outcome", "skipped"}, {"text", ""}}));
    EXPECT_EQ(c2["exit_code"], nullptr);
    EXPECT_EQ(c2["ended"], true);
    EXPECT_EQ(c2["collected"], nlohmann::json::array({"C:\\a\\x.exe"}));
    EXPECT_EQ(c2["steps"][4], (nlohmann::json{{"step", "collect"},
                                              {"outcome", "error reply"},
                                              {"text", "C:\\b\\y.exe: " + copy_failed}}));
    // Neither completed, each for its own cause.
    EXPECT_EQ(summary["state"], "failed");
    EXPECT_EQ(summary["failed"], 2);
    EXPECT_EQ(summary["stopped"], 0);
    EXPECT_EQ(c1["outcome"], "failed");
    EXPECT_EQ(c1["cause"], "status: error reply: scanner returned: 203");
    EXPECT_EQ(c2["outcome"], "failed");
    EXPECT_EQ(c2["cause"], "collect: error reply: C:\\b\\y.exe: " + copy_failed);
    EXPECT_EQ(summary["plan"]["scan_code"], "1112");
    EXPECT_EQ(summary["plan"]["collect"], nlohmann::json::array({"C:\\a\\x.exe", "C:\\b\\y.exe"}));

    // `report` reads the same from the database.
    Result report = run_to_end(
        dir_, {"report", "--db", controller_->db().string(), "--campaign", "1", "--json"});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    EXPECT_EQ(nlohmann::json::parse(report.out), summary);
    Result all = run_to_end(dir_, {"report", "--db", controller_->db().string(), "--json"});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    auto farm = nlohmann::json::parse(all.out);
    ASSERT_EQ(farm["clients"].size(), 2u);
    EXPECT_EQ(farm["clients"][0]["engine_version"], "3.0.0.7");
    ASSERT_EQ(farm["campaigns"].size(), 1u);
    nlohmann::json without_clients = summary;
    without_clients.erase("clients");
    EXPECT_EQ(farm["campaigns"][0], without_clients);
    // And as a table.
    Result table =
        run_to_end(dir_, {"report", "--db", controller_->db().string(), "--campaign", "1"});
    EXPECT_NE(table.out.find("one   10.0.1.1  5.1.0 (2024-02-02 02:02:02)  3.0.0.7  done    done"),
              std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("  failed (status)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("  failed (collect)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("campaign 1 failed: 0 of 2 clients completed, 2 failed"),
              std::string::npos)
        << table.out;
}

// `report`'s clients table marks each version by its own rule: old
// definitions do not make the engine "(outdated)", nor the other way round.
TEST_F(Records, ReportMarksEachVersionByItsOwnRule) {
    struct Case {
        const char* host;
        const char* kov;
        const char* engine;
        bool old_definitions;
        bool old_engine;
    };
    const Case cases[] = {
        {"newest", "5.0.10", "2.0.0.10", false, false},
        {"olddefs", "5.0.9", "2.0.0.10", true, false},
        {"oldengine", "5.0.10", "2.0.0.9", false, true},
        {"bothold", "5.0.9", "2.0.0.9", true, true},
    };
    controller_ = Controller::run(dir_, {"--clients", "4"});
    ASSERT_TRUE(controller_);
    std::vector<std::unique_ptr<FakeClient>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<FakeClient>(controller_->port()));
        clients.back()->register_as(c.host, "10.0.2.1", c.kov, c.engine);
    }
    EXPECT_EQ(controller_->wait_exit(30s), 0) << controller_->err();

    Result report = run_to_end(dir_, {"report", "--db", controller_->db().string()});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto at = report.out.find("\n" + std::string(c.host) + " ");
        ASSERT_NE(at, std::string::npos) << report.out;
        const std::string row = report.out.substr(at + 1, report.out.find('\n', at + 1) - at - 1);
        const std::string definitions = std::string(c.kov) + " (2024-01-01 10:00:00)";
        const bool marked_definitions = row.find(definitions + " (outdated)") != std::string::npos;
        const bool marked_engine =
            row.find(std::string(c.engine) + " (outdated)") != std::string::npos;
        EXPECT_NE(row.find(definitions), std::string::npos) << row;
        EXPECT_EQ(marked_definitions, c.old_definitions) << row;
        EXPECT_EQ(marked_engine, c.old_engine) << row;
    }
}

} // namespace
} // namespace tq_ctl
