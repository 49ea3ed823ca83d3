// A machine's history in `tq_controller serve` with real clients: its
// campaigns with outcomes, scan times beside the campaign's median and the
// versions it ran; forgetting a retired machine; a campaign's table as CSV
// from the API and from `report --csv`.
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::get;
using tq_serve_test::post_json;

// A client id as a path segment: every byte but the unreserved ones
// percent-encoded (as the page's encodeURIComponent does, and more).
std::string encoded(const std::string& id) {
    std::string out;
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

json client_of(int http, const std::string& id) {
    for (const auto& c : get(http, "/api/clients").json()) {
        if (c["id"] == id) {
            return c;
        }
    }
    return nullptr;
}

class ServeHistory : public ControllerTest {
  protected:
    // Starts a campaign of plan and waits for its end; its id.
    std::int64_t run_campaign(int http, const json& plan) {
        return tq_serve_test::run_campaign(http, plan, 180s).value("id", std::int64_t{0});
    }
};

TEST_F(ServeHistory, TwoCampaignsOnRealClientsWithVersionsChangingBetweenThem) {
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    Sandbox& fast = add_client("F", controller_->port());
    Sandbox& slow = add_client("S", controller_->port());
    stage_old_definitions(slow);
    // The slow machine's scanner takes 1.5 s each time, the other 0.1 s.
    slow.plan_fake_runs({{0, 1500}, {0, 1500}});
    fast.plan_fake_runs({{0, 100}, {0, 100}});
    // The second campaign collects a file that only the slow machine has:
    // the fast one fails there.
    tq_test::write_file(slow.dir / "scan1" / "flagged.exe", "flagged");
    fs::create_directories(slow.dir / "fp" / tq_e2e::date_folder);
    fast.start();
    slow.start();
    ASSERT_TRUE(poll_until(90s, [&] {
        json f = client_of(http, fast.id()), s = client_of(http, slow.id());
        return f.is_object() && s.is_object() && f["connected"] == true && s["connected"] == true;
    }));

    json scan = {{"scan", true}, {"tests", 1}, {"poll_s", 0.2}, {"timeout_s", 120}};
    const std::int64_t first = run_campaign(http, scan);
    // The new release reaches the slow machine; the second campaign's full
    // update brings it into place.
    stage_current_definitions(slow);
    json update_and_scan = scan;
    update_and_scan["update"] = "full";
    update_and_scan["collect"] = {".\\scan1\\flagged.exe"};
    const std::int64_t second = run_campaign(http, update_and_scan);
    ASSERT_GT(second, first);

    // The campaign's rows: each scan's time, and the median of the two.
    json k = get(http, "/api/campaigns/" + std::to_string(first)).json();
    ASSERT_EQ(k["clients"].size(), 2u) << k.dump(2);
    std::map<std::string, double> scans;
    for (const auto& c : k["clients"]) {
        ASSERT_TRUE(c["scan_s"].is_number()) << c.dump(2);
        scans[c["id"]] = c["scan_s"].get<double>();
        EXPECT_EQ(c["outcome"], "completed") << c.dump(2);
        EXPECT_EQ(c["cause"], "");
    }
    EXPECT_GE(scans[slow.id()], 1.5) << "the scan task went out before its scanner ran";
    const double median = (scans[slow.id()] + scans[fast.id()]) / 2;
    for (const auto& c : k["clients"]) {
        EXPECT_DOUBLE_EQ(c["scan_median_s"].get<double>(), median);
    }

    // The slow machine's history, its id percent-encoded ('|' and all).
    const std::string path = "/api/clients/" + encoded(slow.id()) + "/history";
    tq_serve_test::HttpReply r = get(http, path);
    ASSERT_EQ(r.status, 200) << r.body;
    json h = r.json();
    EXPECT_EQ(h["client"]["id"], slow.id());
    EXPECT_EQ(h["client"]["kov_version"], tq_e2e::kov_version) << "as last seen";
    EXPECT_EQ(h["total"], 2);
    ASSERT_EQ(h["campaigns"].size(), 2u) << h.dump(2);
    const json& newest = h["campaigns"][0];
    const json& oldest = h["campaigns"][1];
    EXPECT_EQ(newest["campaign"], second);
    EXPECT_EQ(oldest["campaign"], first);
    EXPECT_EQ(oldest["kov_version"], old_kov);
    EXPECT_EQ(newest["kov_version"], tq_e2e::kov_version);
    EXPECT_EQ(oldest["outcome"], "completed");
    EXPECT_EQ(oldest["campaign_state"], "done");
    EXPECT_DOUBLE_EQ(oldest["scan_s"].get<double>(), scans[slow.id()]);
    EXPECT_DOUBLE_EQ(oldest["scan_median_s"].get<double>(), median);
    EXPECT_TRUE(oldest["finding_counts"].is_null()) << "no --logs: no report read";
    EXPECT_FALSE(newest.contains("host")) << "the client is named once, above";
    // Versions over time, newest first: one span each.
    ASSERT_EQ(h["versions"].size(), 2u) << h["versions"].dump(2);
    EXPECT_EQ(h["versions"][0]["kov_version"], tq_e2e::kov_version);
    EXPECT_EQ(h["versions"][0]["first_campaign"], second);
    EXPECT_EQ(h["versions"][1]["kov_version"], old_kov);
    EXPECT_EQ(h["versions"][1]["last_campaign"], first);
    // The fast machine ran the same versions both times: one span. Its
    // second campaign failed, and says where; its row in the list links
    // to that campaign.
    json fh = get(http, "/api/clients/" + encoded(fast.id()) + "/history").json();
    ASSERT_EQ(fh["versions"].size(), 1u) << fh.dump(2);
    EXPECT_EQ(fh["versions"][0]["campaigns"], 2);
    EXPECT_EQ(fh["campaigns"][0]["outcome"], "failed") << fh.dump(2);
    EXPECT_EQ(fh["campaigns"][0]["cause"].get<std::string>().rfind("collect: error reply: ", 0), 0u)
        << fh.dump(2);
    EXPECT_EQ(fh["campaigns"][1]["outcome"], "completed");
    EXPECT_EQ(client_of(http, fast.id())["failed_campaign"], second);
    EXPECT_TRUE(client_of(http, slow.id())["failed_campaign"].is_null());

    // Paged: the older one alone.
    json paged = get(http, path + "?limit=1&offset=1").json();
    ASSERT_EQ(paged["campaigns"].size(), 1u);
    EXPECT_EQ(paged["campaigns"][0]["campaign"], first);
    EXPECT_EQ(paged["total"], 2);
    struct Bad {
        std::string path;
        int status;
        std::string error;
    };
    const Bad bad[] = {
        {path + "?limit=0", 400, "limit: must be a whole number from 1 to 500"},
        {path + "?offset=-1", 400, "offset: must be a whole number from 0"},
        {"/api/clients/nobody%7C10.0.0.9/history", 404,
         "no client nobody|10.0.0.9 in the database"},
    };
    for (const Bad& b : bad) {
        tq_serve_test::HttpReply got = get(http, b.path);
        EXPECT_EQ(got.status, b.status) << b.path << ": " << got.body;
        EXPECT_EQ(got.json().value("error", "").rfind(b.error, 0), 0u) << got.body;
    }

    // The campaign's table as CSV: the API's and report's are the same
    // writer's, byte for byte.
    tq_serve_test::HttpReply csv = get(http, "/api/campaigns/" + std::to_string(first) + "/csv");
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.header("Content-Disposition"),
              "attachment; filename=\"campaign-" + std::to_string(first) + ".csv\"");
    EXPECT_EQ(csv.body.rfind("campaign,client,host,address,outcome,", 0), 0u) << csv.body;
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 3) << csv.body;
    EXPECT_NE(csv.body.find("," + slow.address() + ",completed,"), std::string::npos) << csv.body;
    Result report = run_to_end(dir_, {"report", "--db", controller_->db().string(), "--campaign",
                                      std::to_string(first), "--csv"});
    EXPECT_EQ(report.exit_code, 0) << report.err;
    EXPECT_EQ(report.out, csv.body);
}

