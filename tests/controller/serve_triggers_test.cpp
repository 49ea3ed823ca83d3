// Campaigns without a person, with `tq_controller serve` as a process and
// real clients on loopback: a new definitions version written into the
// staging folder starts the plan on every connected client; versions that
// come while it runs start one campaign afterwards, for the newest; a file
// without a version starts nothing and says so once; --every starts the
// plan again and again; a release that came while the controller was down
// starts a campaign after the start; a release copied in steps starts one
// campaign when its staging folder has been left alone for --settle, for
// the version it shows then.
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::get;
using tq_serve_test::post_json;

// A scan of one test, its status polled every 0.2 s; roomy limits for a
// loaded machine.
constexpr char scan_plan[] =
    R"({"scan": true, "tests": 1, "poll_s": 0.2, "reply_timeout_s": 60, "timeout_s": 600})";

void write_definitions(const fs::path& file, const std::string& version) {
    fs::create_directories(file.parent_path());
    tq_test::write_file(file, "definitions header\r\nVersion: " + version + "\r\nbody\r\n");
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class ServeTriggers : public ControllerTest {
  protected:
    // serve with these trigger flags, and the scan plan for those of the
    // command line. A campaign waits for the clients to settle 0.3 s, and
    // a new version for its staging folder to settle 0.3 s, unless args
    // say otherwise (5 s and 10 s without the flags).
    void serve(std::vector<std::string> args) {
        auto given = [&](const char* flag) {
            return std::find(args.begin(), args.end(), flag) != args.end();
        };
        tq_test::write_file(dir_ / "plan.json", scan_plan);
        if (given("--on-new-definitions") || given("--every")) {
            args.insert(args.end(), {"--plan", (dir_ / "plan.json").string()});
        }
        if (!given("--trigger-settle")) {
            args.insert(args.end(), {"--trigger-settle", "300ms"});
        }
        if (!given("--settle")) {
            args.insert(args.end(), {"--settle", "300ms"});
        }
        controller_ = Controller::serve(dir_, args);
        ASSERT_TRUE(controller_);
        http_ = controller_->http_port();
    }
    // Real clients whose scanner runs as told, all connected.
    void clients(const std::vector<std::string>& suffixes,
                 const std::vector<std::pair<int, int>>& runs = {}) {
        std::vector<std::string> ids;
        for (const std::string& suffix : suffixes) {
            Sandbox& s = add_client(suffix, controller_->port());
            if (!runs.empty()) {
                s.plan_fake_runs(runs);
            }
            s.start();
            ids.push_back(s.id());
        }
        ASSERT_TRUE(poll_until(90s, [&] {
            json list = get(http_, "/api/clients").json();
            return list.is_array() && list.size() == ids.size() &&
                   std::all_of(list.begin(), list.end(),
                               [](const json& c) { return c.value("connected", false); });
        })) << get(http_, "/api/clients").body;
    }
    json trigger(const std::string& id = "cli-1") {
        for (const json& t : get(http_, "/api/triggers").json()) {
            if (t["id"] == id) {
                return t;
            }
        }
        return nullptr;
    }
    json campaigns() { return get(http_, "/api/campaigns").json(); }
    json campaign(std::int64_t id) {
        return get(http_, "/api/campaigns/" + std::to_string(id)).json();
    }
    bool ended(std::int64_t id) {
        json c = campaign(id);
        return c.is_object() && c.value("state", "") != "running";
    }
    int http_ = 0;
};

TEST_F(ServeTriggers, ANewVersionStartsTheCampaignAndThoseDuringItOneMore) {
    const fs::path kov = dir_ / "staging" / "kov.def";
    write_definitions(kov, "7.10.1.1");
    serve({"--on-new-definitions", kov.string()});
    // The first scan of each client lasts until the campaign is stopped; the
    // next one ends at once.
    clients({"A", "B"}, {{0, 600000}, {0, 0}});
    json t = trigger();
    ASSERT_TRUE(t.is_object()) << get(http_, "/api/triggers").body;
    EXPECT_EQ(t["kind"], "definitions");
    EXPECT_EQ(t["file"], kov.string());
    EXPECT_EQ(t["source"], "command line");
    // The version found at the start is noted; it starts nothing.
    EXPECT_EQ(t["fired_version"], "7.10.1.1");
    EXPECT_EQ(t["last_fired"], nullptr);
    EXPECT_TRUE(campaigns().empty());

    write_definitions(kov, "7.10.1.2");
    // The campaign is listed as it starts, the trigger's record of it just
    // after.
    ASSERT_TRUE(poll_until(60s, [&] { return trigger()["last_campaign"].is_number(); }))
        << controller_->err();
    ASSERT_EQ(campaigns().size(), 1u);
    json first = campaigns()[0];
    EXPECT_EQ(first["state"], "running");
    EXPECT_EQ(first["total"], 2) << "every connected client";
    EXPECT_EQ(first["plan"]["scan"], true);
    EXPECT_EQ(first["plan"]["release"], "7.10.1.2") << "the campaign tests the release it saw";
    t = trigger();
    EXPECT_EQ(t["last_campaign"], first["id"]);
    EXPECT_EQ(t["fired_version"], "7.10.1.2");
    EXPECT_NE(t["last_fired"], nullptr);

    // Two releases while it runs: one waits, the newest.
    write_definitions(kov, "7.10.1.3");
    ASSERT_TRUE(poll_until(30s, [&] { return trigger()["pending_version"] == "7.10.1.3"; }))
        << trigger().dump();
    write_definitions(kov, "7.10.1.4");
    ASSERT_TRUE(poll_until(30s, [&] { return trigger()["pending_version"] == "7.10.1.4"; }))
        << trigger().dump();
    t = trigger();
    EXPECT_EQ(t["pending"], true);
    const std::string waits = "waits for campaign " + first["id"].dump() + " to end";
    ASSERT_TRUE(poll_until(30s, [&] { return trigger()["waiting_for"] == waits; }))
        << trigger().dump();
    EXPECT_EQ(campaigns().size(), 1u);

    // The running one ends; the waiting one starts, for the newest version.
    const std::int64_t first_id = first["id"].get<std::int64_t>();
    tq_serve_test::HttpReply stopped =
        post_json(http_, "/api/campaigns/" + std::to_string(first_id) + "/stop", "");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_TRUE(poll_until(90s, [&] { return trigger()["last_campaign"] != first["id"]; }))
        << controller_->err();
    ASSERT_EQ(campaigns().size(), 2u);
    const std::int64_t second = campaigns()[0]["id"].get<std::int64_t>();
    EXPECT_NE(campaign(first_id)["state"], "running");
    ASSERT_TRUE(poll_until(120s, [&] { return ended(second); })) << campaign(second).dump();
    json done = campaign(second);
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["completed"], 2);
    EXPECT_EQ(done["plan"]["release"], "7.10.1.4");
    t = trigger();
    EXPECT_EQ(t["last_campaign"], second);
    EXPECT_EQ(t["fired_version"], "7.10.1.4");
    EXPECT_EQ(t["pending"], false);
    EXPECT_EQ(t["pending_version"], nullptr);
    EXPECT_EQ(campaigns().size(), 2u) << "7.10.1.3 started no campaign of its own";
    const std::string log = controller_->err();
    EXPECT_NE(log.find("trigger cli-1 (definitions 7.10.1.4): campaign " + std::to_string(second) +
                       " started with plan "),
              std::string::npos)
        << log;
}

