// The dashboard of `tq_controller serve` in headless chromium, with real
// clients: the page shows them with their versions, follows a campaign
// started from the API while it runs, and shows its results; saved plans
// and triggers; screenshots land in <build dir>/screenshots.
#include "browser.h"
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::Browser;

class ServeInBrowser : public ControllerTest {
  protected:
    void TearDown() override {
        if (browser_) {
            for (const auto& line : browser_->console()) {
                ADD_FAILURE() << "page console: " << line;
            }
            if (HasFailure()) {
                std::printf("--- page text:\n%s\n",
                            browser_->evaluate("document.body.innerText").dump().c_str());
            }
        }
        browser_.reset();
        ControllerTest::TearDown();
    }
    json js(const std::string& expression) { return page_value(*browser_, expression); }
    void shot(const std::string& name) { screenshot_for_people(*browser_, name); }
    // The browser starts first and comes up while the farm does its work;
    // open() waits for it.
    void launch(int width, int height) {
        std::string why;
        browser_ = Browser::launch(dir_ / "profile", width, height, &why);
        ASSERT_TRUE(browser_) << why;
    }
    void open() {
        std::string why;
        ASSERT_TRUE(browser_->connect(&why)) << why;
    }
    std::unique_ptr<Browser> browser_;
};

// [host, address, definitions cell, definitions date, engine cell, state]
// of every row of the clients table, by host.
std::string fmt_hex(unsigned char ch) {
    char text[4];
    std::snprintf(text, sizeof text, "%%%02X", ch);
    return text;
}

json client_of_list(const json& list, const std::string& id) {
    for (const auto& c : list) {
        if (c["id"] == id) {
            return c;
        }
    }
    return nullptr;
}

const char* const rows_js = R"(
  Object.fromEntries(Array.from(document.querySelectorAll('#clients tbody tr')).map(tr =>
    [tr.cells[1].textContent, Array.from(tr.cells).slice(1, 7).map(td => td.textContent)]))
)";

