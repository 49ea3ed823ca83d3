// The dashboard in a real browser (headless chromium) over a farm of 1,000
// synthetic clients: what the page shows is read from the DOM after its
// scripts ran, and screenshots are written for people to look at.
#include "page_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace tq_serve_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class DashboardTest : public PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start(1000, tqc::HttpOptions{}, 1400, 900));
    }
    // Opens the page and waits until it shows every client; prints how long
    // that took (a figure for people, not a limit: the machine may be busy).
    void open(const std::string& fragment = "") {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(browser_->navigate(server_->url() + fragment)) << browser_->output();
        ASSERT_TRUE(browser_->wait_for("document.body.dataset.loaded === '1' && "
                                       "document.querySelectorAll('#clients tbody tr').length "
                                       "=== 1000",
                                       90s))
            << browser_->evaluate("document.body.innerText").dump();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        std::printf("1,000 clients shown %lld ms after navigation; longest render %.1f ms\n",
                    static_cast<long long>(ms),
                    js("window.tqDashboard.stats.maxFlushMs").get<double>());
    }
    json js(const std::string& expression) { return page_value(*browser_, expression); }
    int count(const std::string& name) {
        return std::stoi(
            js("document.getElementById('n-" + name + "').textContent").get<std::string>());
    }
    int visible_rows(const std::string& table = "clients") {
        return js("document.querySelectorAll('#" + table + " tbody tr').length").get<int>();
    }
    void shot(const std::string& name) { screenshot_for_people(*browser_, name); }
};

// The table's rows as [host, address, definitions cell, date, engine cell,
// state cell, step] texts.
const char* const rows_js = R"(
  Array.from(document.querySelectorAll('#clients tbody tr')).map(tr =>
    Array.from(tr.cells).slice(1, 10).map(td => td.textContent))
)";

// The server decides what is old; the page shows its word. Two clients get
// a word that their versions alone would not suggest, so a page that
// compared versions itself would show them otherwise.
void twist_outdated(json& rows) {
    rows[16].update({{"definitions_outdated", false}, {"outdated", false}}); // older definitions
    rows[0].update({{"engine_outdated", true}, {"outdated", true}});         // the newest engine
}

