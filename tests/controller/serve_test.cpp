// `tq_controller serve` as a process, with real clients on loopback: its API
// and event stream through a whole campaign, a stop from the API, campaigns
// cut short by a stop of the server, and its command line.
#include "controller/store/store.h"
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::all_connected;
using tq_serve_test::clients_by_id;
using tq_serve_test::EventStreamReader;
using tq_serve_test::get;
using tq_serve_test::post_json;

// A campaign's state as the database holds it ("" when it has no row).
std::string stored_state(const fs::path& db, std::int64_t id) {
    try {
        SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(d, "SELECT state FROM campaigns WHERE id = ?");
        q.bind(1, static_cast<std::int64_t>(id));
        return q.executeStep() ? q.getColumn(0).getString() : "";
    } catch (const std::exception&) {
        return "";
    }
}

json campaign(int port, std::int64_t id) {
    return get(port, "/api/campaigns/" + std::to_string(id)).json();
}

class Serve : public ControllerTest {
  protected:
    // A client that registers with old or current definitions; the folder
    // its flagged files are collected into exists.
    Sandbox& client(const std::string& suffix, bool old) {
        Sandbox& s = add_client(suffix, controller_->port());
        if (old) {
            stage_old_definitions(s);
        }
        fs::create_directories(s.dir / "fp" / tq_e2e::date_folder);
        return s;
    }
};