TEST_F(ServeHistory, OnlyAnOfflineMachineIsForgottenAndItsHistoryStays) {
    const fs::path tokens = dir_ / "tokens";
    const std::string token = "tok-0123456789abcdef";
    tq_test::write_file(tokens, token + "\n");
    controller_ = Controller::serve(dir_, {"--api-token-file", tokens.string()});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + token}};
    auto forget = [&](const std::string& id) {
        return tq_serve_test::http(http, "DELETE", "/api/clients/" + encoded(id), "", auth);
    };

    // A host name from the network may hold a '/', a '%' or a '|': its id
    // still names one machine in a path.
    const std::string host = "rack/7%x|y";
    FakeClient machine(controller_->port());
    ASSERT_TRUE(machine.register_as(host, "10.1.2.3"));
    std::string id;
    ASSERT_TRUE(poll_until(20s, [&] {
        for (const auto& c : get(http, "/api/clients").json()) {
            if (c["host"] == host && c["connected"] == true) {
                id = c["id"];
            }
        }
        return !id.empty();
    }));

    tq_serve_test::HttpReply r = tq_serve_test::http(http, "DELETE", "/api/clients/" + encoded(id));
    EXPECT_EQ(r.status, 401) << "a change needs the token: " << r.body;
    r = forget(id);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json().value("error", ""),
              "client " + id + " is connected: only an offline machine can be forgotten");
    r = forget("nobody|10.0.0.9");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.json().value("error", ""), "no client nobody|10.0.0.9 in the farm's list");

    machine.close();
    ASSERT_TRUE(poll_until(20s, [&] {
        json c = client_of(http, id);
        return c.is_object() && c["connected"] == false;
    }));
    r = forget(id);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (json{{"id", id}, {"forgotten", true}}));
    EXPECT_TRUE(client_of(http, id).is_null()) << "gone from the list";
    EXPECT_EQ(forget(id).status, 404) << "forgotten once";

    // Its history stays.
    r = get(http, "/api/clients/" + encoded(id) + "/history");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["client"]["host"], host);
    EXPECT_EQ(r.json()["total"], 0);
    EXPECT_NE(controller_->err().find("client " + id + " left the list: forgotten by the operator"),
              std::string::npos)
        << controller_->err();
}

} // namespace
} // namespace tq_ctl