TEST_F(DashboardTest, AThousandClientsWithTheirVersionsStatesAndMarks) {
    json twisted = farm_.clients();
    ASSERT_EQ(twisted[16]["kov_version"], FakeFarm::old_kov);
    ASSERT_EQ(twisted[0]["engine_version"], FakeFarm::newest_engine);
    twist_outdated(twisted);
    farm_.set_clients(twisted);
    open();
    json clients = farm_.clients();
    int connected = 0, scanning = 0, updating = 0, failed = 0, offline = 0, outdated = 0;
    int old_defs = 0, old_engines = 0;
    std::map<std::string, json> by_host;
    for (const auto& c : clients) {
        bool on = c["connected"].get<bool>();
        connected += on;
        offline += !on;
        scanning += on && c["state"] == "scanning";
        updating += on && c["state"] == "updating";
        failed += c["state"] == "failed";
        outdated += c["outdated"].get<bool>();
        old_defs += c["definitions_outdated"].get<bool>();
        old_engines += c["engine_outdated"].get<bool>();
        by_host[c["host"].get<std::string>()] = c;
    }
    EXPECT_EQ(count("all"), 1000);
    EXPECT_EQ(count("connected"), connected);
    EXPECT_EQ(count("scanning"), scanning);
    EXPECT_EQ(count("updating"), updating);
    EXPECT_EQ(count("failed"), failed);
    EXPECT_EQ(count("offline"), offline);
    EXPECT_EQ(count("outdated"), outdated);

    // Every row shows its client's versions; old ones carry the mark.
    json rows = js(rows_js);
    ASSERT_EQ(rows.size(), 1000u);
    int marked_defs = 0, marked_engines = 0, marked_addresses = 0;
    for (const auto& row : rows) {
        const json& c = by_host.at(row[0].get<std::string>());
        std::string defs = row[2], engine = row[4];
        bool defs_old = c["definitions_outdated"].get<bool>();
        bool engine_old = c["engine_outdated"].get<bool>();
        // A reported address that is not the connection's carries its mark.
        const bool mismatch = c["address_mismatch"].get<bool>();
        EXPECT_EQ(row[1], c["address"].get<std::string>() + (mismatch ? "address mismatch" : ""));
        marked_addresses += mismatch;
        // An offline client says since when.
        EXPECT_EQ(row[8].get<std::string>().empty(), c["connected"].get<bool>()) << row.dump();
        EXPECT_EQ(defs, c["kov_version"].get<std::string>() + (defs_old ? "old" : ""));
        EXPECT_EQ(row[3], c["compiling_date"]);
        EXPECT_EQ(engine, c["engine_version"].get<std::string>() + (engine_old ? "old" : ""));
        std::string state = c["connected"].get<bool>() || c["state"] == "failed"
                                ? c["state"].get<std::string>()
                                : std::string("offline");
        EXPECT_EQ(row[5].get<std::string>().rfind(state, 0), 0u) << row.dump();
        marked_defs += defs_old;
        marked_engines += engine_old;
    }
    EXPECT_EQ(marked_defs, old_defs);
    EXPECT_EQ(marked_engines, old_engines);
    EXPECT_GT(marked_addresses, 0);
    EXPECT_EQ(js("document.querySelectorAll('#clients .mismatch').length").get<int>(),
              marked_addresses);
    EXPECT_GT(old_defs, 0);
    EXPECT_GT(old_engines, 0);
    EXPECT_EQ(js("Array.from(document.querySelectorAll('#clients .is-old')).map(td => td.title)"),
              json(std::vector<std::string>(static_cast<std::size_t>(old_defs + old_engines),
                                            "Older than the newest in the farm")));
    // The state is a word with a colour: every state cell has its class.
    EXPECT_EQ(js("document.querySelectorAll('#clients tbody .state-cell .state[class*=\"s-\"]')"
                 ".length")
                  .get<int>(),
              1000);

    // The running campaign's bar.
    json running = **farm_.campaign(14);
    int finished = running["completed"].get<int>() + running["failed"].get<int>();
    std::string label = js("document.querySelector('#running .progress .label').textContent");
    EXPECT_EQ(label.rfind(std::to_string(finished) + " of 1000 finished", 0), 0u) << label;
    EXPECT_EQ(visible_rows("campaigns"), 6);
    shot("dashboard-1000-clients.png");
}

