// `tq_controller run` against real client processes on loopback.
#include "controller_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace tq_ctl {
namespace {

// The (direction, code, status) of each transcript line of one client,
// joined as "<-1101/001 ->1102/001 ...".
std::string flow(const std::vector<Line>& lines, const std::string& client) {
    std::string out;
    for (const Line& l : lines) {
        if (l.client == client) {
            out += (out.empty() ? "" : " ") + l.direction + l.code + "/" + l.status;
        }
    }
    return out;
}

class RealClients : public ControllerTest {};

// The whole plan on one client: definitions and engine update, a scan of
// two paths through the velk form, status polls until it ended, collect.
TEST_F(RealClients, WholePlanOnOneClient) {
    controller_ = Controller::run(
        dir_, {"--clients", "1", "--update", "full", "--engine", "v9|-pa -pb -pc -pd", "--scan",
               "--tests", "2", "--poll", "100ms", "--collect", ".\\scan1\\flagged.exe", "--json",
               (dir_ / "summary.json").string(), "--reply-timeout", "20s", "--timeout", "2m"});
    ASSERT_TRUE(controller_);
    Sandbox& a = add_client("A", controller_->port());
    a.ini.scan_paths = {".\\scan1", ".\\scan2"};
    a.ini.path_velk_engine = ".\\engines";
    a.write_ini();
    fs::create_directories(a.dir / "scan2");
    fs::create_directories(a.dir / "fp");
    fs::create_directories(a.dir / "engines" / "v9" / "windows");
    tq_test::write_file(a.dir / "engines" / "v9" / "windows" / "ravlo.dat",
                        "<ENGINESET>\nVERSION=9.1.2.3\n</ENGINESET>\n");
    tq_test::write_file(a.dir / "scan1" / "flagged.exe", "flagged bytes");
    // After an engine update the scan runs tqcmd (the velk form).
    fs::copy_file(tq_e2e::target().fake_scanner, a.dir / "tqcmd.exe");
    a.plan_fake_runs({{0, 600}, {0, 0}});
    a.start();

    ASSERT_EQ(controller_->wait_exit(90s), 0);
    nlohmann::json summary = read_json(dir_ / "summary.json");
    ASSERT_TRUE(summary.is_object()) << tq_test::read_file(dir_ / "summary.json");
    EXPECT_EQ(summary["state"], "done");
    EXPECT_EQ(summary["total"], 1);
    EXPECT_EQ(summary["completed"], 1);
    ASSERT_EQ(summary["clients"].size(), 1u);
    const auto& c = summary["clients"][0];
    EXPECT_EQ(c["id"], a.id());
    EXPECT_EQ(c["address"], "127.0.0.1A");
    EXPECT_EQ(c["kov_version"], tq_e2e::kov_version);
    EXPECT_EQ(c["compiling_date"], tq_e2e::compiling_date);
    EXPECT_EQ(c["engine_version"], "9.1.2.3") << "the engine update's reply counts";
    nlohmann::json done_steps = nlohmann::json::array();
    for (const char* step : {"update", "engine", "scan", "status", "collect"}) {
        done_steps.push_back({{"step", step}, {"outcome", "done"}, {"text", ""}});
    }
    EXPECT_EQ(c["steps"], done_steps);
    EXPECT_EQ(c["ended"], true);
    EXPECT_TRUE(c["exit_code"].is_null()) << "exit codes 0-199 read as ended";
    EXPECT_EQ(c["collected"], nlohmann::json::array({".\\scan1\\flagged.exe"}));
    EXPECT_EQ(c["completed"], true);

    // The client did the work: two tqcmd runs, the file in the fp folder
    // (without the date folder after an engine update).
    auto calls = a.fake_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][0], "tqcmd");
    EXPECT_EQ(calls[0].back(), "./scan1/");
    EXPECT_EQ(calls[1].back(), "./scan2/");
    EXPECT_EQ(tq_test::read_file(a.dir / "fp" / "127.0.0.1A"), "flagged bytes");

    // One transcript line per exchange, in the order of the plan.
    std::string f = flow(transcript(controller_->out()), a.id());
    EXPECT_TRUE(std::regex_match(f, std::regex("<-1101/001 ->1102/001 <-1102/002 ->1111/001 "
                                               "<-1111/002 ->1104/001 <-1104/002"
                                               "( ->1106/001 <-1106/002)* ->1106/001 <-1106/004"
                                               " ->1107/001 <-1107/002")))
        << f;
    EXPECT_NE(controller_->out().find("->  1111 001  v9|-pa -pb -pc -pd"), std::string::npos);
    EXPECT_NE(controller_->out().find("->  1104 001  number_tests 2"), std::string::npos);
    // And the summary table.
    EXPECT_NE(controller_->out().find("campaign 1 done: 1 of 1 clients completed, 0 failed"),
              std::string::npos);
}