TEST_F(ServeInBrowser, ThePageFollowsACampaignOnRealClients) {
    ASSERT_NO_FATAL_FAILURE(launch(1400, 900));
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    std::vector<Sandbox*> clients;
    for (const char* suffix : {"A", "B", "C"}) {
        Sandbox& s = add_client(suffix, controller_->port());
        fs::create_directories(s.dir / "fp" / tq_e2e::date_folder);
        tq_test::write_file(s.dir / "scan1" / "flagged.exe", std::string("flagged ") + suffix);
        // A scan of a few seconds, so that the page can be seen following
        // it; then a short one for its rerun.
        s.plan_fake_runs({{0, 3000}, {0, 200}});
        clients.push_back(&s);
    }
    Sandbox& c = *clients[2];
    stage_definitions(c, old_kov, old_engine, 1233633906);
    for (Sandbox* s : clients) {
        s->start();
    }
    ASSERT_TRUE(poll_until(90s, [&] {
        json list = tq_serve_test::get(http, "/api/clients").json();
        return list.is_array() && list.size() == 3 &&
               std::all_of(list.begin(), list.end(),
                           [](const json& x) { return x["connected"].get<bool>(); });
    }));

    ASSERT_NO_FATAL_FAILURE(open());
    const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/";
    ASSERT_TRUE(browser_->navigate(url)) << browser_->output();
    ASSERT_TRUE(browser_->wait_for("document.body.dataset.loaded === '1' && "
                                   "document.querySelectorAll('#clients tbody tr').length === 3",
                                   30s));

    // The table shows each client with its versions; C's are marked old.
    json rows = js(rows_js);
    for (Sandbox* s : clients) {
        std::string host = s->id().substr(0, s->id().find('|'));
        ASSERT_TRUE(rows.contains(host)) << rows.dump();
        const json& row = rows[host];
        bool old = s == &c;
        EXPECT_EQ(row[1], s->address());
        EXPECT_EQ(row[2], old ? std::string(old_kov) + "old" : tq_e2e::kov_version);
        EXPECT_EQ(row[3], old ? "2009-02-03 04:05:06" : tq_e2e::compiling_date);
        EXPECT_EQ(row[4], old ? std::string(old_engine) + "old" : tq_e2e::engine_version);
        EXPECT_EQ(row[5], "idle");
    }
    EXPECT_EQ(js("document.getElementById('n-connected').textContent"), "3");
    EXPECT_EQ(js("document.getElementById('n-outdated').textContent"), "1");

    // The new release reaches C's staging folder; a campaign started from
    // the API updates everyone, scans and collects.
    stage_definitions(c, tq_e2e::kov_version, tq_e2e::engine_version, 1273129689);
    json plan = tq_serve_test::update_scan_collect_plan();
    tq_serve_test::HttpReply started =
        tq_serve_test::post_json(http, "/api/campaigns", plan.dump());
    ASSERT_EQ(started.status, 201) << started.body;

    // Its progress, live: the running panel with its bar, clients scanning.
    ASSERT_TRUE(browser_->wait_for("(document.querySelector('#running .progress .label') || "
                                   "{}).textContent?.endsWith('of 3 finished (0%)')",
                                   30s))
        << js("document.getElementById('running').innerText");
    EXPECT_EQ(js("document.querySelector('#running .campaign-line a').textContent"), "Campaign #1");
    ASSERT_TRUE(browser_->wait_for(
        "Array.from(document.querySelectorAll('#clients tbody .state-cell')).some(td => "
        "td.textContent === 'scanning')",
        30s));
    EXPECT_EQ(js("document.getElementById('f-start').disabled"), true)
        << "no second campaign while one runs";
    shot("serve-running-campaign.png");

    // Its end: the list shows it done with every client completed, the
    // table the versions the update brought.
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelector('#campaigns tbody tr[data-key=\"1\"] .state')?.textContent === "
        "'done'",
        180s))
        << js("document.getElementById('campaigns').innerText");
    EXPECT_EQ(js("document.querySelector('#campaigns tbody tr[data-key=\"1\"]').cells[6]"
                 ".textContent"),
              "3");
    EXPECT_EQ(js("document.getElementById('running-body').textContent"), "No campaign is running.");
    ASSERT_TRUE(
        browser_->wait_for("document.getElementById('n-outdated').textContent === '0'", 10s));
    rows = js(rows_js);
    std::string c_host = c.id().substr(0, c.id().find('|'));
    EXPECT_EQ(rows[c_host][2], tq_e2e::kov_version);
    EXPECT_EQ(rows[c_host][4], tq_e2e::engine_version);

    // The campaign's page: a row per client with its results.
    js("document.querySelector('#campaigns tbody tr[data-key=\"1\"]').click()");
    ASSERT_TRUE(
        browser_->wait_for("document.querySelectorAll('#cv-clients tbody tr').length === 3", 30s));
    EXPECT_EQ(js("location.hash"), "#/campaigns/1");
    json heads = js("Array.from(document.querySelectorAll('#cv-clients th')).map(th => "
                    "th.textContent)");
    json results = js("Array.from(document.querySelectorAll('#cv-clients tbody tr')).map(tr => "
                      "Array.from(tr.cells).map(td => td.textContent))");
    ASSERT_EQ(results.size(), 3u);
    auto column = [&](const std::string& name) {
        auto it = std::find(heads.begin(), heads.end(), name);
        EXPECT_NE(it, heads.end()) << name << " in " << heads.dump();
        return static_cast<std::size_t>(it - heads.begin());
    };
    for (const auto& row : results) {
        EXPECT_EQ(row[column("Result")], "completed") << row.dump();
        EXPECT_EQ(row[column("Definitions")], tq_e2e::kov_version) << row.dump();
        for (const char* step : {"Update", "Scan", "Status", "Collect"}) {
            EXPECT_EQ(row[column(step)], "done") << step << ": " << row.dump();
        }
        EXPECT_EQ(row[column("Exit code")], "ended") << row.dump();
        EXPECT_EQ(row[column("Collected")], ".\\scan1\\flagged.exe") << row.dump();
    }
    EXPECT_EQ(js("document.querySelector('#cv-state .state').textContent"), "done");
    shot("serve-campaign-page.png");

    // A reload keeps the recent exchanges: the page reads the last ones from
    // the API and shows them newest first.
    json recent = tq_serve_test::get(http, "/api/exchanges").json();
    ASSERT_TRUE(recent.is_array() && recent.size() > 10) << recent.dump();
    const json& newest = recent.back();
    EXPECT_EQ(newest["code"], "1107") << "the campaign ended with the collects";
    ASSERT_TRUE(browser_->navigate(url)) << browser_->output();
    ASSERT_TRUE(browser_->wait_for("document.body.dataset.loaded === '1'", 30s));
    js("document.getElementById('exchanges-panel').open = true");
    ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#exchanges tbody tr').length === " +
                                       std::to_string(recent.size()),
                                   30s))
        << js("document.querySelectorAll('#exchanges tbody tr').length");
    json first = js("Array.from(document.querySelector('#exchanges tbody tr').cells).map(td => "
                    "td.textContent)");
    ASSERT_EQ(first.size(), 7u) << first.dump();
    EXPECT_EQ(first[2], newest["direction"]) << first.dump();
    EXPECT_EQ(first[3], newest["code"]) << first.dump();
    EXPECT_EQ(first[4], newest["status"]) << first.dump();
    EXPECT_EQ(first[5], newest["text"]) << first.dump();
    shot("serve-exchanges-after-reload.png");

    // Every client completed: the campaign's page offers to run it again on
    // all of them, and the rerun's page says which campaign it reruns.
    js("location.hash = '#/campaigns/1'");
    const std::string all = "document.querySelector('#cv-rerun-slot [data-rerun=all]')";
    ASSERT_TRUE(browser_->wait_for(all + " && !" + all + ".disabled", 30s));
    EXPECT_EQ(js("document.querySelector('#cv-rerun-slot [data-rerun=failed]').hidden"), true);
    js(all + ".click()");
    ASSERT_TRUE(browser_->wait_for("location.hash === '#/campaigns/2'", 30s))
        << js("document.getElementById('cv-rerun-slot').textContent");
    ASSERT_TRUE(browser_->wait_for("document.querySelector('#cv-facts .rerun-of')", 30s));
    EXPECT_EQ(js("document.querySelector('#cv-facts .rerun-of').textContent"), "Campaign #1");
    ASSERT_TRUE(
        browser_->wait_for("document.querySelector('#cv-state .state')?.textContent === 'done' && "
                           "document.querySelectorAll('#cv-clients tbody tr').length === 3",
                           180s))
        << js("document.getElementById('campaign-view').innerText");
    EXPECT_EQ(tq_serve_test::get(http, "/api/campaigns/2").json()["rerun_of"], 1);
    shot("serve-rerun-campaign.png");
}