TEST_F(DashboardTest, FilterSortAndStateTilesNarrowTheTable) {
    open();
    json clients = farm_.clients();
    // The filter box: every word must match.
    js("(() => { const f = document.getElementById('clients-filter');"
       " f.value = 'qa-pc-00'; f.dispatchEvent(new Event('input')); })()");
    int expected = 0;
    for (const auto& c : clients) {
        expected += c["host"].get<std::string>().rfind("QA-PC-00", 0) == 0;
    }
    ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#clients tbody tr').length === " +
                                       std::to_string(expected),
                                   30s));
    EXPECT_EQ(js("document.getElementById('clients-shown').textContent"),
              std::to_string(expected) + " of 1000 shown");
    js("(() => { const f = document.getElementById('clients-filter');"
       " f.value = ''; f.dispatchEvent(new Event('input')); })()");

    // A tile shows only its clients; a second click shows all again.
    int failed = 0;
    for (const auto& c : clients) {
        failed += c["state"] == "failed";
    }
    js("document.querySelector('.tile[data-show=\"failed\"]').click()");
    ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#clients tbody tr').length === " +
                                       std::to_string(failed),
                                   30s));
    json states = js("Array.from(document.querySelectorAll('#clients tbody .state-cell'))"
                     ".map(td => td.textContent)");
    for (const auto& s : states) {
        EXPECT_EQ(s.get<std::string>().rfind("failed", 0), 0u) << s;
    }
    js("document.querySelector('.tile[data-show=\"failed\"]').click()");
    ASSERT_TRUE(
        browser_->wait_for("document.querySelectorAll('#clients tbody tr').length === 1000", 30s));

    // The outdated tile: the clients the server calls outdated, each with
    // its old version marked.
    int outdated = 0;
    for (const auto& c : clients) {
        outdated += c["outdated"].get<bool>();
    }
    js("document.querySelector('.tile[data-show=\"outdated\"]').click()");
    ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#clients tbody tr').length === " +
                                       std::to_string(outdated),
                                   30s));
    EXPECT_EQ(js("Array.from(document.querySelectorAll('#clients tbody tr')).filter(tr => "
                 "tr.querySelector('.is-old .old')).length")
                  .get<int>(),
              outdated);
    shot("dashboard-outdated.png");
    js("document.querySelector('.tile[data-show=\"outdated\"]').click()");
    ASSERT_TRUE(
        browser_->wait_for("document.querySelectorAll('#clients tbody tr').length === 1000", 30s));

    // Sorting by last contact: the most recent first.
    double newest = 0;
    for (const auto& c : clients) {
        newest = std::max(newest, c["last_contact"].get<double>());
    }
    std::set<std::string> newest_hosts;
    for (const auto& c : clients) {
        if (c["last_contact"].get<double>() == newest) {
            newest_hosts.insert(c["host"].get<std::string>());
        }
    }
    js("Array.from(document.querySelectorAll('#clients th')).find(th => th.textContent === "
       "'Last contact').click()");
    // The header shows the order at once; the rows follow at the next frame.
    const std::string first_row =
        "document.querySelector('#clients tbody tr').cells[1].textContent";
    EXPECT_TRUE(browser_->wait_for(json(newest_hosts).dump() + ".includes(" + first_row + ")", 30s))
        << js(first_row);
    EXPECT_EQ(js("Array.from(document.querySelectorAll('#clients th')).find(th => "
                 "th.textContent === 'Last contact').getAttribute('aria-sort')"),
              "descending");
}

// Events reach the page without a reload; a burst of 1,000 is rendered in
// batches (one per animation frame), not row by row.
TEST_F(DashboardTest, LiveUpdatesWithoutAReRenderingStorm) {
    open();
    json clients = farm_.clients();
    std::string id = clients[0]["id"], host = clients[0]["host"];
    int failed_before = count("failed");
    bool was_failed = clients[0]["state"] == "failed";
    farm_.update_client(id, {{"state", "failed"}, {"step", ""}, {"connected", true}});
    std::string row = "Array.from(document.querySelectorAll('#clients tbody tr')).find(tr => "
                      "tr.cells[1].textContent === '" +
                      host + "')";
    ASSERT_TRUE(browser_->wait_for(row + ".cells[6].textContent === 'failed'", 30s));
    EXPECT_EQ(count("failed"), failed_before + (was_failed ? 0 : 1));

    // A newer release elsewhere makes a client outdated without a change of
    // its own versions: the server says so in its event, and the mark follows.
    std::string other = clients[1]["id"], other_host = clients[1]["host"];
    ASSERT_EQ(clients[1]["outdated"], false);
    int outdated_before = count("outdated");
    std::string other_defs =
        "Array.from(document.querySelectorAll('#clients tbody tr')).find(tr => "
        "tr.cells[1].textContent === '" +
        other_host + "').cells[3].textContent";
    farm_.update_client(other, {{"definitions_outdated", true}, {"outdated", true}});
    ASSERT_TRUE(browser_->wait_for(other_defs + " === '" + FakeFarm::newest_kov + "old'", 30s))
        << js(other_defs);
    EXPECT_EQ(count("outdated"), outdated_before + 1);
    farm_.update_client(other, {{"definitions_outdated", false}, {"outdated", false}});
    ASSERT_TRUE(browser_->wait_for(other_defs + " === '" + FakeFarm::newest_kov + "'", 30s))
        << js(other_defs);
    EXPECT_EQ(count("outdated"), outdated_before);

    json before = js("window.tqDashboard.stats");
    for (const auto& c : clients) {
        farm_.update_client(c["id"], {{"step", "burst"}, {"connected", true}});
    }
    ASSERT_TRUE(
        browser_->wait_for("Array.from(document.querySelectorAll('#clients tbody tr')).every(tr => "
                           "tr.cells[7].textContent === 'burst')",
                           30s));
    json after = js("window.tqDashboard.stats");
    int flushes = after["flushes"].get<int>() - before["flushes"].get<int>();
    int events = after["events"].get<int>() - before["events"].get<int>();
    EXPECT_EQ(events, 1000);
    EXPECT_LT(flushes, 1000) << "rendered in batches, not once per event";
    std::printf("1,000 client events: %d renders, longest render %.1f ms\n", flushes,
                after["maxFlushMs"].get<double>());
    RecordProperty("burst_renders", flushes);
    RecordProperty("longest_render_ms", std::to_string(after["maxFlushMs"].get<double>()));

    // The running campaign's bar follows its events.
    json running = **farm_.campaign(14);
    int completed = running["completed"].get<int>() + 25;
    farm_.update_campaign(14, {{"completed", completed}});
    std::string finished = std::to_string(completed + running["failed"].get<int>());
    ASSERT_TRUE(browser_->wait_for("document.querySelector('#running .progress .label')"
                                   ".textContent.startsWith('" +
                                       finished + " of 1000')",
                                   30s));
    // Its end takes it out of the running panel and into the list as done.
    farm_.update_campaign(14, {{"state", "done"}, {"ended", 1.0e9 + 1}});
    ASSERT_TRUE(browser_->wait_for(
        "document.getElementById('running-body').textContent === 'No campaign is running.'", 30s));
    EXPECT_EQ(js("document.querySelector('#campaigns tbody tr[data-key=\"14\"] .state')"
                 ".textContent"),
              "done");
}