TEST_F(ServeTriggers, AFileWithoutAVersionStartsNothingAndSaysSoOnce) {
    const fs::path kov = dir_ / "staging" / "kov.def";
    write_definitions(kov, "1.0");
    serve({"--on-new-definitions", kov.string()});
    clients({"A"});
    ASSERT_TRUE(poll_until(30s, [&] { return trigger()["fired_version"] == "1.0"; }));

    struct Case {
        const char* what;
        std::function<void()> make;
        std::string problem;
    };
    const Case cases[] = {
        {"no version line",
         [&] { tq_test::write_file(kov, "definitions header\nno version\n\n\n\n\n\n\n\n\nx\n"); },
         "no \"Version: \" in its first 10 lines"},
        {"missing", [&] { fs::remove(kov); }, "No such file or directory"},
        {"a folder, which cannot be read", [&] { fs::create_directories(kov); }, "cannot be read"},
    };
    for (const Case& c : cases) {
        c.make();
        ASSERT_TRUE(poll_until(30s, [&] { return trigger()["problem"] == c.problem; }))
            << c.what << ": " << trigger().dump();
        EXPECT_EQ(trigger()["version"], nullptr) << c.what;
    }
    // A good version again starts a campaign: the trigger kept watching,
    // and none of the bad files started one.
    fs::remove(kov);
    write_definitions(kov, "2.0");
    ASSERT_TRUE(poll_until(60s, [&] { return trigger()["last_campaign"].is_number(); }))
        << controller_->err();
    EXPECT_EQ(campaigns().size(), 1u);
    json t = trigger();
    EXPECT_EQ(t["fired_version"], "2.0");
    EXPECT_EQ(t["problem"], nullptr);
    const std::string log = controller_->err();
    for (const Case& c : cases) {
        EXPECT_EQ(count_of(log, ": " + kov.string() + ": " + c.problem + "; no campaign"), 1u)
            << c.what << "\n"
            << log;
    }
}