// A percent-encoded path segment, as the page's encodeURIComponent writes
// it.
std::string uri_component(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || std::strchr("-_.!~*'()", ch)) {
            out += static_cast<char>(ch);
        } else {
            out += fmt_hex(ch);
        }
    }
    return out;
}

TEST_F(ServeInBrowser, TheMachinePageShowsItsHistoryAndForgetsItWhenOffline) {
    ASSERT_NO_FATAL_FAILURE(launch(1400, 900));
    // A farm with a login that reads private too: the page sends its token
    // for the history, the forget and the CSV alike.
    const std::string token = "machine-page-token-0123456789";
    tq_test::write_file(dir_ / "tokens", token + "\n");
    controller_ =
        Controller::serve(dir_, {"--api-token-file", (dir_ / "tokens").string(), "--private"});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + token}};
    auto api = [&](const std::string& method, const std::string& path, const std::string& body) {
        std::map<std::string, std::string> h = auth;
        if (!body.empty()) {
            h["Content-Type"] = "application/json";
        }
        return tq_serve_test::http(http, method, path, body, h);
    };
    std::vector<Sandbox*> clients;
    for (const char* suffix : {"A", "B", "S"}) {
        Sandbox& s = add_client(suffix, controller_->port());
        clients.push_back(&s);
        // The second campaign collects a file that B lacks: B fails there.
        if (std::string(suffix) != "B") {
            tq_test::write_file(s.dir / "scan1" / "flagged.exe", "flagged");
            fs::create_directories(s.dir / "fp" / tq_e2e::date_folder);
        }
    }
    Sandbox& slow = *clients[2];
    clients[0]->plan_fake_runs({{0, 100}, {0, 100}});
    clients[1]->plan_fake_runs({{0, 100}, {0, 100}});
    slow.plan_fake_runs({{0, 2500}, {0, 2500}});
    stage_definitions(slow, old_kov, old_engine, 1233633906);
    for (Sandbox* s : clients) {
        s->start();
    }
    ASSERT_TRUE(poll_until(90s, [&] {
        json list = api("GET", "/api/clients", "").json();
        return list.is_array() && list.size() == 3 &&
               std::all_of(list.begin(), list.end(),
                           [](const json& x) { return x["connected"].get<bool>(); });
    }));
    // Two campaigns; between them the slow machine gets the new release.
    json plan = {{"scan", true}, {"tests", 1}, {"poll_s", 0.2}, {"timeout_s", 120}};
    for (int k = 1; k <= 2; ++k) {
        if (k == 2) {
            stage_definitions(slow, tq_e2e::kov_version, tq_e2e::engine_version, 1273129689);
            plan["update"] = "full";
            plan["collect"] = {".\\scan1\\flagged.exe"};
        }
        tq_serve_test::HttpReply started = api("POST", "/api/campaigns", plan.dump());
        ASSERT_EQ(started.status, 201) << started.body;
        ASSERT_TRUE(poll_until(120s, [&] {
            return api("GET", "/api/campaigns/" + std::to_string(k), "")
                       .json()
                       .value("state", "") != "running";
        }));
    }

    ASSERT_NO_FATAL_FAILURE(open());
    const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/";
    ASSERT_TRUE(browser_->navigate(url)) << browser_->output();
    js("sessionStorage.setItem('tq-api-token', '" + token + "')");
    ASSERT_TRUE(browser_->navigate(url)) << browser_->output();
    ASSERT_TRUE(browser_->wait_for("document.body.dataset.loaded === '1' && "
                                   "document.querySelectorAll('#clients tbody tr').length === 3",
                                   30s));

    // The machine's row leads to its page; B's to the campaign it failed.
    const std::string b_host = clients[1]->id().substr(0, clients[1]->id().find('|'));
    EXPECT_EQ(js("Array.from(document.querySelectorAll('#clients tbody tr a.failed-link'))"
                 ".map(a => [a.closest('tr').cells[1].querySelector('a').textContent,"
                 " a.textContent, a.getAttribute('href')])"),
              json::array({json::array({b_host, "failed in #2", "#/campaigns/2"})}));
    shot("serve-clients-machine-links.png");
    const std::string slow_host = slow.id().substr(0, slow.id().find('|'));
    const std::string href = "#/clients/" + uri_component(slow.id());
    EXPECT_EQ(js("Array.from(document.querySelectorAll('#clients tbody tr a'))"
                 ".filter(a => a.textContent === " +
                 json(slow_host).dump() + ").map(a => a.getAttribute('href'))"),
              json::array({href}));
    js("Array.from(document.querySelectorAll('#clients tbody tr a')).find(a => a.textContent === " +
       json(slow_host).dump() + ").click()");
    ASSERT_TRUE(
        browser_->wait_for("!document.getElementById('machine-view').hidden && "
                           "document.querySelectorAll('#mv-history tbody tr').length === 2 && "
                           "document.querySelectorAll('#mv-versions tbody tr').length === 2",
                           30s))
        << js("document.getElementById('machine-view').innerText");
    EXPECT_EQ(js("document.getElementById('mv-title').textContent"), "Machine " + slow_host);
    EXPECT_EQ(js("document.querySelector('#mv-state .state').textContent"), "idle");
    EXPECT_EQ(js("document.getElementById('mv-forget-slot').children.length"), 0)
        << "a connected machine is not forgotten";
    json rows = js("Array.from(document.querySelectorAll('#mv-history tbody tr')).map(tr => "
                   "Array.from(tr.cells).map(td => td.textContent))");
    EXPECT_EQ(rows[0][0], "#2");
    EXPECT_EQ(rows[1][0], "#1");
    EXPECT_EQ(rows[0][2], "completed · campaign partial") << "B failed campaign 2, A did not";
    EXPECT_EQ(rows[1][2], "completed");
    EXPECT_EQ(rows[1][3].get<std::string>().rfind(old_kov, 0), 0u) << rows.dump();
    EXPECT_EQ(rows[0][3].get<std::string>().rfind(tq_e2e::kov_version, 0), 0u) << rows.dump();
    // The scan beside the campaign's median: as many times slower as the
    // API's figures say, when it is well off.
    json h = api("GET", "/api/clients/" + uri_component(slow.id()) + "/history", "").json();
    const double ratio = h["campaigns"][1]["scan_s"].get<double>() /
                         h["campaigns"][1]["scan_median_s"].get<double>();
    const std::string scan_cell = rows[1][6];
    char times[32];
    std::snprintf(times, sizeof times, "(%.1fx median)", ratio);
    EXPECT_EQ(scan_cell.find(times) != std::string::npos, ratio >= 1.5) << scan_cell;
    json versions = js("Array.from(document.querySelectorAll('#mv-versions tbody tr')).map(tr => "
                       "tr.cells[0].textContent)");
    EXPECT_EQ(versions, json::array({tq_e2e::kov_version, old_kov}));
    shot("serve-machine-page.png");

    // The campaign's CSV: fetched with the token and saved from memory.
    js("location.hash = '#/campaigns/1'");
    ASSERT_TRUE(
        browser_->wait_for("document.querySelectorAll('#cv-clients tbody tr').length === 3", 30s));
    js("(() => { const make = URL.createObjectURL; window.savedCsv = null;"
       " URL.createObjectURL = (blob) => { blob.text().then(t => { window.savedCsv = t; });"
       " return make(blob); }; document.getElementById('cv-csv').click(); })()");
    shot("serve-campaign-scan-median.png");
    ASSERT_TRUE(browser_->wait_for("typeof window.savedCsv === 'string'", 30s));
    EXPECT_EQ(js("window.savedCsv"), api("GET", "/api/campaigns/1/csv", "").body);

    // Offline, the machine can be forgotten from its page; its history stays.
    slow.client->kill();
    js("location.hash = " + json(href).dump());
    ASSERT_TRUE(
        browser_->wait_for("document.querySelector('#mv-forget-slot button') !== null", 30s))
        << js("document.getElementById('machine-view').innerText");
    EXPECT_EQ(js("document.querySelector('#mv-state .state').textContent"), "offline");
    shot("serve-machine-offline.png");
    js("window.confirm = () => true; document.querySelector('#mv-forget-slot button').click()");
    ASSERT_TRUE(browser_->wait_for(
        "document.getElementById('mv-message').textContent.startsWith('Forgotten') && "
        "document.querySelector('#mv-state .state').textContent === 'not in the list'",
        30s))
        << js("document.getElementById('machine-view').innerText");
    EXPECT_EQ(js("document.querySelectorAll('#mv-history tbody tr').length"), 2);
    EXPECT_EQ(js("document.querySelectorAll('#clients tbody tr').length"), 2);
    shot("serve-machine-forgotten.png");
    EXPECT_TRUE(client_of_list(api("GET", "/api/clients", "").json(), slow.id()).is_null());
}