TEST_F(DashboardTest, ACampaignPageHasARowPerClient) {
    json campaign = **farm_.campaign(11);
    twist_outdated(campaign["clients"]);
    farm_.set_campaign(campaign);
    open("#/campaigns/11");
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelectorAll('#cv-clients tbody tr').length === 1000", 90s));
    EXPECT_EQ(js("document.getElementById('cv-title').textContent"), "Campaign #11");
    EXPECT_EQ(js("document.querySelector('#cv-state .state').textContent"), "partial");
    // One column per step of the plan, then the scanner's exit code.
    json heads = js("Array.from(document.querySelectorAll('#cv-clients th')).map(th => "
                    "th.textContent)");
    EXPECT_EQ(heads, json({"Host", "Address", "Result", "Definitions", "Definitions date", "Engine",
                           "Update", "Scan", "Status", "Collect", "Exit code", "Collected",
                           "Scan time", "Time"}));
    // A slow machine's scan shows against the campaign's median.
    json scans = js("Array.from(document.querySelectorAll('#cv-clients tbody tr')).map(tr => "
                    "tr.cells[12].textContent).filter(t => t.includes('median'))");
    ASSERT_FALSE(scans.empty());
    for (const auto& text : scans) {
        EXPECT_EQ(text, "3 min (6.0x median)");
    }
    int failed = campaign["failed"];
    EXPECT_EQ(js("Array.from(document.querySelectorAll('#cv-clients tbody tr')).filter(tr => "
                 "tr.cells[2].querySelector('.state').textContent === 'failed').length")
                  .get<int>(),
              failed);
    // Failed clients come first with their cause, and a failed step shows
    // the client's text.
    EXPECT_EQ(js("document.querySelector('#cv-clients tbody tr').cells[2].textContent"),
              "failedscan: no reply: no reply within 30 s");
    EXPECT_EQ(js("document.querySelector('#cv-clients .step-scan .outcome-text').textContent"),
              "no reply within 30 s");
    // Versions are marked old as the campaign's rows say.
    json shown = js("Object.fromEntries(Array.from(document.querySelectorAll('#cv-clients tbody "
                    "tr')).map(tr => [tr.cells[0].textContent, [tr.cells[3].textContent, "
                    "tr.cells[5].textContent]]))");
    ASSERT_EQ(shown.size(), 1000u);
    for (const auto& c : campaign["clients"]) {
        const json& cells = shown[c["host"].get<std::string>()];
        EXPECT_EQ(cells[0], c["kov_version"].get<std::string>() +
                                (c["definitions_outdated"].get<bool>() ? "old" : ""))
            << c.dump();
        EXPECT_EQ(cells[1], c["engine_version"].get<std::string>() +
                                (c["engine_outdated"].get<bool>() ? "old" : ""))
            << c.dump();
    }
    // Every column, the scan time and the time last, is in view on a
    // 1,400-pixel screen without scrolling sideways.
    EXPECT_EQ(js("document.querySelector('#cv-clients').parentElement.scrollWidth <= "
                 "document.querySelector('#cv-clients').parentElement.clientWidth"),
              json(true));
    shot("campaign-1000-clients.png");

    // The filter works here too, and "back" returns to the farm.
    js("(() => { const f = document.getElementById('cv-filter');"
       " f.value = 'no reply'; f.dispatchEvent(new Event('input')); })()");
    ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#cv-clients tbody tr').length === " +
                                       std::to_string(failed),
                                   30s));
    js("document.querySelector('.crumbs a').click()");
    ASSERT_TRUE(browser_->wait_for("!document.getElementById('farm-view').hidden", 30s));
    EXPECT_EQ(js("document.getElementById('campaign-view').hidden"), true);
}