TEST_F(ServeTriggers, EveryStartsThePlanAgainAndShowsItsNextTime) {
    serve({"--every", "1s"});
    clients({"A"});
    json t = trigger();
    ASSERT_TRUE(t.is_object()) << get(http_, "/api/triggers").body;
    EXPECT_EQ(t["kind"], "every");
    EXPECT_EQ(t["every"], "1s");
    EXPECT_EQ(t["interval_s"], 1.0);
    // Two campaigns, one after the other; the first ran the plan on the
    // client.
    ASSERT_TRUE(poll_until(120s,
                           [&] {
                               json list = campaigns();
                               return list.size() >= 2 && list.back().value("state", "") == "done";
                           }))
        << campaigns().dump() << controller_->err();
    json list = campaigns(); // newest first
    EXPECT_EQ(campaign(list.back()["id"].get<std::int64_t>())["completed"], 1);
    const std::int64_t second = list[list.size() - 2]["id"].get<std::int64_t>();
    t = trigger();
    ASSERT_NE(t["last_fired"], nullptr);
    ASSERT_NE(t["next"], nullptr);
    EXPECT_GT(t["next"].get<double>(), t["last_fired"].get<double>()) << t.dump();
    EXPECT_GE(t["last_campaign"].get<std::int64_t>(), second);
}

TEST_F(ServeTriggers, AReleaseWhileTheControllerWasDownStartsACampaignAfterTheStart) {
    const fs::path kov = dir_ / "staging" / "kov.def";
    write_definitions(kov, "3.1");
    serve({"--on-new-definitions", kov.string()});
    clients({"A"});
    ASSERT_TRUE(poll_until(30s, [&] { return trigger()["fired_version"] == "3.1"; }));
    const std::string port = sandboxes_[0]->ini.server_port;
    controller_->signal(SIGTERM);
    ASSERT_EQ(controller_->wait_exit(30s), 0);

    write_definitions(kov, "3.2");
    // The next server on the same port: the client comes back by itself,
    // and the campaign waits until it has been back for 2 s.
    serve({"--listen", "127.0.0.1:" + port, "--on-new-definitions", kov.string(),
           "--trigger-settle", "2s"});
    ASSERT_TRUE(poll_until(90s, [&] { return trigger()["last_campaign"].is_number(); }))
        << controller_->err();
    ASSERT_EQ(campaigns().size(), 1u);
    json t = trigger();
    EXPECT_EQ(t["fired_version"], "3.2");
    EXPECT_EQ(campaigns()[0]["total"], 1);
    double registered = 0;
    for (const json& e : get(http_, "/api/exchanges").json()) {
        if (e["direction"] == "<-" && e["code"] == "1101") {
            registered = e["time"].get<double>();
        }
    }
    ASSERT_GT(registered, 0) << get(http_, "/api/exchanges").body;
    EXPECT_GE(campaigns()[0]["started"].get<double>() - registered, 2.0)
        << "started before the client had been back for --trigger-settle";
}

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A release arrives as the definitions and, a moment later, the engine set
// in a folder below: one campaign, and not before the staging folder has
// been left alone for --settle after the last file.
TEST_F(ServeTriggers, AReleaseCopiedInStepsStartsOneCampaignWhenItsFolderIsQuiet) {
    const fs::path staging = dir_ / "staging";
    const fs::path kov = staging / "kov.def";
    write_definitions(kov, "4.0");
    serve({"--on-new-definitions", kov.string(), "--settle", "3s"});
    clients({"A"});
    ASSERT_TRUE(poll_until(30s, [&] { return trigger()["fired_version"] == "4.0"; }));

    const auto copied = std::chrono::steady_clock::now();
    write_definitions(kov, "4.1");
    const std::string waits =
        "waits for the staging folder " + staging.string() + " to be unchanged for 3s";
    ASSERT_TRUE(poll_until(30s, [&] {
        json t = trigger();
        return t["pending_version"] == "4.1" && t["waiting_for"] == waits;
    })) << trigger().dump();
    EXPECT_EQ(trigger()["pending"], true);

    std::this_thread::sleep_until(copied + 1500ms);
    ASSERT_TRUE(campaigns().empty()) << "started before the release was whole";
    const double engines = wall_clock();
    fs::create_directories(staging / "engine");
    tq_test::write_file(staging / "engine" / "scan.bin", "engine set");

    ASSERT_TRUE(poll_until(60s, [&] { return trigger()["last_campaign"].is_number(); }))
        << controller_->err();
    ASSERT_EQ(campaigns().size(), 1u);
    const json first = campaigns()[0];
    // The controller counts the wait on the monotonic clock, the campaign's
    // start is the wall clock's: a hundredth of a second for the two.
    EXPECT_GE(first["started"].get<double>() - engines, 3.0 - 0.01)
        << "started before the folder had been unchanged for --settle";
    const std::int64_t id = first["id"].get<std::int64_t>();
    ASSERT_TRUE(poll_until(120s, [&] { return ended(id); })) << campaign(id).dump();
    EXPECT_EQ(campaign(id)["state"], "done");
    json t = trigger();
    EXPECT_EQ(t["fired_version"], "4.1");
    EXPECT_EQ(t["pending"], false);
    EXPECT_EQ(t["waiting_for"], nullptr);
    EXPECT_EQ(campaigns().size(), 1u);
    const std::string log = controller_->err();
    EXPECT_EQ(count_of(log, "trigger cli-1: the campaign " + waits), 1u) << log;
}