// Campaigns without a person on the page: a plan saved from the form and
// chosen again, the triggers with their next time, and one that fired when
// a new definitions version reached the staging folder.
TEST_F(ServeInBrowser, SavedPlansAndTriggersOnThePage) {
    ASSERT_NO_FATAL_FAILURE(launch(1400, 1000));
    const fs::path kov = dir_ / "staging" / "kov.def";
    fs::create_directories(kov.parent_path());
    tq_test::write_file(kov, "definitions header\nVersion: 7.10.1.30\n");
    tq_test::write_file(dir_ / "nightly.json",
                        R"({"scan": true, "tests": 1, "poll_s": 0.2, "reply_timeout_s": 60})");
    controller_ = Controller::serve(dir_, {"--on-new-definitions", kov.string(), "--plan",
                                           (dir_ / "nightly.json").string(), "--settle", "300ms"});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    Sandbox& a = add_client("A", controller_->port());
    a.start();
    ASSERT_TRUE(poll_until(90s, [&] {
        json list = tq_serve_test::get(http, "/api/clients").json();
        return list.is_array() && list.size() == 1 && list[0].value("connected", false);
    }));

    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(browser_->navigate("http://127.0.0.1:" + std::to_string(http) + "/"))
        << browser_->output();
    ASSERT_TRUE(browser_->wait_for("document.body.dataset.loaded === '1' && "
                                   "document.querySelectorAll('#triggers tbody tr').length === 1",
                                   30s));
    EXPECT_EQ(js("document.querySelector('#triggers tbody tr').cells[3].textContent"),
              "on a new version");

    // "Save plan as": the form's plan under a name.
    js("(() => { const f = document.getElementById('plan-form').elements;"
       " f.update.value = 'full'; f.tests.value = '3'; f.collect.value = '.\\\\x.txt';"
       " f.save_name.value = 'weekly'; document.getElementById('f-save').click(); })()");
    ASSERT_TRUE(browser_->wait_for(
        "document.getElementById('f-message').textContent === 'Plan \\u201cweekly\\u201d saved.'",
        30s))
        << js("document.getElementById('f-message').textContent");
    // The chooser lists it once it has read the plans again, after the
    // message.
    ASSERT_TRUE(browser_->wait_for("document.getElementById('f-saved').value === 'weekly'", 30s));
    json saved = tq_serve_test::get(http, "/api/plans/weekly").json();
    EXPECT_EQ(saved["plan"]["update"], "full") << saved.dump();
    EXPECT_EQ(saved["plan"]["tests"], 3) << saved.dump();
    EXPECT_EQ(saved["summary"], "full update, scan 1104 with 3 tests, collect 1 file");

    // Chosen again after the form changed, it fills the form.
    js("(() => { const f = document.getElementById('plan-form').elements;"
       " f.update.value = ''; f.tests.value = '9'; f.collect.value = ''; })()");
    js("(() => { const s = document.getElementById('f-saved'); s.value = 'weekly';"
       " s.dispatchEvent(new Event('change', {bubbles: true})); })()");
    ASSERT_TRUE(browser_->wait_for(
        "document.getElementById('plan-form').elements.tests.value === '3'", 30s));
    EXPECT_EQ(js("document.getElementById('plan-form').elements.update.value"), "full");
    EXPECT_EQ(js("document.getElementById('plan-form').elements.collect.value"), ".\\x.txt");

    // A trigger of the API beside the command line's, with its next time.
    tq_serve_test::HttpReply made = tq_serve_test::post_json(
        http, "/api/triggers", R"({"kind": "every", "every": "24h", "plan": "weekly"})");
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_TRUE(
        browser_->wait_for("document.querySelectorAll('#triggers tbody tr').length === 2", 30s));
    EXPECT_EQ(js("document.querySelector('#triggers tbody tr[data-id=\"1\"]').cells[0]"
                 ".textContent"),
              "every 24h");
    EXPECT_NE(js("document.querySelector('#triggers tbody tr[data-id=\"1\"]').cells[3]"
                 ".textContent"),
              "");

    // A new release in the staging folder: the campaign starts, and the
    // page shows that the trigger fired it.
    tq_test::write_file(kov, "definitions header\nVersion: 7.10.1.31\n");
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelector('#triggers tbody tr[data-id=\"cli-1\"] a')?.textContent === "
        "'#1'",
        60s))
        << js("document.getElementById('triggers').innerText");
    EXPECT_NE(js("document.querySelector('#triggers tbody tr[data-id=\"cli-1\"]').cells[2]"
                 ".textContent")
                  .get<std::string>()
                  .find("7.10.1.31"),
              std::string::npos);
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelector('#campaigns tbody tr[data-key=\"1\"] .state')?.textContent === "
        "'done'",
        120s));
    shot("serve-triggers.png");
}

} // namespace
} // namespace tq_ctl