// Each state has its word and its own colour: the list tells at a glance a
// campaign that failed everywhere from one where a few did not complete and
// from one the operator stopped.
TEST_F(DashboardTest, CampaignStatesByColourAndWordAndTheirRerunButtons) {
    open();
    const char* states_js = R"(
      Object.fromEntries(Array.from(document.querySelectorAll('#campaigns tbody tr')).map(tr => {
        const pill = tr.querySelector('.state');
        return [tr.dataset.key, [pill.textContent, getComputedStyle(pill).backgroundColor,
                                 tr.cells[tr.cells.length - 1].textContent]];
      })))";
    ASSERT_TRUE(
        browser_->wait_for("document.querySelectorAll('#campaigns tbody tr').length === 6", 30s));
    json shown = js(states_js);
    const std::map<std::string, std::string> words = {{"9", "failed"},       {"10", "done"},
                                                      {"11", "partial"},     {"12", "stopped"},
                                                      {"13", "interrupted"}, {"14", "running"}};
    std::set<std::string> colours;
    for (const auto& [id, word] : words) {
        EXPECT_EQ(shown[id][0], word) << id;
        colours.insert(shown[id][1].get<std::string>());
        EXPECT_EQ(shown[id][2],
                  std::to_string((**farm_.campaign(std::stoll(id)))["stopped"].get<int>()))
            << "the Stopped column of " << id;
    }
    EXPECT_EQ(colours.size(), words.size()) << shown.dump();
    EXPECT_EQ(shown["12"][2], "125");
    shot("campaign-states.png");

    // A stopped campaign's page: who was stopped and why; both rerun
    // buttons, held while campaign 14 runs.
    js("location.hash = '#/campaigns/12'");
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelectorAll('#cv-clients tbody tr').length === 1000", 90s));
    EXPECT_EQ(js("document.querySelector('#cv-state .state').textContent"), "stopped");
    json stopped_rows = js("Array.from(document.querySelectorAll('#cv-clients tbody tr'))"
                           ".filter(tr => tr.cells[2].querySelector('.state').textContent === "
                           "'stopped').map(tr => tr.cells[2].textContent)");
    ASSERT_EQ(stopped_rows.size(), 125u);
    EXPECT_EQ(stopped_rows[0], "stoppedstatus: skipped: campaign stopped");
    const std::string all = "document.querySelector('#cv-rerun-slot [data-rerun=all]')";
    const std::string failed = "document.querySelector('#cv-rerun-slot [data-rerun=failed]')";
    EXPECT_EQ(js(all + ".textContent"), "Rerun all");
    EXPECT_EQ(js(failed + ".textContent"), "Rerun failed");
    EXPECT_EQ(js(failed + ".hidden"), false);
    EXPECT_EQ(js(all + ".disabled && " + failed + ".disabled"), true) << "campaign 14 runs";
    EXPECT_EQ(js(all + ".title"), "A campaign is running");

    farm_.update_campaign(14, {{"state", "done"}});
    ASSERT_TRUE(browser_->wait_for("!" + failed + ".disabled && !" + all + ".disabled", 30s));
    EXPECT_EQ(js(failed + ".title"), "Run the same plan on the 125 that did not complete");
    shot("campaign-stopped-rerun.png");
    farm_.set_start_result(20);
    js(failed + ".click()");
    ASSERT_TRUE(browser_->wait_for("location.hash === '#/campaigns/20'", 30s))
        << js("document.querySelector('.rerun-message').textContent");
    ASSERT_EQ(farm_.started_plans().size(), 1u);
    const json plan = farm_.started_plans()[0];
    ASSERT_EQ(plan["clients"].size(), 125u) << "the stopped ones, which did not complete";
    json campaign12 = **farm_.campaign(12);
    EXPECT_EQ(plan["clients"][0], campaign12["clients"][7]["id"]);
    // The new campaign's page says what it reruns, with a link; a running
    // campaign has no rerun buttons.
    ASSERT_TRUE(browser_->wait_for("document.querySelector('#cv-facts .rerun-of')", 30s));
    EXPECT_EQ(js("document.querySelector('#cv-facts .rerun-of').textContent"), "Campaign #12");
    EXPECT_EQ(js("document.querySelector('#cv-facts .rerun-of').getAttribute('href')"),
              "#/campaigns/12");
    EXPECT_EQ(js("document.getElementById('cv-rerun-slot').children.length"), 0);
    shot("campaign-rerun-of.png");

    // Where every client completed there is nothing to rerun but all; what
    // the farm refuses is shown beside the buttons.
    farm_.update_campaign(20, {{"state", "done"}});
    js("location.hash = '#/campaigns/10'");
    ASSERT_TRUE(browser_->wait_for("document.getElementById('cv-title').textContent === "
                                   "'Campaign #10' && " +
                                       all + " && !" + all + ".disabled",
                                   90s));
    EXPECT_EQ(js(failed + ".hidden"), true);
    farm_.set_start_result(tqc::fail("clients: PC-00001|10.0.0.1 is not connected"));
    js(all + ".click()");
    ASSERT_TRUE(browser_->wait_for("document.querySelector('.rerun-message').textContent === "
                                   "'clients: PC-00001|10.0.0.1 is not connected'",
                                   30s));
    EXPECT_EQ(js("location.hash"), "#/campaigns/10");
    EXPECT_EQ(farm_.started_plans().back()["clients"].size(), 1000u);
}