// A trigger of the API waits for its folder as well; a version that
// changes during the wait starts it again, and the one campaign is for the
// newest.
TEST_F(ServeTriggers, AVersionThatChangesDuringTheWaitStartsOneCampaignForTheNewest) {
    const fs::path kov = dir_ / "staging" / "kov.def";
    write_definitions(kov, "5.0");
    serve({"--settle", "3s"});
    clients({"A"});
    const std::map<std::string, std::string> as_json = {{"Content-Type", "application/json"}};
    tq_serve_test::HttpReply saved =
        tq_serve_test::http(http_, "PUT", "/api/plans/scan", scan_plan, as_json);
    ASSERT_EQ(saved.status, 201) << saved.body;
    tq_serve_test::HttpReply made =
        post_json(http_, "/api/triggers",
                  json{{"kind", "definitions"}, {"file", kov.string()}, {"plan", "scan"}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_TRUE(poll_until(30s, [&] { return trigger("1")["fired_version"] == "5.0"; }))
        << trigger("1").dump();

    write_definitions(kov, "5.1");
    ASSERT_TRUE(poll_until(30s, [&] {
        json t = trigger("1");
        return t["pending_version"] == "5.1" && t["waiting_for"].is_string() &&
               t["waiting_for"].get<std::string>().rfind("waits for the staging folder ", 0) == 0;
    })) << trigger("1").dump();
    ASSERT_TRUE(campaigns().empty()) << "started before the folder had settled";
    write_definitions(kov, "5.2");

    ASSERT_TRUE(poll_until(60s, [&] { return trigger("1")["last_campaign"].is_number(); }))
        << controller_->err();
    ASSERT_EQ(campaigns().size(), 1u);
    const std::int64_t id = campaigns()[0]["id"].get<std::int64_t>();
    ASSERT_TRUE(poll_until(120s, [&] { return ended(id); })) << campaign(id).dump();
    json t = trigger("1");
    EXPECT_EQ(t["fired_version"], "5.2");
    EXPECT_EQ(t["last_campaign"], id);
    EXPECT_EQ(t["pending"], false);
    EXPECT_EQ(campaigns().size(), 1u) << "5.1 started no campaign of its own";
    const std::string log = controller_->err();
    EXPECT_EQ(count_of(log, "trigger 1 (definitions 5.2): campaign " + std::to_string(id) +
                                " started with plan scan"),
              1u)
        << log;
    EXPECT_EQ(log.find("(definitions 5.1)"), std::string::npos) << log;
}

} // namespace
} // namespace tq_ctl
