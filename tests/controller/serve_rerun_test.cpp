// `tq_controller serve` with real clients: a campaign where one client
// cannot give a file ends partial; it runs again on the client that failed,
// then on all of them, through POST /api/campaigns/ID/rerun; `report` tells
// the states and which campaign a rerun ran again.
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::all_connected;
using tq_serve_test::get;
using tq_serve_test::post_json;

class ServeRerun : public ControllerTest {
  protected:
    json campaign(std::int64_t id) {
        return get(controller_->http_port(), "/api/campaigns/" + std::to_string(id)).json();
    }
    // Waits for the campaign's end; its JSON then.
    json ended(std::int64_t id) {
        EXPECT_TRUE(poll_until(120s, [&] { return campaign(id).value("state", "") != "running"; }));
        return campaign(id);
    }
    tq_serve_test::HttpReply rerun(std::int64_t id, const std::string& body) {
        return post_json(controller_->http_port(),
                         "/api/campaigns/" + std::to_string(id) + "/rerun", body);
    }
};

TEST_F(ServeRerun, FailedClientsAndAllRunAgain) {
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    Sandbox& a = add_client("A", controller_->port());
    Sandbox& b = add_client("B", controller_->port());
    for (Sandbox* s : {&a, &b}) {
        fs::create_directories(s->dir / "fp" / tq_e2e::date_folder);
    }
    // Only A has the file that the plan collects.
    tq_test::write_file(a.dir / "scan1" / "flagged.exe", "flagged A");
    a.start();
    b.start();
    ASSERT_TRUE(poll_until(90s, [&] {
        return all_connected(controller_->http_port(), {a.id(), b.id()});
    }));

    const json plan = {
        {"collect", {".\\scan1\\flagged.exe"}}, {"reply_timeout_s", 60}, {"timeout_s", 240}};
    tq_serve_test::HttpReply first = post_json(http, "/api/campaigns", plan.dump());
    ASSERT_EQ(first.status, 201) << first.body;
    json one = ended(1);
    EXPECT_EQ(one["state"], "partial") << one.dump(2);
    EXPECT_EQ(one["completed"], 1);
    EXPECT_EQ(one["failed"], 1);
    EXPECT_EQ(one["stopped"], 0);
    for (const auto& c : one["clients"]) {
        const bool is_a = c["id"] == a.id();
        EXPECT_EQ(c["outcome"], is_a ? "completed" : "failed") << c.dump(2);
        const std::string cause = c["cause"];
        if (is_a) {
            EXPECT_EQ(cause, "");
        } else {
            EXPECT_EQ(cause.rfind("collect: error reply: .\\scan1\\flagged.exe: ", 0), 0u) << cause;
        }
    }

    // Requests that cannot rerun anything.
    struct Refused {
        std::string path;
        std::string body;
        int status;
        std::string error; // a part of it
    };
    const std::vector<Refused> refused = {
        {"/api/campaigns/99/rerun", R"({"clients": "all"})", 404, "no campaign 99"},
        {"/api/campaigns/one/rerun", R"({"clients": "all"})", 400, "positive whole number"},
        {"/api/campaigns/1/rerun", R"({"clients": "some"})", 400, R"({"clients": "failed"})"},
        {"/api/campaigns/1/rerun", R"({})", 400, R"({"clients": "all"})"},
        {"/api/campaigns/1/rerun", R"({"clients": "all", "scan": true})", 400, "a rerun is"},
        {"/api/campaigns/1/rerun", R"(["all"])", 400, "a rerun is a JSON object"},
        {"/api/campaigns/1/rerun", R"({"clients": )", 400, "the rerun is not valid JSON"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.path + " " + r.body);
        tq_serve_test::HttpReply reply = post_json(http, r.path, r.body);
        EXPECT_EQ(reply.status, r.status) << reply.body;
        EXPECT_NE(reply.json().value("error", "").find(r.error), std::string::npos) << reply.body;
    }

    // B gets its file; the failed one runs again, alone.
    tq_test::write_file(b.dir / "scan1" / "flagged.exe", "flagged B");
    tq_serve_test::HttpReply again = rerun(1, R"({"clients": "failed"})");
    ASSERT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(again.header("Location"), "/api/campaigns/2");
    EXPECT_EQ(again.json()["rerun_of"], 1);
    EXPECT_EQ(again.json()["total"], 1);
    EXPECT_EQ(again.json()["named_clients"], true);
    json two = ended(2);
    EXPECT_EQ(two["state"], "done") << two.dump(2);
    ASSERT_EQ(two["clients"].size(), 1u);
    EXPECT_EQ(two["clients"][0]["id"], b.id());
    EXPECT_EQ(two["plan"]["collect"], plan["collect"]);
    EXPECT_EQ(two["plan"]["reply_timeout_s"], 60);

    // Every client of 2 completed: "failed" names nobody.
    tq_serve_test::HttpReply nobody = rerun(2, R"({"clients": "failed"})");
    EXPECT_EQ(nobody.status, 409) << nobody.body;
    EXPECT_EQ(nobody.json()["error"], "every client of campaign 2 completed: none to run again");

    // All of 1's clients again.
    tq_serve_test::HttpReply all = rerun(1, R"({"clients": "all"})");
    ASSERT_EQ(all.status, 201) << all.body;
    EXPECT_EQ(all.json()["rerun_of"], 1);
    EXPECT_EQ(all.json()["total"], 2);
    json three = ended(3);
    EXPECT_EQ(three["state"], "done") << three.dump(2);
    EXPECT_EQ(three["completed"], 2);

    // The log and the report after the server ended tell the same.
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(30s), 0);
    EXPECT_NE(controller_->err().find("campaign 1 partial: 1 of 2 completed, 1 failed"),
              std::string::npos)
        << controller_->err();
    const std::string db = (dir_ / "farm.sqlite").string();
    Result report = run_to_end(dir_, {"report", "--db", db, "--campaign", "2"});
    EXPECT_EQ(report.exit_code, 0) << report.err;
    EXPECT_NE(report.out.find("campaign 2: done, started "), std::string::npos) << report.out;
    EXPECT_NE(report.out.find(", rerun of campaign 1\n"), std::string::npos) << report.out;
    report = run_to_end(dir_, {"report", "--db", db, "--campaign", "1"});
    EXPECT_NE(report.out.find("failed (collect)"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("campaign 1 partial: 1 of 2 clients completed, 1 failed"),
              std::string::npos)
        << report.out;
    report = run_to_end(dir_, {"report", "--db", db});
    EXPECT_NE(report.out.find("  failed  stopped  plan"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("  rerun of 1: collect 1 file"), std::string::npos) << report.out;
    report = run_to_end(dir_, {"report", "--db", db, "--json"});
    json listed = json::parse(report.out, nullptr, false);
    ASSERT_TRUE(listed.is_object()) << report.out;
    ASSERT_EQ(listed["campaigns"].size(), 3u);
    EXPECT_EQ(listed["campaigns"][0]["rerun_of"], 1) << "newest first";
    EXPECT_EQ(listed["campaigns"][1]["rerun_of"], 1);
    EXPECT_TRUE(listed["campaigns"][2]["rerun_of"].is_null());
    EXPECT_EQ(listed["campaigns"][2]["state"], "partial");
}

} // namespace
} // namespace tq_ctl