// Three clients take their steps at the same time: every scan runs until
// all three have started, which only a controller that serves them at once
// gets to.
TEST_F(RealClients, ThreeClientsAtOnce) {
    controller_ = Controller::run(dir_, {"--clients", "3", "--update", "full", "--scan", "--tests",
                                         "1", "--poll", "100ms", "--json",
                                         (dir_ / "summary.json").string(), "--quiet"});
    ASSERT_TRUE(controller_);
    std::vector<Sandbox*> clients;
    for (const char* suffix : {"A", "B", "C"}) {
        Sandbox& s = add_client(suffix, controller_->port());
        s.plan_fake_runs({{0, 120000}});
        clients.push_back(&s);
    }
    for (Sandbox* s : clients) {
        s->start();
    }
    EXPECT_TRUE(poll_until(60s, [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](Sandbox* s) { return s->fake_calls().size() == 1; });
    })) << "the scans did not all start";
    for (Sandbox* s : clients) {
        tq_e2e::abort_fake_scanners(s->dir); // the scans end now
    }
    ASSERT_EQ(controller_->wait_exit(90s), 0);
    auto summary = read_json(dir_ / "summary.json");
    EXPECT_EQ(summary["completed"], 3);
    std::set<std::string> ids;
    for (const auto& c : summary["clients"]) {
        ids.insert(c["id"].get<std::string>());
        EXPECT_EQ(c["completed"], true) << c.dump();
    }
    EXPECT_EQ(ids, (std::set<std::string>{clients[0]->id(), clients[1]->id(), clients[2]->id()}));
    EXPECT_TRUE(transcript(controller_->out()).empty()) << "--quiet prints no transcript";
    // The database shows it too: every scan was started before one ended.
    double last_start = 0, first_end = 1e300;
    for (const DbExchange& e : db_exchanges(controller_->db())) {
        if (e.direction == "->" && e.code == "1104") {
            last_start = std::max(last_start, e.time);
        }
        if (e.direction == "<-" && e.code == "1106" && e.status == "004") {
            first_end = std::min(first_end, e.time);
        }
    }
    EXPECT_LT(last_start, first_end);
}

// A client that drops during its scan and registers again gets the scan
// once more.
TEST_F(RealClients, ClientDroppingMidScanGetsTheScanAgain) {
    controller_ = Controller::run(dir_, {"--clients", "1", "--scan", "--tests", "1", "--poll",
                                         "100ms", "--reply-timeout", "20s", "--json",
                                         (dir_ / "summary.json").string()});
    ASSERT_TRUE(controller_);
    Sandbox& a = add_client("A", controller_->port());
    a.plan_fake_runs({{0, 60000}, {0, 300}});
    a.start();
    ASSERT_TRUE(poll_until(30s, [&] { return a.fake_calls().size() == 1; }));
    // Gone mid-scan; the same client (directory and suffix) starts again.
    a.client->kill();
    a.start();

    ASSERT_EQ(controller_->wait_exit(60s), 0);
    auto summary = read_json(dir_ / "summary.json");
    const auto& c = summary["clients"][0];
    EXPECT_EQ(c["steps"][0], (nlohmann::json{{"step", "scan"}, {"outcome", "done"}, {"text", ""}}));
    EXPECT_EQ(c["steps"][1], (nlohmann::json{{"step", "status"},
                                             {"outcome", "done"},
                                             {"text", "repeated after a disconnect"}}));
    EXPECT_EQ(a.fake_calls().size(), 2u) << "the scan ran again";
    std::string f = flow(transcript(controller_->out()), a.id());
    EXPECT_TRUE(std::regex_match(f, std::regex("<-1101/001 ->1104/001 <-1104/002"
                                               "( ->1106/001 <-1106/002)*( ->1106/001)? <-----/---"
                                               " <-1101/001 ->1104/001 <-1104/002"
                                               "( ->1106/001 <-1106/002)* ->1106/001 <-1106/004")))
        << f;
    // The end of the old connection is in the transcript: closed, or reset
    // when the killed client left a task unread.
    EXPECT_TRUE(std::regex_search(controller_->out(),
                                  std::regex("<-  ---- ---  connection (closed by the client|"
                                             "lost: Connection reset by peer)")))
        << controller_->out();
}

} // namespace
} // namespace tq_ctl