TEST_F(Serve, ApiAndEventsFollowACampaignOnRealClients) {
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    Sandbox& a = client("A", false);
    Sandbox& b = client("B", true);
    tq_test::write_file(a.dir / "scan1" / "flagged.exe", "flagged A");
    tq_test::write_file(b.dir / "scan1" / "flagged.exe", "flagged B");
    a.start();
    b.start();
    ASSERT_TRUE(poll_until(90s, [&] {
        return all_connected(http, {a.id(), b.id()});
    })) << get(http, "/api/clients").body;

    json clients = clients_by_id(http);
    EXPECT_EQ(clients[a.id()]["host"], a.id().substr(0, a.id().find('|')));
    EXPECT_EQ(clients[a.id()]["address"], "127.0.0.1A");
    EXPECT_EQ(clients[a.id()]["kov_version"], tq_e2e::kov_version);
    EXPECT_EQ(clients[a.id()]["compiling_date"], tq_e2e::compiling_date);
    EXPECT_EQ(clients[a.id()]["engine_version"], tq_e2e::engine_version);
    EXPECT_EQ(clients[a.id()]["state"], "idle");
    EXPECT_EQ(clients[a.id()]["outdated"], false);
    EXPECT_EQ(clients[b.id()]["kov_version"], old_kov);
    EXPECT_EQ(clients[b.id()]["compiling_date"], old_date);
    EXPECT_EQ(clients[b.id()]["engine_version"], old_engine);
    EXPECT_EQ(clients[b.id()]["outdated"], true) << "older than A's";
    // The new release reaches B's staging folder; the campaign's full
    // update brings it into place.
    stage_current_definitions(b);

    EventStreamReader events(http);
    ASSERT_EQ(events.wait_status(), 200);
    a.plan_fake_runs({{0, 400}});
    b.plan_fake_runs({{0, 400}});
    json plan = tq_serve_test::update_scan_collect_plan();
    tq_serve_test::HttpReply started = post_json(http, "/api/campaigns", plan.dump());
    ASSERT_EQ(started.status, 201) << started.body;
    std::int64_t id = started.json()["id"];
    EXPECT_EQ(started.header("Location"), "/api/campaigns/" + std::to_string(id));
    EXPECT_EQ(started.json()["total"], 2);

    // One campaign at a time: the farm says why not.
    tq_serve_test::HttpReply second = post_json(http, "/api/campaigns", plan.dump());
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_NE(second.json().value("error", "").find("running"), std::string::npos) << second.body;

    ASSERT_TRUE(events.wait_for(
        [&](const auto& list) {
            for (const auto& e : list) {
                json d = json::parse(e.data);
                if (e.name == "campaign" && d["id"] == id && d["state"] != "running") {
                    return true;
                }
            }
            return false;
        },
        180s))
        << events.events().size() << " events";
    std::map<std::string, std::set<std::string>> states; // client -> states seen
    std::set<std::string> sent, replied;
    bool latency_on_replies = true;
    std::vector<std::string> campaign_states;
    for (const auto& e : events.events()) {
        json d = json::parse(e.data);
        if (e.name == "client") {
            states[d["id"]].insert(d["state"].get<std::string>());
        } else if (e.name == "exchange") {
            std::string code = d["code"];
            (d["direction"] == "->" ? sent : replied).insert(code);
            if (d["direction"] == "<-" && d["code"] != "1101") {
                latency_on_replies = latency_on_replies && d["latency_ms"].is_number();
            }
        } else if (e.name == "campaign") {
            campaign_states.push_back(d["state"]);
        }
    }
    for (const auto& c : {a.id(), b.id()}) {
        EXPECT_TRUE(states[c].count("updating")) << c;
        EXPECT_TRUE(states[c].count("scanning")) << c;
        EXPECT_TRUE(states[c].count("collecting")) << c;
    }
    EXPECT_EQ(sent, (std::set<std::string>{"1102", "1104", "1106", "1107"}));
    EXPECT_TRUE(latency_on_replies);
    ASSERT_FALSE(campaign_states.empty());
    EXPECT_EQ(campaign_states.front(), "running");
    EXPECT_EQ(campaign_states.back(), "done");

    json result = campaign(http, id);
    EXPECT_EQ(result["state"], "done") << result.dump(2);
    EXPECT_EQ(result["completed"], 2);
    ASSERT_EQ(result["clients"].size(), 2u);
    for (const auto& c : result["clients"]) {
        EXPECT_EQ(c["completed"], true) << c.dump(2);
        EXPECT_EQ(c["kov_version"], tq_e2e::kov_version) << "the update's reply counts";
        EXPECT_EQ(c["collected"], json::array({".\\scan1\\flagged.exe"}));
    }
    json listed = get(http, "/api/campaigns").json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_FALSE(listed[0].contains("clients"));

    // After the update both have the same definitions: nothing is outdated.
    clients = clients_by_id(http);
    EXPECT_EQ(clients[b.id()]["kov_version"], tq_e2e::kov_version);
    EXPECT_EQ(clients[b.id()]["outdated"], false);
    EXPECT_EQ(clients[a.id()]["state"], "idle");

    std::string metrics = get(http, "/metrics").body;
    EXPECT_NE(metrics.find("\ntq_clients_connected 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("tq_tasks_total{code=\"1102\",outcome=\"done\"} 2"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("tq_reply_latency_seconds_count "), std::string::npos);
    EXPECT_NE(metrics.find("\ntq_http_event_streams 1\n"), std::string::npos);

    // The server's log tells the story in a few lines.
    std::string log = controller_->err();
    EXPECT_NE(log.find("client " + a.id() + " connected: definitions 7.10.1.23"), std::string::npos)
        << log;
    EXPECT_NE(log.find("campaign " + std::to_string(id) + " started on 2 clients"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("campaign " + std::to_string(id) + " done: 2 of 2 completed, 0 failed"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("POST /api/campaigns 201"), std::string::npos) << log;
}

TEST_F(Serve, PlansAreCheckedBeforeTheFarmSeesThem) {
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    struct Case {
        std::string plan;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {R"({"tests": 12})", 400, "tests: must be a whole number from 0 to 9"},
        {R"({"tests": "3"})", 400, "tests: must be a whole number from 0 to 9"},
        {R"({"scan": "yes"})", 400, "scan: must be true or false"},
        {R"({"engine": "no bar"})", 400, "engine: expected FOLDER|PARAMETERS, got no |"},
        {R"({"poll_s": -1})", 400, "poll_s: must be a number of seconds above 0, at most 30 days"},
        {R"({"scna": true})", 400, "scna: not a member of a plan"},
        {R"({"scan": true})", 409, "no client is connected"},
    };
    for (const auto& c : cases) {
        tq_serve_test::HttpReply r = post_json(http, "/api/campaigns", c.plan);
        EXPECT_EQ(r.status, c.status) << c.plan << ": " << r.body;
        EXPECT_EQ(r.json().value("error", ""), c.error) << c.plan;
    }
    EXPECT_EQ(get(http, "/api/campaigns").json(), json::array());
}

TEST_F(Serve, StopFromTheApiEndsALongScan) {
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    Sandbox& a = client("A", false);
    a.plan_fake_runs({{0, 60000}});
    a.start();
    ASSERT_TRUE(poll_until(90s, [&] { return all_connected(http, {a.id()}); }));
    tq_serve_test::HttpReply started = post_json(
        http, "/api/campaigns",
        R"({"scan": true, "tests": 1, "poll_s": 0.2, "reply_timeout_s": 60, "timeout_s": 240})");
    ASSERT_EQ(started.status, 201) << started.body;
    std::int64_t id = started.json()["id"];
    ASSERT_TRUE(
        poll_until(90s, [&] { return clients_by_id(http)[a.id()]["state"] == "scanning"; }));
    ASSERT_TRUE(poll_until(90s, [&] { return a.fake_calls().size() == 1; }));

    tq_serve_test::HttpReply stopped =
        tq_serve_test::http(http, "POST", "/api/campaigns/" + std::to_string(id) + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_TRUE(poll_until(90s, [&] { return campaign(http, id)["state"] == "stopped"; }))
        << campaign(http, id).dump(2);
    json steps = campaign(http, id)["clients"][0]["steps"];
    bool stop_done = false;
    for (const auto& s : steps) {
        stop_done = stop_done || (s["step"] == "stop" && s["outcome"] == "done");
    }
    EXPECT_TRUE(stop_done) << steps.dump(2);
    // A stopped campaign cannot be stopped again.
    stopped = tq_serve_test::http(http, "POST", "/api/campaigns/" + std::to_string(id) + "/stop");
    EXPECT_EQ(stopped.status, 409) << stopped.body;
}

// A campaign that runs when the server stops is interrupted: at once on an
// orderly stop, on the next start after a crash. The clients come back by
// themselves.
TEST_F(Serve, ACampaignCutShortByAStopIsInterrupted) {
    fs::path db = dir_ / "farm.sqlite";
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    Sandbox& a = client("A", false);
    a.plan_fake_runs({{0, 60000}, {0, 60000}});
    a.start();
    const char* long_scan =
        R"({"scan": true, "tests": 1, "poll_s": 0.2, "reply_timeout_s": 60, "timeout_s": 600})";
    // The client answers the scan task before its scanner runs. Only a
    // scanner that runs can be ended when the connection drops: one still
    // starting runs its whole minute before the client connects again. So
    // the server goes only once the scanner has said it runs.
    auto start_long_scan = [&](int http) -> std::int64_t {
        const std::size_t scans = a.fake_calls().size();
        EXPECT_TRUE(poll_until(90s, [&] { return all_connected(http, {a.id()}); }));
        tq_serve_test::HttpReply r = post_json(http, "/api/campaigns", long_scan);
        EXPECT_EQ(r.status, 201) << r.body;
        std::int64_t id = r.json().value("id", std::int64_t{0});
        EXPECT_TRUE(
            poll_until(90s, [&] { return clients_by_id(http)[a.id()]["state"] == "scanning"; }));
        EXPECT_TRUE(poll_until(90s, [&] { return a.fake_calls().size() == scans + 1; }));
        return id;
    };

    // An orderly stop (SIGTERM).
    std::int64_t first = start_long_scan(controller_->http_port());
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(30s), 0);
    EXPECT_NE(controller_->err().find("SIGTERM: stopping"), std::string::npos);
    EXPECT_NE(controller_->err().find("campaign " + std::to_string(first) + " interrupted"),
              std::string::npos)
        << controller_->err();

    // The next server on the same port sees it so, and the client comes
    // back by itself (it retries every two seconds).
    const std::vector<std::string> same_port = {"--listen", "127.0.0.1:" + a.ini.server_port};
    controller_ = Controller::serve(dir_, same_port);
    ASSERT_TRUE(controller_);
    int http = controller_->http_port();
    EXPECT_EQ(campaign(http, first)["state"], "interrupted");

    // A crash (SIGKILL) leaves "running" in the database: the next start
    // marks it interrupted and says so.
    std::int64_t second = start_long_scan(http);
    // Records reach the database in batches: once this one is there, the
    // server dies.
    ASSERT_TRUE(poll_until(10s, [&] { return stored_state(db, second) == "running"; }));
    ::kill(controller_->pid(), SIGKILL);
    controller_->wait_exit(30s);
    controller_ = Controller::serve(dir_, same_port);
    ASSERT_TRUE(controller_);
    http = controller_->http_port();
    json c = campaign(http, second);
    EXPECT_EQ(c["state"], "interrupted") << c.dump(2);
    EXPECT_NE(controller_->err().find("campaign " + std::to_string(second) +
                                      " was running when the last controller stopped: marked "
                                      "interrupted"),
              std::string::npos)
        << controller_->err();
    json listed = get(http, "/api/campaigns").json();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], second) << "newest first";
    EXPECT_EQ(listed[1]["state"], "interrupted");
    EXPECT_TRUE(poll_until(90s, [&] { return all_connected(http, {a.id()}); }))
        << "the client comes back by itself";
}

// A campaign of an earlier run that the database cannot give back (here a
// table gone from under the server) is the server's failure, with the
// database's reason: never "no campaign".
TEST_F(Serve, AnUnreadableCampaignIsAServerErrorNotNotFound) {
    fs::path db = dir_ / "farm.sqlite";
    {
        auto opened = tqc::Store::open(db.string());
        ASSERT_TRUE(opened) << opened.error();
        tqc::CampaignSummary done;
        done.id = 1;
        done.state = tqc::CampaignState::done;
        done.started = 1700000000;
        done.ended = 1700000100;
        done.total = 1;
        done.completed = 1;
        (*opened)->save_campaign(done);
        tqc::CampaignClient part;
        part.info = {"pc|10.0.0.1", "pc", "10.0.0.1", "7.10", "2024-01-01 10:00:00", "8.2"};
        part.completed = true;
        (*opened)->save_campaign_client(1, 0, part);
        ASSERT_TRUE((*opened)->flush());
    }
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    tq_serve_test::HttpReply r = get(http, "/api/campaigns/1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["clients"][0]["id"], "pc|10.0.0.1");

    {
        SQLite::Database d(db.string(), SQLite::OPEN_READWRITE);
        d.exec("ALTER TABLE campaign_clients RENAME TO campaign_clients_gone");
    }
    for (const auto& [method, path] :
         {std::pair<std::string, std::string>{"GET", "/api/campaigns/1"},
          {"POST", "/api/campaigns/1/stop"}}) {
        r = tq_serve_test::http(http, method, path);
        EXPECT_EQ(r.status, 500) << method << " " << path << ": " << r.body;
        EXPECT_NE(r.json().value("error", "").find("no such table: campaign_clients"),
                  std::string::npos)
            << r.body;
    }
    // A campaign that is not there is still not found.
    EXPECT_EQ(get(http, "/api/campaigns/2").status, 404);
}

TEST_F(Serve, CommandLine) {
    Result help = run_to_end(dir_, {"serve", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* flag : {"--listen", "--http", "--db", "--transcript"}) {
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
    }

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"serve", "--http", "8080"}, "--http: expected ADDR:PORT, such as 127.0.0.1:8080"},
        {{"serve", "--http", "127.0.0.1:99999"}, "--http: expected ADDR:PORT"},
        {{"serve", "--listen", "localhost"}, "--listen: expected ADDR:PORT"},
        {{"serve", "--bogus"}, "--bogus"},
    };
    for (const auto& c : cases) {
        Result r = run_to_end(dir_, c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args.back();
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }

    // Ports that another server holds: a clear error, nothing left running.
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    std::string http_port = std::to_string(controller_->http_port());
    std::string client_port = std::to_string(controller_->port());
    Result r = run_to_end(dir_, {"serve", "--listen", "127.0.0.1:0", "--http",
                                 "127.0.0.1:" + http_port, "--db", (dir_ / "b.sqlite").string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "tq_controller: --http: cannot listen for HTTP on 127.0.0.1:" + http_port +
                         ": Address already in use\n");
    r = run_to_end(dir_, {"serve", "--listen", "127.0.0.1:" + client_port, "--http", "127.0.0.1:0",
                          "--db", (dir_ / "c.sqlite").string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--listen: cannot listen for clients on 127.0.0.1:" + client_port),
              std::string::npos)
        << r.err;
    // The database of a running server is its own.
    r = run_to_end(dir_, {"serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db",
                          controller_->db().string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--db: "), std::string::npos) << r.err;

    // The first server is still there.
    EXPECT_EQ(get(controller_->http_port(), "/api/clients").status, 200);
}

} // namespace
} // namespace tq_ctl