TEST_F(DashboardTest, TheFormStartsAndTheButtonStopsCampaigns) {
    farm_.update_campaign(14, {{"state", "done"}});
    open();
    ASSERT_TRUE(browser_->wait_for("!document.getElementById('f-start').disabled", 30s));
    json clients = farm_.clients();
    std::string a = clients[3]["id"], b = clients[7]["id"];
    // Choose two clients in the table and fill the form as a person would.
    for (const auto& id : {a, b}) {
        js("document.querySelector('#clients tbody tr[data-key=\"" + id +
           "\"] input[type=checkbox]').click()");
    }
    js(R"((() => {
        const f = document.getElementById('plan-form').elements;
        f.update.value = 'full';
        f.engine.value = 'engines\\v9|/quiet /all';
        f.scan_code.value = '1112';
        f.scan_code.dispatchEvent(new Event('change', {bubbles: true}));
        f.tests.value = '3';
        f.collect.value = 'C:\\q\\a.bin\n\n  C:\\q\\b.bin  ';
        document.getElementById('f-start').click();
    })())");
    ASSERT_TRUE(browser_->wait_for(
        "document.getElementById('f-message').textContent === 'Campaign #1 started.'", 30s))
        << js("document.getElementById('f-message').textContent");
    ASSERT_EQ(farm_.started_plans().size(), 1u);
    json plan = farm_.started_plans()[0];
    EXPECT_EQ(plan["update"], "full");
    EXPECT_EQ(plan["engine"], "engines\\v9|/quiet /all");
    EXPECT_EQ(plan["scan"], true);
    EXPECT_EQ(plan["scan_code"], "1112");
    EXPECT_EQ(plan["tests"], 3);
    EXPECT_EQ(plan["collect"], json({"C:\\q\\a.bin", "C:\\q\\b.bin"}));
    EXPECT_EQ(plan["poll_s"], 1);
    EXPECT_EQ(plan["scan_limit_s"], 1800);
    EXPECT_EQ(plan["reply_timeout_s"], 30);
    EXPECT_EQ(plan["timeout_s"], 3600);
    std::set<std::string> chosen(plan["clients"].begin(), plan["clients"].end());
    EXPECT_EQ(chosen, (std::set<std::string>{a, b}));

    // A campaign started elsewhere shows up running, with a stop button that
    // asks once more before it stops.
    farm_.update_campaign(1, {{"total", 2}});
    ASSERT_TRUE(browser_->wait_for("document.querySelector('#running button.danger')", 30s));
    js("document.querySelector('#running button.danger').click()");
    EXPECT_TRUE(farm_.stopped_ids().empty()) << "the first click only asks";
    js("document.querySelector('#running button.danger').click()");
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelector('#running button.danger').textContent === 'Stop sent'", 30s));
    EXPECT_EQ(farm_.stopped_ids(), std::vector<std::int64_t>{1});

    // What the farm refuses is shown as it says it.
    farm_.update_campaign(1, {{"state", "done"}});
    farm_.set_start_result(tqc::fail("no client is connected"));
    ASSERT_TRUE(browser_->wait_for("!document.getElementById('f-start').disabled", 30s));
    js("document.getElementById('f-start').click()");
    ASSERT_TRUE(browser_->wait_for(
        "document.getElementById('f-message').textContent === 'no client is connected'", 30s));
    // And what the form itself can tell is wrong never reaches the farm.
    js("document.getElementById('plan-form').elements.tests.value = '12';"
       "document.getElementById('f-start').click()");
    ASSERT_TRUE(browser_->wait_for("document.getElementById('f-message').textContent === "
                                   "'Tests must be a number from 0 to 9'",
                                   30s));
    EXPECT_EQ(farm_.started_plans().size(), 2u);
}

// While the farm's results are not being stored, a banner above the page
// says why, from the page's first load and then as the farm's events say;
// it goes when the writes go through again.
TEST_F(DashboardTest, ABannerSaysWhileResultsAreNotStored) {
    auto health = [](bool failing, const std::string& error) {
        return json{{"failing", failing},
                    {"error", failing ? json(error) : json()},
                    {"since", failing ? json(1700000000) : json()},
                    {"failed_writes", 4},
                    {"waiting", 120},
                    {"dropped_exchanges", 0}};
    };
    const std::string full = "/var/lib/tq/farm.sqlite: database or disk is full";
    farm_.set_status({{"store", health(true, full)}});
    open();
    const std::string banner = "document.getElementById('store-banner')";
    ASSERT_TRUE(browser_->wait_for("!" + banner + ".hidden", 30s));
    EXPECT_EQ(js(banner + ".textContent"), "results are not being stored: " + full);
    shot("dashboard-store-failing.png");

    farm_.publish("store", health(false, ""));
    ASSERT_TRUE(browser_->wait_for(banner + ".hidden", 30s));
    const std::string locked = "/var/lib/tq/farm.sqlite: database is locked";
    farm_.publish("store", health(true, locked));
    ASSERT_TRUE(browser_->wait_for("!" + banner + ".hidden", 30s));
    EXPECT_EQ(js(banner + ".textContent"), "results are not being stored: " + locked);
    // On a campaign's page too.
    js("location.hash = '#/campaigns/14'");
    ASSERT_TRUE(browser_->wait_for("!document.getElementById('campaign-view').hidden", 30s));
    EXPECT_EQ(js(banner + ".hidden"), false);
}

} // namespace
} // namespace tq_serve_test
